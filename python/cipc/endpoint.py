"""Endpoints: create one in any of the four modes, send, poll, reply.

The library calls back into Python through a few module-level functions, each kept alive for the life of the
process (a callback the library may still hold must never be freed). They find the Python endpoint through
ipc_polled_handle and ipc_user_data, so one set of functions serves every endpoint and every thread.

An exception raised by a handler is kept, the handler tells the library to end its poll, and Endpoint.poll
raises the exception once the library has returned: it never crosses the library's frames and is never lost.
That holds for an exception raised anywhere in a callback, the package's own code included: a KeyboardInterrupt
lands wherever Python code runs when Ctrl-C comes, and one raised at the very start of a callback, before any
handler of ours can catch it, reaches sys.unraisablehook, which hands it to the poll too.
"""
import atexit
import ctypes
import itertools
import math
import sys
import threading
import time
import traceback
import weakref

from ._closing import Closing
from ._library import DisconnectFunction, Header, MessageFunction, UserEventFunction, lib
from .message import WANTS_ANSWER, Message, outlived_error
from .status import E_ExitRequested, E_TimedOut, CipcError, check

SENDONLY = 0    # sends only; cannot be polled
CLIENTONLY = 1  # no pipes of its own: answers come back over the connections it opened
SYMSERVER = 2   # listens on \\.\Pipe\<name>; answers go to the sender's own port
BIDISERVER = 3  # as SYMSERVER, and answers client-only senders over their own connection

HEADER_MAGIC = 71001
EXTENSION_SIZE = 32
# The library keeps 28 characters of an endpoint's name as the source port of what it sends: a longer name
# would receive no answers. Port and node texts hold 31 characters.
MAX_NAME_LENGTH = 28
MAX_PORT_LENGTH = 31
# A message's length is a signed 32-bit field that also counts the header and room for an extension.
MAX_PAYLOAD = 0x7FFFFFFF - 104 - EXTENSION_SIZE
_SLICE_MS = 250
_FOREVER_MS = 0xFFFFFFFF
# How long the interpreter's exit waits for polls on other threads to end (a handler may be busy).
_EXIT_WAIT_S = 2.0


class _Stop:
    __slots__ = ()

    def __repr__(self):
        return "cipc.STOP"


STOP = _Stop()
"""Returned by a handler to end the poll; poll then returns STOP."""

_endpoints = weakref.WeakValueDictionary()  # user data key -> Endpoint
_endpoint_keys = itertools.count(1)
_pending_answers = {}  # answer id (travels in adata.app_data) -> (on_answer, key of the asking endpoint)
_answer_ids = itertools.count(1)


