"""Endpoints from Python: request and answer with Python and C++ peers, extensions, status marking, handler
exceptions, message lifetime."""
import ctypes
import mmap
import signal
import subprocess
import sys
import threading
import time
import traceback

import pytest

import cipc
from cipc._library import lib

STOP_COMMAND = 0xFFFF
WAIT = 10.0

# (payload, status sent) -> the peer echoes both; the sender's library marks error and warning statuses
# with the customer bit (0x20000000) on the way out.
REQUESTS = [
    (b"", 0, 0),
    (b"hello", 0, 0),
    (bytes(range(256)) * 256, 0, 0),             # 64 KiB
    (b"\x00\xff" * (1 << 19) + b"end", 0, 0),    # 1 MiB and a bit, several pipe buffers
    (bytearray(b"from a bytearray"), 0, 0),
    (memoryview(b"from a read-only view"), 0, 0),
    (b"warned", 0x80000001, 0xA0000001),
    (b"failed", 0xC0000005, 0xE0000005),
]


@pytest.fixture
def endpoints():
    made = []

    def make(name, mode=cipc.SYMSERVER, **kwargs):
        endpoint = cipc.Endpoint(name, mode, **kwargs)
        made.append(endpoint)
        return endpoint

    yield make
    for endpoint in made:
        endpoint.close()


@pytest.mark.parametrize("peer_kind", ["python", "cpp"])
@pytest.mark.parametrize("client_mode", [cipc.CLIENTONLY, cipc.SYMSERVER])
def test_every_request_is_answered_intact(peer_kind, client_mode, echo_peer, endpoints, port_name):
    server_port = port_name("echo")
    peer = echo_peer(peer_kind, server_port)
    client = endpoints(port_name("cli"), client_mode)
    answers = {}

    def on_answer(answer):
        answers[answer.command] = (answer.data, answer.status, answer.is_answer)
        return cipc.STOP if len(answers) == len(REQUESTS) else None

    for command, (payload, status, _) in enumerate(REQUESTS):
        client.send(server_port, payload, command=command, status=status, on_answer=on_answer)
    while len(answers) < len(REQUESTS):
        assert client.poll(WAIT) is not None, "answers missing: %s" % sorted(set(range(len(REQUESTS))) - set(answers))
    for command, (payload, _, status_seen) in enumerate(REQUESTS):
        assert answers[command] == (bytes(payload), status_seen, True), "request %d" % command

    client.send(server_port, command=STOP_COMMAND)
    assert peer.process.wait(WAIT) == 0, peer.finish()


@pytest.mark.parametrize("status_sent, status_seen", [
    (0, 0), (5, 5), (0x40000001, 0x60000001), (0x80000001, 0xA0000001), (0xC0000005, 0xE0000005),
    (0xE2000053, 0xE2000053),
])
def test_status_is_marked_as_a_customer_code(status_sent, status_seen, endpoints, port_name):
    receiver = endpoints(port_name())
    sender = endpoints(port_name())
    sender.send(receiver.name, b"x", status=status_sent)
    message = receiver.poll(WAIT)
    assert (message.status, message.data) == (status_seen, b"x")


@pytest.mark.parametrize("extension, seen", [
    ("note", b"note"), (b"y" * 32, b"y" * 32), ("", b""), (None, None),
])
def test_extension_travels_beside_the_payload(extension, seen, endpoints, port_name):
    receiver = endpoints(port_name())
    sender = endpoints(port_name())
    sender.send(receiver.name, b"payload", extension=extension)
    message = receiver.poll(WAIT)
    assert (message.extension, message.data, message.mode & cipc.HAS_EXTENSION != 0) == (
        seen, b"payload", seen is not None)


def _payload_past_32_bits():
    # 4 GiB and 5 bytes of address space whose pages are never touched: its length cut to 32 bits is 5.
    return mmap.mmap(-1, (1 << 32) + 5)


# Numbers that do not fit their 32-bit fields would go out cut to their low bits: another message.
@pytest.mark.parametrize("send_arguments", [
    dict(extension="z" * 33), dict(extension="a\0b"), dict(data="text, not bytes"), dict(port="p" * 32),
    dict(data=_payload_past_32_bits), dict(command=-1), dict(command=1 << 32), dict(status=1 << 32),
    dict(status=-(1 << 31) - 1),
])
def test_bad_send_arguments_are_refused_before_anything_is_sent(send_arguments, endpoints, port_name):
    receiver = endpoints(port_name())
    sender = endpoints(port_name())
    arguments = dict(port=receiver.name, data=b"")
    arguments.update(send_arguments)
    if callable(arguments["data"]):
        arguments["data"] = arguments["data"]()
    with pytest.raises((ValueError, TypeError)):
        sender.send(arguments.pop("port"), arguments.pop("data"), **arguments)
    assert receiver.poll(0.1) is None


