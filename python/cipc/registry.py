"""The registry helpers: keys and typed values, on the native registry (Windows) or the library's own store
(Linux: files under CIPC_REGISTRY_DIR, or the per-user and machine folders README names).

Failures raise CipcError with the platform's code (2 not found, 5 access denied, 1804 another type). The
library does not say why opening or creating a key failed; those raise CipcError(2) for every cause.
Narrow texts are UTF-8; wide texts are 16-bit (UTF-16) on both platforms.
"""
import ctypes

from ._closing import Closing
from ._library import lib
from .status import CipcError, check

REG_SZ = 1
REG_EXPAND_SZ = 2
REG_BINARY = 3
REG_DWORD = 4
REG_MULTI_SZ = 7

ERROR_FILE_NOT_FOUND = 2
ERROR_MORE_DATA = 234

_INVALID_KEY = ctypes.c_void_p(-1).value
_FIRST_TEXT_SIZE = 256
_MAX_TEXT_SIZE = 64 << 20


class Key(Closing):
    """An open key (a context manager). The predefined roots below are keys that close does not close."""

    def __init__(self, handle, predefined=False):
        self._handle = handle
        self._predefined = predefined

    @property
    def handle(self):
        if self._handle is None:
            raise ValueError("the key is closed")
        return self._handle

    def close(self):
        if self._handle is not None and not self._predefined:
            lib.close_key(self._handle)
        if not self._predefined:
            self._handle = None

    # ---- reads ----

    def get_sz(self, name):
        return _read_text(lib.get_sz_value, self.handle, _narrow(name)).decode("utf-8")

    def get_expand_sz(self, name):
        """The text as stored: environment references are not expanded."""
        return _read_text(lib.get_expand_sz_value, self.handle, _narrow(name)).decode("utf-8")

    def get_multi_sz(self, name):
        raw = _read_text(lib.get_multi_sz_value, self.handle, _narrow(name), terminator=b"\0\0")
        return [part.decode("utf-8") for part in raw.split(b"\0")] if raw else []

    def get_wcs(self, name):
        raw = _read_text(lib.get_wcs_value, self.handle, _wide(name), terminator=b"\0\0", unit=2)
        return raw.decode("utf-16-le")

    def get_dword(self, name):
        value = ctypes.c_uint32()
        check(lib.get_dword_value(self.handle, _narrow(name), ctypes.byref(value)))
        return value.value

    def get_bin(self, name):
        size = ctypes.c_uint32(0)
        rc = lib.get_bin_value(self.handle, _narrow(name), None, ctypes.byref(size))
        while True:
            if rc not in (0, ERROR_MORE_DATA):
                raise CipcError(rc)
            buffer = ctypes.create_string_buffer(max(size.value, 1))
            rc = lib.get_bin_value(self.handle, _narrow(name), buffer, ctypes.byref(size))
            if rc == 0:
                return buffer.raw[:size.value]

    # ---- writes ----

    def set_sz(self, name, text):
        check(lib.set_sz_value(self.handle, _narrow(name), _narrow(text)))

    def set_expand_sz(self, name, text):
        check(lib.set_expand_sz_value(self.handle, _narrow(name), _narrow(text)))

    def set_multi_sz(self, name, texts):
        data = b"".join(_narrow(t) + b"\0" for t in texts) + b"\0"
        check(lib.set_multi_sz_value(self.handle, _narrow(name), data, len(data)))

    def set_wcs(self, name, text):
        check(lib.set_wcs_value(self.handle, _wide(name), _wide(text)))

    def set_dword(self, name, value):
        """value: 0 to 0xFFFFFFFF (a negative 32-bit number is stored as its two's complement)."""
        # ctypes would store a larger number cut to its low 32 bits.
        if not -0x80000000 <= value <= 0xFFFFFFFF:
            raise ValueError("a REG_DWORD holds 32 bits, not %r" % (value,))
        check(lib.set_dword_value(self.handle, _narrow(name), value & 0xFFFFFFFF))

    def set_bin(self, name, data):
        data = bytes(data)
        check(lib.set_bin_value(self.handle, _narrow(name), data, len(data)))

    def delete_value(self, name):
        check(lib.delete_value(self.handle, _narrow(name)))


def _root(value):
    return Key(ctypes.c_void_p(value - (1 << 32)).value, predefined=True)


HKEY_CLASSES_ROOT = _root(0x80000000)
HKEY_CURRENT_USER = _root(0x80000001)
HKEY_LOCAL_MACHINE = _root(0x80000002)
HKEY_USERS = _root(0x80000003)
HKEY_CURRENT_CONFIG = _root(0x80000005)


def open_key(root, path=None, sub_key=None):
    """Opens root\\path\\sub_key to read and write values."""
    return _opened(lib.open_key(root.handle, _optional(path), _optional(sub_key)))


def create_key(root, path=None, sub_key=None):
    """Creates (or opens) the key to write values only; open it with open_key to read."""
    return _opened(lib.create_key(root.handle, _optional(path), _optional(sub_key)))


def delete_key(root, path=None, sub_key=None):
    """Deletes a key without sub-keys."""
    check(lib.delete_key(root.handle, _optional(path), _optional(sub_key)))


def delete_key_tree(root, path=None, sub_key=None):
    """Deletes the key and everything below it."""
    check(lib.delete_key_tree(root.handle, _optional(path), _optional(sub_key)))


def _opened(handle):
    if handle is None or handle == _INVALID_KEY:
        raise CipcError(ERROR_FILE_NOT_FOUND)
    return Key(handle)


def _narrow(text):
    encoded = text.encode("utf-8")
    if b"\0" in encoded:
        raise ValueError("%r contains NUL" % text)
    return encoded


def _optional(text):
    return None if text is None else _narrow(text)


def _wide(text):
    if "\0" in text:
        raise ValueError("%r contains NUL" % text)
    return ctypes.create_string_buffer(text.encode("utf-16-le") + b"\0\0")


def _read_text(read, key, name, terminator=b"\0", unit=1):
    # The helpers do not report the stored size: grow the buffer until the value fits, then cut at the
    # value's terminator (the buffer starts zeroed, so a value stored without one ends there too).
    size = _FIRST_TEXT_SIZE
    while True:
        buffer = ctypes.create_string_buffer(size)
        rc = read(key, name, buffer, size)
        if rc == ERROR_MORE_DATA and size < _MAX_TEXT_SIZE:
            size *= 2
            continue
        check(rc)
        raw = buffer.raw
        end = 0
        while True:
            end = raw.find(terminator, end)
            if end < 0 or end % unit == 0:
                break
            end += 1
        return raw[:end] if end >= 0 else raw
