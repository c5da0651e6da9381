"""A received message: the header's fields, the extension and the payload, read in place.

A Message reads the library's receive buffer without copying it. It is valid while the handler it was given
to runs, or, when poll returned it, until the next poll or close of its endpoint; after that every field but
command, mode and status raises. Copy what you keep: `message.data` is a bytes copy of the payload. Views made
from `payload` (slices and the like) share the receive buffer and cannot be revoked; one that outlives its message
would read bytes the library has reused, so the poll reports it (Endpoint.poll raises BufferError).
"""
import ctypes
import sys

WANTS_ANSWER = 0x01
IS_ANSWER = 0x02
LOOSE_LINK = 0x04
HAS_EXTENSION = 0x10

EXTENSION_SIZE = 32


class Message:
    __slots__ = ("command", "mode", "status", "_pointer", "_header", "_view", "_block", "_block_refs")

    def __init__(self, pointer):
        header = pointer.contents
        self._pointer = pointer
        self._header = header
        self._view = None
        self._block = None
        self._block_refs = 0
        self.command = header.command
        self.mode = header.mode
        self.status = header.status

    @property
    def wants_answer(self):
        return bool(self.mode & WANTS_ANSWER)

    @property
    def is_answer(self):
        return bool(self.mode & IS_ANSWER)

    @property
    def source_node(self):
        """The sender's node: "\\\\.\\Pipe" for this machine; "*--*" first for a client-only sender."""
        return self._live().source_node.decode("utf-8", "replace")

    @property
    def source_port(self):
        return self._live().source_port.decode("utf-8", "replace")

    @property
    def extension(self):
        """The 32-byte extension's text as bytes (up to its first NUL), or None when the message has none."""
        header = self._live()
        if not self.mode & HAS_EXTENSION:
            return None
        block = ctypes.string_at(header.data - EXTENSION_SIZE, EXTENSION_SIZE)
        return block.split(b"\0", 1)[0]

    @property
    def payload(self):
        """The payload as a memoryview of the receive buffer: no copy, valid as long as the message."""
        if self._view is None:
            header = self._live()
            if header.data_length > 0:
                self._block = (ctypes.c_char * header.data_length).from_address(header.data)
                self._view = memoryview(self._block).cast("B")
                self._block_refs = _references(self._block)  # ours and the view's
            else:
                self._view = memoryview(b"")
        return self._view

    @property
    def data(self):
        """A bytes copy of the payload, for keeping."""
        header = self._live()
        return ctypes.string_at(header.data, header.data_length) if header.data_length > 0 else b""

    def __len__(self):
        return max(self._live().data_length, 0)

    def __repr__(self):
        state = "%d bytes" % len(self) if self._header is not None else "expired"
        return "<cipc.Message command=%d mode=0x%X status=0x%08X %s>" % (self.command, self.mode, self.status, state)

    def _live(self):
        if self._header is None:
            raise RuntimeError("the message is no longer valid: copy what you keep before the handler returns "
                               "or the endpoint polls again")
        return self._header

    def _answer_id(self):
        return int.from_bytes(bytes(self._live().adata.app_data), "little")

    def _expire(self):
        """Ends the message's validity. False when a view made from the payload still reads the receive buffer."""
        escaped = False
        if self._view is not None:
            try:
                self._view.release()
            except BufferError:
                escaped = True  # something still exports the view
            else:
                # Slices and other views share the released view's buffer, which holds the block while they live.
                escaped = self._block is not None and _references(self._block) >= self._block_refs
        self._view = None
        self._block = None
        self._header = None
        self._pointer = None
        return not escaped


def _references(block):
    # Without reference counts (other Pythons than CPython) an outliving view goes unnoticed.
    return sys.getrefcount(block) if hasattr(sys, "getrefcount") else 0


def outlived_error():
    return BufferError("a view made from a message's payload outlived the message and would read a buffer the "
                       "library reuses: copy it with bytes() while the message is valid")