class Raised(Exception):
    pass


def _raise(*_):
    raise Raised("from the handler")


def _message_handler(receiver, sender, event):
    receiver.on_message = _raise
    sender.send(receiver.name, b"x")


def _answer_handler(receiver, sender, event):
    # The receiver asks; the sender answers at once.
    receiver.send(sender.name, b"question", on_answer=_raise)
    sender.reply(sender.poll(WAIT), b"answer")


def _user_event_handler(receiver, sender, event):
    receiver.on_user_event = _raise
    receiver.add_user_event(event)
    event.set()


def _disconnect_handler(receiver, sender, event):
    receiver.on_disconnect = _raise
    sender.send(receiver.name, b"x")
    assert receiver.poll(WAIT).data == b"x"
    sender.close()


@pytest.mark.parametrize("arrange", [_message_handler, _answer_handler, _user_event_handler, _disconnect_handler])
def test_exception_in_a_handler_surfaces_from_poll(arrange, endpoints, port_name):
    receiver = endpoints(port_name())
    sender = endpoints(port_name())
    with cipc.Event() as event:
        arrange(receiver, sender, event)
        with pytest.raises(Raised) as raised:
            receiver.poll(WAIT)
        assert "_raise" in "".join(traceback.format_tb(raised.value.__traceback__)), "the handler's frame is kept"
        event.reset()

        # The library finished its step: the endpoint goes on serving.
        for handler in ("on_message", "on_disconnect", "on_user_event"):
            vars(receiver).pop(handler, None)
        other = endpoints(port_name())
        other.send(receiver.name, b"after")
        assert receiver.poll(WAIT).data == b"after"


def test_messages_are_read_in_place_and_expire(endpoints, port_name):
    receiver = endpoints(port_name())
    sender = endpoints(port_name())
    kept = []

    def on_message(message):
        assert lib.ipc_user_data(lib.ipc_polled_handle()) == receiver._key, "the endpoint finds its own data"
        kept.append((message, message.payload))
        return cipc.STOP

    receiver.on_message = on_message
    sender.send(receiver.name, b"in place")
    assert receiver.poll(WAIT) is cipc.STOP
    assert lib.ipc_polled_handle() is None
    message, view = kept[0]
    with pytest.raises(RuntimeError):
        message.data
    with pytest.raises(ValueError):
        bytes(view)

    # A message poll returns stays valid until the next poll.
    del receiver.on_message
    sender.send(receiver.name, b"returned")
    returned = receiver.poll(WAIT)
    assert bytes(returned.payload) == b"returned" and returned.source_port == sender.name
    assert receiver.poll(0) is None
    with pytest.raises(RuntimeError):
        returned.payload


# Views made from a payload read the receive buffer, which the library reuses for the next message: one kept
# past its message would show other bytes, so the poll that ends the message's validity says so.
@pytest.mark.parametrize("make_view", [
    lambda payload: payload[1:],
    lambda payload: memoryview(payload),
    lambda payload: (ctypes.c_char * len(payload)).from_buffer(payload),  # holds an export of the view itself
    lambda payload: payload.obj,
], ids=["slice", "memoryview", "export", "obj"])
def test_a_view_that_outlives_its_message_is_reported(make_view, endpoints, port_name):
    receiver = endpoints(port_name())
    sender = endpoints(port_name())
    kept = []
    receiver.on_message = lambda message: kept.append(make_view(message.payload)) or cipc.STOP
    sender.send(receiver.name, b"first")
    with pytest.raises(BufferError):
        receiver.poll(WAIT)

    # The same for a message that poll returned: the next poll ends its validity.
    del receiver.on_message
    sender.send(receiver.name, b"second")
    kept.append(make_view(receiver.poll(WAIT).payload))
    with pytest.raises(BufferError):
        receiver.poll(0)

    # Views used up inside the handler are fine, and the endpoint serves on.
    kept.clear()
    receiver.on_message = lambda message: (bytes(message.payload[1:]), bytes(make_view(message.payload))) and None
    sender.send(receiver.name, b"third")
    sender.send(receiver.name, b"fourth")
    assert receiver.poll(0.3) is None