class Endpoint(Closing):
    """An endpoint of the transport.

    Handlers (override the methods in a subclass, or pass callables to the constructor):
      on_message(message)     a message that no on_answer took; the default returns it, so poll returns it
      on_disconnect(node, port)  a client of this endpoint went away; the default does nothing
      on_user_event(event)    the event given to add_user_event is signalled; the default returns the event
    A handler returns None to let the poll go on; any other value ends the poll, which returns that value
    (STOP by convention).
    """

    def __init__(self, name="", mode=SYMSERVER, *, instances=None, on_message=None, on_disconnect=None,
                 on_user_event=None):
        self._handle = None
        self._key = next(_endpoint_keys)
        self._lock = threading.Lock()
        self._polling = False
        self._poll_thread = None
        self._close_pending = False
        self._exception = None
        self._result = None
        self._returned = None
        self._served = 0
        self._events = []
        self.name = name
        self.mode = mode
        for attribute, handler in (("on_message", on_message), ("on_disconnect", on_disconnect),
                                   ("on_user_event", on_user_event)):
            if handler is not None:
                setattr(self, attribute, handler)
        if instances is None:
            instances = 0 if mode == SENDONLY else 4
        handle = ctypes.c_void_p()
        rc = lib.ipc_create_mode(_text(name, MAX_NAME_LENGTH, "endpoint name"), instances, mode,
                                 ctypes.byref(handle))
        if rc:
            lib.ipc_delete(handle.value)
            raise CipcError(rc)
        self._handle = handle.value
        _endpoints[self._key] = self
        check(lib.ipc_set_user_data(self._handle, self._key))
        check(lib.ipc_report_disconnect(self._handle, _disconnect_entry))

    # ---- handlers ----

    def on_message(self, message):
        return message

    def on_disconnect(self, node, port):
        return None

    def on_user_event(self, event):
        return event

    # ---- receiving ----

    def poll(self, timeout=None):
        """Waits for messages, answers, disconnects and user events and hands each to its handler, until a
        handler returns something other than None (poll returns it) or none of them came for timeout seconds
        (poll returns None; timeout None waits for ever). A handler's exception is raised here, after the
        library has finished its step."""
        budget = None if timeout is None else _milliseconds(timeout)
        if budget is not None and budget >= _FOREVER_MS:
            budget = None
        if _exiting:
            return None
        started = False
        try:
            with self._lock:
                handle = self._live_handle()
                if self._polling:
                    raise RuntimeError("the endpoint is polled already (by another thread, or from its own handler)")
                # One statement: a KeyboardInterrupt cannot fall between marking the poll and owning its end.
                self._polling = started = True
                self._poll_thread = threading.current_thread()
            # What an interrupted poll left behind belongs to no one.
            self._exception = self._result = None
            if not self._expire_returned():
                raise outlived_error()
            # The library waits in slices, so that Ctrl-C and other signals reach Python between them; a slice
            # in which a handler ran starts the idle time afresh.
            idle = 0
            while True:
                wait = _SLICE_MS if budget is None else min(_SLICE_MS, budget - idle)
                served = self._served
                rc = lib.ipc_poll(handle, wait, _message_entry)
                if self._exception is not None:
                    error, self._exception, self._result = self._exception, None, None
                    raise error
                if rc == E_ExitRequested:
                    result, self._result = self._result, None
                    if isinstance(result, Message):
                        self._returned = result
                    return STOP if result is None else result  # None: a handler closed the endpoint
                if self._close_pending:
                    return STOP  # closed by another thread: the close takes effect as the poll returns
                if _exiting:
                    return None
                if rc == E_TimedOut:
                    idle = wait if self._served != served else idle + wait
                    if budget is not None and idle >= budget:
                        return None
                    continue
                raise CipcError(rc)
        finally:
            if started:
                with self._lock:
                    self._polling = False
                    close_now = self._close_pending
                if close_now:
                    self.close()

    def add_user_event(self, event):
        """Waits on event (a cipc.Event) in every poll from now on; on_user_event is called while it is
        signalled, so the handler resets it. The endpoint keeps the event; closing it stays the caller's."""
        check(lib.ipc_add_user_event(self._live_handle(), event.handle, _user_event_entry))
        self._events.append(event)

    # ---- sending ----

    def send(self, port, data=b"", *, node=None, command=0, extension=None, wants_answer=False, on_answer=None,
             status=0):
        """Sends data (any bytes-like object, passed without a copy where ctypes allows) to node\\port (node
        None: this machine). on_answer(message) receives the answer, as a handler (it implies wants_answer);
        without it an answer arrives at on_message. extension: at most 32 bytes (or a str), no NUL."""
        handle = self._live_handle()
        port_text = _text(port, MAX_PORT_LENGTH, "port")
        node_text = None if node is None else _text(node, MAX_PORT_LENGTH, "node")
        extension_text = None if extension is None else _extension(extension)
        header = Header()
        header.magic = HEADER_MAGIC
        header.command = _command(command)
        header.status = _status(status)
        header.data, header.data_length, keep = _buffer(data)
        answer_id = 0
        if on_answer is not None:
            if self.mode == SENDONLY:
                raise ValueError("a send-only endpoint receives no answers")
            answer_id = next(_answer_ids)
            header.adata.callback = _answer_token
            header.adata.app_data[:] = answer_id.to_bytes(8, "little")
            _pending_answers[answer_id] = (on_answer, self._key)
            wants_answer = True
        if wants_answer:
            header.mode = WANTS_ANSWER
        if extension_text is None:
            rc = lib.ipc_send(node_text, port_text, handle, ctypes.byref(header))
        else:
            rc = lib.ipc_send_extension(node_text, port_text, handle, ctypes.byref(header), extension_text)
        del keep
        if rc:
            _pending_answers.pop(answer_id, None)
            raise CipcError(rc)

    def reply(self, message, data=b"", *, status=0):
        """Answers message with data (to its sender, or over its connection for a client-only sender); the
        answer keeps the message's command and answer data, so it reaches the asker's on_answer."""
        handle = self._live_handle()
        header = message._live()
        status = _status(status)
        address, length, keep = _buffer(data)
        saved = header.data, header.data_length, header.status
        header.data, header.data_length, header.status = address, length, status
        try:
            rc = lib.ipc_reply(handle, message._pointer)
        finally:
            header.data, header.data_length, header.status = saved
            del keep
        check(rc)

    def forget(self, message):
        """Closes this endpoint's connection to the message's sender and drops its record."""
        handle = self._live_handle()
        message._live()
        check(lib.ipc_forget_source(handle, message._pointer))

    # ---- lifetime ----

    def close(self):
        """Destroys the endpoint. Called from one of its handlers, or from another thread while the endpoint is
        polled, it ends the poll (which returns STOP; from another thread within a slice of the wait, a
        quarter of a second) and takes effect as the poll returns. Answers still awaited are dropped."""
        with self._lock:
            if self._handle is None:
                return
            if self._polling:
                self._close_pending = True
                return
            handle, self._handle = self._handle, None
        self._expire_returned()
        _endpoints.pop(self._key, None)
        for answer_id in [i for i, (_, key) in _pending_answers.items() if key == self._key]:
            _pending_answers.pop(answer_id, None)
        self._events = []
        lib.ipc_delete(handle)

    @property
    def closed(self):
        return self._handle is None

    def __repr__(self):
        return "<cipc.Endpoint %r mode=%d%s>" % (self.name, self.mode, " closed" if self.closed else "")

    # ---- internals ----

    def _live_handle(self):
        if self._handle is None:
            raise ValueError("the endpoint is closed")
        return self._handle

    def _expire_returned(self):
        returned, self._returned = self._returned, None
        return returned is None or returned._expire()

    def _call(self, handler, args, message=None):
        """Runs a handler for the library; returns the status the library acts on."""
        self._served += 1
        try:
            result = handler(*args)
        except BaseException as error:  # KeyboardInterrupt too: it surfaces from poll like the rest
            if message is not None:
                message._expire()
            return self._keep_exception(error)
        if message is not None and result is not message and not message._expire():
            return self._keep_exception(outlived_error())
        if self._exception is not None or _exiting:
            return E_ExitRequested  # an exception raised outside a handler, or the interpreter's exit, waits
        if result is None and not self._close_pending:
            return 0
        self._result = result
        return E_ExitRequested

    def _keep_exception(self, error):
        if self._exception is None:  # the first one wins: it ended the poll
            self._exception = error
        return E_ExitRequested


