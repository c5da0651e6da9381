"""Request/answer round trips per second from Python: the cipc package next to pyzmq's PAIR sockets over
ipc://, at 0 B and 64 KiB, with both processes on one CPU and on two (each pinned), in one run.

    python3 bench/python_roundtrip.py [seconds per figure]

cipc: a client-only endpoint sends with wants_answer and takes each answer from poll(); the other process
(this script with --serve) is a duplex server whose on_message replies with the request's payload view.
pyzmq: PAIR send/recv, the peer sends every frame back; frames of 16 KiB and more are not copied (copy=False).
Needs the cipc package on PYTHONPATH (with CIPC_LIBRARY) and Debian's python3-zmq.
"""
import os
import subprocess
import sys
import time

import cipc
import zmq

STOP_COMMAND = 0xFFFF
SIZES = (0, 64 << 10)
ZMQ_COPY_BELOW = 16 << 10


def pin(cpu):
    os.sched_setaffinity(0, {cpu})


def serve_cipc(port, size):
    cipc.buffer_size(max(size, 4096))

    class Echo(cipc.Endpoint):
        def on_message(self, request):
            if request.command == STOP_COMMAND:
                return cipc.STOP
            self.reply(request, request.payload)

    with Echo(port, cipc.BIDISERVER, instances=2) as server:
        print("listening", flush=True)
        server.poll()


def serve_zmq(address, size):
    context = zmq.Context()
    socket = context.socket(zmq.PAIR)
    socket.bind(address)
    print("listening", flush=True)
    copy = size < ZMQ_COPY_BELOW
    while True:
        frame = socket.recv(copy=copy)
        if len(frame) == 1:
            break
        socket.send(frame, copy=copy)
    socket.close(linger=0)
    context.term()


def start_peer(kind, name, size, cpu):
    peer = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", kind, name, str(size), str(cpu)],
                            stdout=subprocess.PIPE, text=True)
    assert peer.stdout.readline().strip() == "listening"
    return peer


def timed(round_trip, seconds):
    for _ in range(200):
        round_trip()
    count, start = 0, time.perf_counter()
    while True:
        for _ in range(100):
            round_trip()
        count += 100
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return count / elapsed


def measure_cipc(size, cpus, seconds):
    port = "pybench_%d_%d" % (os.getpid(), size)
    peer = start_peer("cipc", port, size, cpus[-1])
    payload = b"\x5a" * size
    with cipc.Endpoint("pybench_cli_%d" % os.getpid(), cipc.CLIENTONLY, instances=1) as client:
        def round_trip():
            client.send(port, payload, wants_answer=True)
            answer = client.poll(5.0)
            assert answer is not None and len(answer) == size
        rate = timed(round_trip, seconds)
        client.send(port, command=STOP_COMMAND)
    peer.wait(10)
    return rate


def measure_zmq(size, cpus, seconds):
    address = "ipc:///tmp/pybench_%d_%d" % (os.getpid(), size)
    peer = start_peer("zmq", address, size, cpus[-1])
    context = zmq.Context()
    socket = context.socket(zmq.PAIR)
    socket.connect(address)
    payload = b"\x5a" * size
    copy = size < ZMQ_COPY_BELOW

    def round_trip():
        socket.send(payload, copy=copy)
        answer = socket.recv(copy=copy)
        assert len(answer) == size

    rate = timed(round_trip, seconds)
    socket.send(b"!")
    peer.wait(10)
    socket.close(linger=0)
    context.term()
    return rate


def main(seconds):
    available = sorted(os.sched_getaffinity(0))
    placements = [("1 CPU", [available[0]])]
    if len(available) > 1:
        placements.append(("2 CPUs", available[:2]))
    print("Python round trips per second (higher is better), %.1f s per figure" % seconds)
    print("%-8s %-7s %12s %12s %8s" % ("cpus", "size", "cipc", "pyzmq PAIR", "ratio"))
    for label, cpus in placements:
        pin(cpus[0])
        for size in SIZES:
            ours = measure_cipc(size, cpus, seconds)
            theirs = measure_zmq(size, cpus, seconds)
            print("%-8s %-7s %12.0f %12.0f %8.2f" % (label, "%d B" % size if size < 1024 else "%d KiB" % (size >> 10),
                                                       ours, theirs, ours / theirs), flush=True)


USAGE = "usage: bench_python_roundtrip [SECONDS]   (seconds per figure, default 1)"


def seconds_argument(args):
    """The seconds per figure from the command line: --help prints the usage, anything else ends with status 2."""
    if args in (["-h"], ["--help"]):
        print(USAGE)
        sys.exit(0)
    try:
        seconds = float(args[0]) if len(args) == 1 else (1.0 if not args else 0.0)
    except ValueError:
        seconds = 0.0
    if not 0 < seconds < float("inf"):
        print(USAGE, file=sys.stderr)
        sys.exit(2)
    return seconds


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--serve":
        kind, name, size, cpu = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
        pin(cpu)
        (serve_cipc if kind == "cipc" else serve_zmq)(name, size)
    else:
        main(seconds_argument(sys.argv[1:]))