def test_close_from_a_handler_ends_the_poll_then_closes(endpoints, port_name):
    receiver = endpoints(port_name())
    sender = endpoints(port_name())
    seen = []
    receiver.on_message = lambda message: seen.append(message.data) or receiver.close()
    sender.send(receiver.name, b"x")
    sender.send(receiver.name, b"y")
    assert receiver.poll(WAIT) is cipc.STOP
    assert receiver.closed and seen == [b"x"]
    with pytest.raises(ValueError):
        receiver.poll(0)


def test_close_from_another_thread_ends_the_poll(endpoints, port_name):
    receiver = endpoints(port_name())
    closer = threading.Timer(0.3, receiver.close)
    closer.start()
    assert receiver.poll(WAIT) is cipc.STOP
    closer.join()
    assert receiver.closed
    # The pipe went with the endpoint: its name can be served again.
    endpoints(receiver.name).close()


# A busy poll spends much of its time in the package's own callback code, where Ctrl-C lands too, at times before
# the first line of a callback, where no try of its own can catch it.
_POLL_UNTIL_CTRL_C = """
import sys, threading, cipc
cipc.multithread(True)
endpoint = cipc.Endpoint(sys.argv[1], on_message=lambda message: None)
def flood():
    with cipc.Endpoint(sys.argv[1] + "_s") as sender:
        while True:
            sender.send(sys.argv[1], b"x" * 16)
if sys.argv[2] == "busy":
    threading.Thread(target=flood, daemon=True).start()
print("polling", flush=True)
try:
    endpoint.poll()
except KeyboardInterrupt:
    print("interrupted")
"""


@pytest.mark.parametrize("load", ["idle", "busy"])
def test_ctrl_c_ends_an_endless_poll(load, port_name):
    child = subprocess.Popen([sys.executable, "-c", _POLL_UNTIL_CTRL_C, port_name(), load],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "polling\n"
    time.sleep(0.5)  # well inside the poll's wait
    child.send_signal(signal.SIGINT)
    try:
        out, err = child.communicate(timeout=WAIT)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        raise AssertionError("Ctrl-C did not end the poll: %s" % err)
    assert (child.returncode, out, err) == (0, "interrupted\n", "")


# Daemon threads still poll while the interpreter exits: one that callbacks reach then would be stopped inside
# the library's frames and take the process down. The endpoints left open are dropped with the interpreter.
_EXIT_WHILE_POLLING = """
import sys, threading, time, cipc
cipc.multithread(True)
name = sys.argv[1]
polled = cipc.Endpoint(name, on_message=lambda message: None)
sender = cipc.Endpoint(name + "_s")
def flood():
    while True:
        sender.send(name, b"x")
threading.Thread(target=polled.poll, daemon=True).start()
threading.Thread(target=flood, daemon=True).start()
time.sleep(0.3)
print("exiting", flush=True)
"""


def test_interpreter_exits_cleanly_while_daemon_threads_poll(port_name):
    for attempt in range(3):
        child = subprocess.run([sys.executable, "-c", _EXIT_WHILE_POLLING, port_name()], capture_output=True,
                               text=True, timeout=WAIT)
        assert (child.returncode, child.stdout, child.stderr) == (0, "exiting\n", ""), "attempt %d" % attempt


# A child made by fork() inherits the parent's endpoints, one of them polled by a thread the child does not
# have: the child drops them at its exit without disturbing the parent, which serves on.
_FORK_WHILE_POLLING = """
import os, sys, threading, cipc
cipc.multithread(True)
name = sys.argv[1]
seen = []
def on_message(message):
    seen.append(message.data)
    return cipc.STOP if len(seen) == 2 else None
server = cipc.Endpoint(name, on_message=on_message)
sender = cipc.Endpoint(name + "_s")
poller = threading.Thread(target=server.poll, args=(10.0,))
poller.start()
pid = os.fork()
if pid == 0:
    with cipc.Endpoint(name + "_c") as child:
        child.send(name, b"from the child")
    sys.exit(0)
_, status = os.waitpid(pid, 0)
sender.send(name, b"from the parent")
poller.join()
print(os.waitstatus_to_exitcode(status), sorted(seen))
"""


def test_fork_leaves_the_parents_endpoints_serving(port_name):
    child = subprocess.run([sys.executable, "-c", _FORK_WHILE_POLLING, port_name()], capture_output=True, text=True,
                           timeout=WAIT * 2)
    assert (child.returncode, child.stdout, child.stderr) == (
        0, "0 [b'from the child', b'from the parent']\n", "")
