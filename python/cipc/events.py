"""Waitable objects an endpoint's poll can wait on besides its pipes (Endpoint.add_user_event)."""
import ctypes

from ._closing import Closing
from ._library import lib
from .status import check


class Event(Closing):
    """A manual-reset event: once set it stays signalled until reset. Any thread may set it."""

    def __init__(self, signalled=False):
        handle = ctypes.c_void_p()
        check(lib.ipc_event_create(1 if signalled else 0, ctypes.byref(handle)))
        self._handle = handle.value

    @classmethod
    def from_fd(cls, fd):
        """A waitable object that is signalled while the descriptor is readable (Linux). The descriptor stays
        the caller's and must stay open while the object exists; set and reset do not apply."""
        event = cls.__new__(cls)
        handle = ctypes.c_void_p()
        check(lib.ipc_waitable_from_fd(fd, ctypes.byref(handle)))
        event._handle = handle.value
        return event

    @property
    def handle(self):
        """The library's object (a HANDLE on Windows); None once closed."""
        return self._handle

    def set(self):
        check(lib.ipc_event_set(self._live()))

    def reset(self):
        check(lib.ipc_event_reset(self._live()))

    def close(self):
        if self._handle is not None:
            handle, self._handle = self._handle, None
            lib.ipc_waitable_close(handle)

    def _live(self):
        if self._handle is None:
            raise ValueError("the event is closed")
        return self._handle

