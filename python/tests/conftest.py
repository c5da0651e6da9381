"""Shared pieces of the Python tests: unique port names and peer processes.

The test command runs them with CIPC_LIBRARY naming the built library and CIPC_ECHO_SERVER the C++ echo
server; PYTHONPATH holds the package's folder."""
import itertools
import os
import subprocess
import sys

import pytest

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
_names = itertools.count()


@pytest.fixture
def port_name():
    """A function giving a port name no other test or process uses."""
    return lambda tag="py": "%s_%d_%d" % (tag, os.getpid(), next(_names))


class Peer:
    """A server process that prints a line with "listening" once it serves its port."""

    def __init__(self, argv):
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.output = []
        for line in self.process.stdout:
            self.output.append(line)
            if "listening" in line:
                return
        raise AssertionError("the peer ended before it listened: %s" % "".join(self.output))

    def finish(self, timeout=10):
        """Waits for the peer to end; its output."""
        out, _ = self.process.communicate(timeout=timeout)
        return "".join(self.output) + out


@pytest.fixture
def echo_peer(request):
    """Starts an echo server (kind "python": examples/echo.py; "cpp": the C++ example) on a port."""
    started = []

    def start(kind, port):
        if kind == "python":
            argv = [sys.executable, os.path.join(EXAMPLES, "echo.py"), "server", port]
        else:
            server = os.environ.get("CIPC_ECHO_SERVER")
            if not server:
                pytest.skip("CIPC_ECHO_SERVER names no C++ echo server")
            argv = [server, port]
        peer = Peer(argv)
        started.append(peer)
        return peer

    yield start
    for peer in started:
        if peer.process.poll() is None:
            peer.process.kill()
            peer.process.wait()