def _polled_endpoint():
    return _endpoints.get(lib.ipc_user_data(lib.ipc_polled_handle()) or 0)


def _call_without_endpoint(handler, args):
    # An answer to one of our requests reached an endpoint that Python does not poll (a C host's): the
    # handler runs, and its exception has no poll to surface from.
    try:
        handler(*args)
    except BaseException:
        traceback.print_exc(file=sys.stderr)
    return 0


def _entry(function_type, on_failure):
    """A callback for the library: whatever the body raises outside a handler (a KeyboardInterrupt most of all)
    is kept for the poll of the endpoint, never left to ctypes, which would print and drop it."""
    def decorate(body):
        def entry(*args):
            try:
                return body(*args)
            except BaseException as error:
                endpoint = _polled_endpoint()
                if endpoint is None:
                    traceback.print_exc(file=sys.stderr)
                    return on_failure
                return endpoint._keep_exception(error)
        _entry_functions.add(entry)
        return function_type(entry)
    return decorate


_entry_functions = set()


def _unraisable(unraisable, previous=sys.unraisablehook):
    # An exception raised as a callback starts, before its first line, cannot be caught in it: ctypes reports
    # it here, on the polling thread, while the poll that called back still runs.
    endpoint = _polled_endpoint() if unraisable.object in _entry_functions else None
    if endpoint is None or unraisable.exc_value is None:
        previous(unraisable)
        return
    endpoint._keep_exception(unraisable.exc_value)


sys.unraisablehook = _unraisable


@_entry(MessageFunction, E_ExitRequested)
def _message_entry(pointer):
    message = Message(pointer)
    endpoint = _polled_endpoint()
    if endpoint is None:
        return E_ExitRequested
    return endpoint._call(endpoint.on_message, (message,), message)


