"""Loads the cipc shared library and declares the C functions the package calls.

The library is looked for next to this package first (an installed wheel or a copy beside it), then at the
path in CIPC_LIBRARY, then by the system loader. Only the C interface is used (ipc_c.h, events.h, status.h,
registry.h): no compiled extension, so one package serves every Python of the machine.
"""
import ctypes
import os
import sys

from ctypes import POINTER, c_char_p, c_int, c_int32, c_uint32, c_void_p

if sys.platform == "win32":
    _FILE_NAMES = ("cipc.dll",)
    _SYSTEM_NAMES = ("cipc.dll",)
else:
    _FILE_NAMES = ("libcipc.so", "libcipc.so.0")
    _SYSTEM_NAMES = ("libcipc.so.0", "libcipc.so")


def _load():
    here = os.path.dirname(os.path.abspath(__file__))
    for name in _FILE_NAMES:
        path = os.path.join(here, name)
        if os.path.exists(path):
            return ctypes.CDLL(path)
    configured = os.environ.get("CIPC_LIBRARY")
    if configured:
        # A path the user named is used or refused, never silently replaced by another copy.
        return ctypes.CDLL(configured)
    failures = []
    for name in _SYSTEM_NAMES:
        try:
            return ctypes.CDLL(name)
        except OSError as error:
            failures.append(str(error))
    raise ImportError(
        "cipc: the cipc library was not found (looked next to the package in %s, in CIPC_LIBRARY and through "
        "the system loader: %s)" % (here, "; ".join(failures)))


lib = _load()


class Adata(ctypes.Structure):
    _fields_ = [("callback", c_uint32), ("app_data", ctypes.c_uint8 * 8)]


class Header(ctypes.Structure):
    """ipc_hdr as the host sees it: the wire fields, with data a pointer of the host's width."""
    _fields_ = [
        ("magic", c_uint32),
        ("length", c_uint32),
        ("command", c_uint32),
        ("mode", c_uint32),
        ("adata", Adata),
        ("source_node", ctypes.c_char * 32),
        ("source_port", ctypes.c_char * 32),
        ("data", c_void_p),
        ("data_length", c_int32),
        ("status", c_uint32),
    ]


HeaderPointer = POINTER(Header)
MessageFunction = ctypes.CFUNCTYPE(c_uint32, HeaderPointer)
UserEventFunction = ctypes.CFUNCTYPE(c_uint32)
DisconnectFunction = ctypes.CFUNCTYPE(c_uint32, c_char_p, c_char_p, c_void_p)


def _declare(name, restype, *argtypes):
    function = getattr(lib, name)
    function.restype = restype
    function.argtypes = argtypes


for _name, _restype, _argtypes in [
    # ipc_c.h
    ("ipc_create_mode", c_uint32, (c_char_p, c_int, c_uint32, POINTER(c_void_p))),
    ("ipc_delete", c_uint32, (c_void_p,)),
    ("ipc_poll", c_uint32, (c_void_p, c_uint32, MessageFunction)),
    ("ipc_send", c_uint32, (c_char_p, c_char_p, c_void_p, HeaderPointer)),
    ("ipc_send_extension", c_uint32, (c_char_p, c_char_p, c_void_p, HeaderPointer, c_char_p)),
    ("ipc_reply", c_uint32, (c_void_p, HeaderPointer)),
    ("ipc_forget_source", c_uint32, (c_void_p, HeaderPointer)),
    ("ipc_add_user_event", c_uint32, (c_void_p, c_void_p, UserEventFunction)),
    ("ipc_report_disconnect", c_uint32, (c_void_p, DisconnectFunction)),
    ("ipc_set_user_data", c_uint32, (c_void_p, c_void_p)),
    ("ipc_user_data", c_void_p, (c_void_p,)),
    ("ipc_polled_handle", c_void_p, ()),
    ("ipc_register_answer_function", c_uint32, (MessageFunction,)),
    ("ipc_buffer_size", c_uint32, (c_uint32,)),
    ("ipc_multithread", c_void_p, (c_int,)),
    ("ipc_version", c_uint32, ()),
    ("ipc_mode_name", c_char_p, (c_uint32,)),
    # events.h
    ("ipc_event_create", c_uint32, (c_int, POINTER(c_void_p))),
    ("ipc_event_set", c_uint32, (c_void_p,)),
    ("ipc_event_reset", c_uint32, (c_void_p,)),
    ("ipc_waitable_close", c_uint32, (c_void_p,)),
    ("ipc_waitable_from_fd", c_uint32, (c_int, POINTER(c_void_p))),
    # status.h
    ("errstr", c_char_p, (c_int32,)),
    ("errstr_ex", c_char_p, (c_int32,)),
    # registry.h: keys are pointer-sized handles, wide texts 16-bit units passed as raw buffers
    ("open_key", c_void_p, (c_void_p, c_char_p, c_char_p)),
    ("create_key", c_void_p, (c_void_p, c_char_p, c_char_p)),
    ("close_key", c_uint32, (c_void_p,)),
    ("delete_key", c_uint32, (c_void_p, c_char_p, c_char_p)),
    ("delete_key_tree", c_uint32, (c_void_p, c_char_p, c_char_p)),
    ("get_sz_value", c_uint32, (c_void_p, c_char_p, c_void_p, c_uint32)),
    ("get_expand_sz_value", c_uint32, (c_void_p, c_char_p, c_void_p, c_uint32)),
    ("get_multi_sz_value", c_uint32, (c_void_p, c_char_p, c_void_p, c_uint32)),
    ("get_wcs_value", c_uint32, (c_void_p, c_void_p, c_void_p, c_uint32)),
    ("get_dword_value", c_uint32, (c_void_p, c_char_p, POINTER(c_uint32))),
    ("get_bin_value", c_uint32, (c_void_p, c_char_p, c_void_p, POINTER(c_uint32))),
    ("set_sz_value", c_uint32, (c_void_p, c_char_p, c_char_p)),
    ("set_expand_sz_value", c_uint32, (c_void_p, c_char_p, c_char_p)),
    ("set_multi_sz_value", c_uint32, (c_void_p, c_char_p, c_void_p, c_uint32)),
    ("set_wcs_value", c_uint32, (c_void_p, c_void_p, c_void_p)),
    ("set_dword_value", c_uint32, (c_void_p, c_char_p, c_uint32)),
    ("set_bin_value", c_uint32, (c_void_p, c_char_p, c_void_p, c_uint32)),
    ("delete_value", c_uint32, (c_void_p, c_char_p)),
]:
    _declare(_name, _restype, *_argtypes)
