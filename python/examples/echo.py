"""The echo example in Python: a server that answers every request with its own payload, and a client.

    python3 echo.py server [PORT]    listens on \\.\Pipe\PORT (default "cipc_echo") until a client says stop
    python3 echo.py client [PORT]    sends a few requests, checks every answer, then stops the server

It speaks the protocol of examples/echo_server.cpp and echo_client.cpp, so either side can be the C++ one.
"""
import os
import sys

import cipc

STOP_COMMAND = 0xFFFF


class EchoServer(cipc.Endpoint):
    # Every message that is not an answer to one of our own requests arrives here.
    def on_message(self, request):
        if request.command == STOP_COMMAND:
            print("server: stop requested by", request.source_port, flush=True)
            self.reply(request)  # an empty answer, for a client that waits for one
            return cipc.STOP  # ends poll()
        print("server: request %d from %s, %d bytes" % (request.command, request.source_port, len(request)),
              flush=True)
        # The payload is a view of the receive buffer: the same bytes go back without a copy.
        self.reply(request, request.payload, status=request.status)


def serve(port):
    # Duplex instances, so client-only peers get their answers over their own connection.
    with EchoServer(port, cipc.BIDISERVER) as server:
        print("server: listening on \\\\.\\Pipe\\%s" % port, flush=True)
        server.poll()


def ask(port):
    requests = [(b"hello", None), (b"with a side note", "note"), (b"", "only an extension"), (b"x" * (1 << 20), None)]
    answered = []

    def on_answer(answer):
        expected = requests[answer.command][0]
        same = answer.payload == expected
        print("client: answer %d, %d bytes, %s" % (answer.command, len(answer), "intact" if same else "CHANGED"))
        if same:
            answered.append(answer.command)
        return cipc.STOP if len(answered) == len(requests) else None

    # A client-only endpoint has no pipe of its own: answers come back over the connection it opens.
    with cipc.Endpoint("echo_py_%d" % os.getpid(), cipc.CLIENTONLY) as client:
        for command, (payload, extension) in enumerate(requests):
            client.send(port, payload, command=command, extension=extension, on_answer=on_answer)
            print("client: request %d sent, %d bytes" % (command, len(payload)))
        while len(answered) < len(requests):
            if client.poll(10.0) is None:
                print("client: %d of %d answers came back" % (len(answered), len(requests)), file=sys.stderr)
                return 1
        client.send(port, command=STOP_COMMAND)
    print("client: all %d answers came back" % len(requests))
    return 0


def main(argv):
    if len(argv) < 2 or argv[1] not in ("server", "client"):
        print(__doc__, file=sys.stderr)
        return 2
    port = argv[2] if len(argv) > 2 else "cipc_echo"
    if argv[1] == "server":
        serve(port)
        return 0
    return ask(port)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
