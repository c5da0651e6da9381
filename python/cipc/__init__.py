"""cipc for Python: endpoints, messages, status codes and the registry helpers, over the C interface of the
cipc library (loaded with ctypes: next to this package, from CIPC_LIBRARY, or through the system loader)."""
from ._library import lib as _lib
from .endpoint import BIDISERVER, CLIENTONLY, SENDONLY, STOP, SYMSERVER, Endpoint
from .events import Event
from .message import HAS_EXTENSION, IS_ANSWER, LOOSE_LINK, WANTS_ANSWER, Message
from .status import (E_2ManyEvents, E_BadMagic, E_BadPhase, E_ConnectFailed, E_CreateFile, E_CreateObject,
                     E_ExitRequested, E_InternalError, E_MissingData, E_NoMemory, E_NoOpSysSupport,
                     E_NoSuchObject, E_NotUpYet, E_NullPointer, E_OutOfRange, E_ReadError, E_TimedOut,
                     E_WriteError, NO_ERROR, CipcError, errstr, errstr_ex)
from . import registry

__version__ = "0.1.0"


def buffer_size(size=0):
    """The pipe buffer size of endpoints created later: 0 reads it; others are raised to at least 2048 and
    rounded up to whole KiB. Returns the size in force."""
    return _lib.ipc_buffer_size(size)


def multithread(on=True):
    """Switches the library's transport lock on (needed before several threads send or poll) or off; True
    while it is on."""
    return bool(_lib.ipc_multithread(1 if on else 0))


def interface_version():
    """The library's interface number (ipc_version)."""
    return _lib.ipc_version()


def mode_name(mode):
    """The text of a header's mode bits, e.g. "WANTS_ANSWER + LOOSE_LINK"."""
    return _lib.ipc_mode_name(mode).decode("ascii", "replace")
