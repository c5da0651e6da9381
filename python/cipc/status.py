"""Status codes, their texts and the exception that carries them."""
import threading

from ._library import lib

NO_ERROR = 0x00000000
E_InternalError = 0xE2000001
E_ReadError = 0xE2000002
E_WriteError = 0xE2000003
E_CreateFile = 0xE2000004
E_BadPhase = 0xE2000021
E_NotUpYet = 0xE2000026
E_BadMagic = 0xE2000032
E_OutOfRange = 0xE2000033
E_MissingData = 0xE2000035
E_NoSuchObject = 0xE2000036
E_2ManyEvents = 0xE2000038
E_TimedOut = 0xE200003C
E_ConnectFailed = 0xE200003D
E_CreateObject = 0xE200003E
E_NoMemory = 0xE2000050
E_NullPointer = 0xE2000053
E_ExitRequested = 0xE2000065
E_NoOpSysSupport = 0xE2000067

# errstr writes unnamed codes into one process-wide buffer: calls from Python threads take turns.
_text_lock = threading.Lock()


def _signed(code):
    # A 32-bit code in either form (0xE2000032 or its signed -503316430); anything wider is no code at all.
    if not -0x80000000 <= code <= 0xFFFFFFFF:
        raise ValueError("status code %d is out of range (-2147483648 to 4294967295)" % code)
    code &= 0xFFFFFFFF
    return code - 0x100000000 if code & 0x80000000 else code


def errstr(code):
    """The symbolic name of a status code ("ERROR_PIPE_BUSY", "E_TimedOut") or "Error_<dec>[0x<HEX>]"."""
    with _text_lock:
        return lib.errstr(_signed(code)).decode("ascii", "replace")


def errstr_ex(code):
    """errstr with a severity tag ("[S]_" system, "[E]_", "[W]_", "[I]_"), cut to 59 characters."""
    with _text_lock:
        return lib.errstr_ex(_signed(code)).decode("ascii", "replace")


class CipcError(Exception):
    """A non-zero status of the library: .code is the 32-bit code, .text its errstr text."""

    def __init__(self, code):
        self.code = code & 0xFFFFFFFF
        self.text = errstr(self.code)
        super().__init__(self.code)

    def __str__(self):
        return "%s (0x%08X)" % (self.text, self.code)


def check(code):
    """Raises CipcError for a non-zero status."""
    if code:
        raise CipcError(code)