@_entry(MessageFunction, 0)
def _answer_entry(pointer):
    message = Message(pointer)
    endpoint = _polled_endpoint()
    on_answer, _ = _pending_answers.pop(message._answer_id(), (None, 0))
    if endpoint is None:
        return _call_without_endpoint(on_answer, (message,)) if on_answer else 0
    # An answer nobody waits for (given up by close, or made up by the peer) is an ordinary message.
    return endpoint._call(on_answer or endpoint.on_message, (message,), message)


@_entry(UserEventFunction, E_ExitRequested)
def _user_event_entry():
    endpoint = _polled_endpoint()
    if endpoint is None:
        return E_ExitRequested
    return endpoint._call(endpoint.on_user_event, (endpoint._events[0] if endpoint._events else None,))


@_entry(DisconnectFunction, 0)
def _disconnect_entry(node, port, _outport):
    endpoint = _polled_endpoint()
    if endpoint is None:
        return 0
    return endpoint._call(endpoint.on_disconnect, (_decoded(node), _decoded(port)))


_answer_token = lib.ipc_register_answer_function(_answer_entry)

_exiting = False


@atexit.register
def _end_polls_at_exit():
    # Daemon threads may still poll. Past this point the interpreter stops any thread that wants to run Python,
    # and one stopped in a callback unwinds through the library's frames, which ends the process with an abort.
    # So the polls end first (each within a slice of its wait), and later ones return at once.
    global _exiting
    _exiting = True
    deadline = time.monotonic() + _EXIT_WAIT_S
    while any(_polled_on_a_live_thread(endpoint) for endpoint in list(_endpoints.values())):
        if time.monotonic() >= deadline:
            return
        time.sleep(0.01)


def _polled_on_a_live_thread(endpoint):
    # A child made by fork() inherits the marks of polls whose threads it does not have.
    thread = endpoint._poll_thread
    return endpoint._polling and thread is not None and thread.is_alive()


def _decoded(text):
    return text.decode("utf-8", "replace") if text else ""


def _text(text, limit, what):
    encoded = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    if b"\0" in encoded:
        raise ValueError("%s %r contains NUL" % (what, text))
    if len(encoded) > limit:
        raise ValueError("%s %r is longer than %d bytes" % (what, text, limit))
    return encoded


def _extension(extension):
    encoded = extension.encode("utf-8") if isinstance(extension, str) else bytes(extension)
    if b"\0" in encoded:
        raise ValueError("an extension is a text without NUL")
    if len(encoded) > EXTENSION_SIZE:
        raise ValueError("an extension holds at most %d bytes, not %d" % (EXTENSION_SIZE, len(encoded)))
    return encoded


def _command(command):
    if not 0 <= command <= 0xFFFFFFFF:
        raise ValueError("a command is a 32-bit unsigned number, not %r" % (command,))
    return command


def _status(status):
    """A status as an unsigned 32-bit code; the negative form of a code (as a signed int prints it) is taken
    too."""
    if not -0x80000000 <= status <= 0xFFFFFFFF:
        raise ValueError("a status is a 32-bit code, not %r" % (status,))
    return status & 0xFFFFFFFF


def _milliseconds(timeout):
    if timeout < 0:
        raise ValueError("timeout must not be negative")
    return math.ceil(timeout * 1000)


def _buffer(data):
    """(address, length, object to keep alive during the call) of a bytes-like object, without a copy for bytes
    and writable buffers (bytearray, memoryviews of writable memory, Message.payload)."""
    if isinstance(data, bytes):
        _check_payload_size(len(data))
        return (ctypes.cast(data, ctypes.c_void_p).value if data else None), len(data), data
    view = memoryview(data)
    if view.nbytes == 0:
        return None, 0, None
    _check_payload_size(view.nbytes)
    if view.readonly or not view.c_contiguous:
        copy = view.tobytes()
        return ctypes.cast(copy, ctypes.c_void_p).value, len(copy), copy
    block = (ctypes.c_char * view.nbytes).from_buffer(view.cast("B") if view.format != "B" else view)
    return ctypes.addressof(block), view.nbytes, block


def _check_payload_size(size):
    # A longer payload would reach the length field cut to its low 32 bits: a different message.
    if size > MAX_PAYLOAD:
        raise ValueError("a payload holds at most %d bytes, not %d" % (MAX_PAYLOAD, size))
