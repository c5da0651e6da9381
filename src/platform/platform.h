// The platform layer: the few Win32 pipe, event, wait and message-queue operations the library stands on,
// in Win32 shape so that the transport reads like Windows code. win32/ calls the real API; posix/ emulates it
// over abstract-namespace AF_UNIX sockets, eventfds and poll.
//
// Rules every backend keeps:
// - Error codes are Windows system error codes on both backends (2, 5, 6, 109, 231, 232, 258, 535, 997, ...),
//   read with get_last_error() after a call reported failure. The last error is thread-local.
// - Functions returning bool report success as true; on false the reason is in get_last_error().
// - Functions returning a Handle return kInvalidHandle on failure (never null); is_valid() accepts neither.
// - Events are manual-reset. Starting an overlapped connect or read resets the Overlapped's event; the
//   operation's completion sets it.
// - On posix a handle is a slot of a process-wide table with a generation: a closed (stale) handle gives 6.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace platform {

// ---- Types ---------------------------------------------------------------------------------------------------

// An opaque, pointer-sized handle: a HANDLE on Windows, a table slot on posix.
using Handle = void*;

// The invalid handle (INVALID_HANDLE_VALUE). Creation functions return it on failure.
inline const Handle kInvalidHandle = reinterpret_cast<Handle>(~static_cast<uintptr_t>(0));

// True for a handle that is neither null nor kInvalidHandle (says nothing about whether it is still open).
inline bool is_valid(Handle h) { return h != nullptr && h != kInvalidHandle; }

// The overlapped-I/O block of one connect or read. Laid out like Win32's OVERLAPPED (the win32 backend passes
// it on as one). Zero it, set `event` to a manual-reset event, and keep it at the same address until the
// operation has completed or been cancelled. The backend owns every field but `event`.
struct Overlapped {
  uintptr_t internal = 0;       // backend state; the operation's status
  uintptr_t internal_high = 0;  // backend state; the bytes transferred
  uint32_t offset = 0;          // unused for pipes; keep 0
  uint32_t offset_high = 0;     // unused for pipes; keep 0
  Handle event = nullptr;       // set when the operation completes
};

// One message of a thread's queue. Laid out like Win32's MSG (the win32 backend passes it on as one).
struct Message {
  void* hwnd = nullptr;    // target window; always null for thread messages and on posix
  uint32_t message = 0;    // message number (WM_USER + n, ...)
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
  uint32_t time = 0;       // tick (milliseconds) when it was posted
  int32_t pt_x = 0;        // cursor position when posted; 0 on posix
  int32_t pt_y = 0;
};

// ---- Constants (the Windows values) ---------------------------------------------------------------------------

// Windows system error codes the layer and its callers test.
constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kErrorBadNetPath = 53;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorBrokenPipe = 109;
constexpr uint32_t kErrorSemTimeout = 121;
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorBadPathname = 161;
constexpr uint32_t kErrorPipeBusy = 231;
constexpr uint32_t kErrorNoData = 232;
constexpr uint32_t kErrorPipeNotConnected = 233;
constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kErrorWaitTimeout = 258;
constexpr uint32_t kErrorPipeConnected = 535;
constexpr uint32_t kErrorOperationAborted = 995;
constexpr uint32_t kErrorIoIncomplete = 996;
constexpr uint32_t kErrorIoPending = 997;
constexpr uint32_t kErrorNotFound = 1168;
constexpr uint32_t kErrorInvalidThreadId = 1444;
constexpr uint32_t kErrorNotEnoughQuota = 1816;

// create_named_pipe open modes (combine one access with kFileFlagOverlapped).
constexpr uint32_t kPipeAccessInbound = 0x00000001;
constexpr uint32_t kPipeAccessOutbound = 0x00000002;
constexpr uint32_t kPipeAccessDuplex = 0x00000003;
constexpr uint32_t kFileFlagOverlapped = 0x40000000;
// create_named_pipe pipe mode: byte stream, byte reads, blocking.
constexpr uint32_t kPipeTypeByteWait = 0;
constexpr uint32_t kPipeUnlimitedInstances = 255;

// create_file access rights.
constexpr uint32_t kGenericRead = 0x80000000;
constexpr uint32_t kGenericWrite = 0x40000000;

// Waits.
constexpr uint32_t kInfinite = 0xFFFFFFFF;
constexpr uint32_t kMaxWaitObjects = 63;   // handles besides the message queue
constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kWaitFailed = 0xFFFFFFFF;
constexpr uint32_t kQsAllInput = 0x04FF;   // every kind of queue input (not mingw's QS_ALLINPUT)
constexpr uint32_t kNmpWaitUseDefaultWait = 0;
constexpr uint32_t kNmpWaitForever = 0xFFFFFFFF;

// ---- Named pipes ----------------------------------------------------------------------------------------------

// Security attached to every pipe instance the library creates; opaque.
struct PipeSecurity;

// The process-wide pipe security (built once, never freed): every caller, local or remote, may connect, read and
// write; only the owner, SYSTEM and administrators may change the security; not inheritable. Null with the last
// error set when it cannot be built. On posix it is a marker with no effect (abstract sockets carry no rights).
const PipeSecurity* pipe_security();

// CreateNamedPipeA: one more server instance of `name` ("\\.\Pipe\NAME"; the NAME part is case-insensitive).
// open_mode: kPipeAccess* | kFileFlagOverlapped; pipe_mode: kPipeTypeByteWait. max_instances 1..255 (255 =
// unlimited). Buffer sizes and the default time-out are advisory. security may be null (default security).
// Fails with 231 when the name's instance limit is reached or (posix) another process already serves the name;
// 5 when the access mode differs from the name's existing instances, or (posix) when a process of a user the
// peer policy does not allow holds the name (reported at kError with its pid and uid); 87 for a bad argument.
Handle create_named_pipe(const char* name, uint32_t open_mode, uint32_t pipe_mode, uint32_t max_instances,
                         uint32_t out_buffer_size, uint32_t in_buffer_size, uint32_t default_timeout_ms,
                         const PipeSecurity* security);

// ConnectNamedPipe: waits for a client on a server instance. With an Overlapped (overlapped instance) it
// returns false with 997 while no client has come (the event is set when one arrives), false with 535 when a
// client connected first (the event is NOT set), false with 232 when a client came and went. Without an
// Overlapped it blocks until a client arrives (true), or until another thread closes the instance (995; posix).
// Posix: a client of a user the peer policy does not allow is turned away (its connection closed, reported once
// per process at kWarning with its pid and uid) and the instance waits on for the next one.
bool connect_named_pipe(Handle pipe, Overlapped* ov);

// DisconnectNamedPipe: ends the instance's connection (the client's next operation fails: 233 on Windows;
// 109 on read or 232 on write on posix) and ends a pending read on it with 233; the instance takes its next
// client with connect_named_pipe. False with 536 on an instance that is still waiting for its client.
bool disconnect_named_pipe(Handle pipe);

// Whether the other end of a client's pipe connection has gone (the server closed or disconnected it, or its
// process ended), told without blocking and without taking a byte: true only when the next write would fail.
// False while it is up or when that cannot be told (Windows: a handle without read access).
bool pipe_peer_gone(Handle pipe);

// CreateFileA on a pipe path ("\\NODE\Pipe\NAME", shared read/write, OPEN_EXISTING): a client end. Windows: the server
// may identify this process's user but not impersonate it (SECURITY_IDENTIFICATION). access: kGenericWrite, or
// kGenericRead | kGenericWrite; flags: 0 (synchronous I/O) or kFileFlagOverlapped (reads may then return 997 and
// complete through the Overlapped's event). Errors: 2 no such pipe (at once); 231 all instances busy (posix: only when
// the listen backlog is full; a busy client otherwise queues); 5 read-write open of an inbound-only pipe; 53 NODE is
// another machine that cannot be reached (posix: through the remote shell of CIPC_REMOTE_SHELL and `cipc bridge` there;
// 2, 5 and 231 then come from that host); 161 not a pipe path in the form the system opens as written ('/' separates as
// '\' does): a node of more than one segment or with a wildcard, an empty segment or one that ends in a dot or space,
// which the system would resolve to another pipe's name or a path outside the pipes. Posix, checked right after
// connecting and before anything is written: 2 when the pipe's name is held by a process of a user the peer policy does
// not allow (as if no server were there); 5 when the server's own policy turns this process's user away.
Handle create_file(const char* path, uint32_t access, uint32_t flags);

// WaitNamedPipeA: true when an instance of the pipe path is free within timeout_ms (kNmpWaitUseDefaultWait =
// the pipe's default, kNmpWaitForever). False with 2 at once when the pipe does not exist, 121 after the
// time-out when every instance stays busy; 161 at once for what create_file does not take as a pipe path.
// Posix: true at once whenever the pipe exists, because a busy client queues in the listen backlog and is
// accepted when an instance is free; busy only while that backlog is full (create_file gives 231 then), and the
// default wait is 50 ms; 2 also when a process of a user the peer policy does not allow holds the pipe's name;
// true at once for another machine's pipe (only the open asks that host, whose bridge waits for a busy
// instance).
bool wait_named_pipe(const char* path, uint32_t timeout_ms);

// The far end of a posix remote node (`cipc bridge`): opens the local pipe "\\.\Pipe\<name>" as a client
// (read-write, or write only), waiting a while for a busy one; writes the result as the first reply the opening
// host waits for on out_fd; then hands in_fd/out_fd to the server where they are pipes and it takes them
// (returning when it lets go), else relays raw bytes between the pipe and them until either side ends.
// Returns the open's error code, 0 at the end. Windows: 50 (it reaches other machines' pipes itself).
uint32_t bridge_pipe(const char* name, bool read_write, int in_fd, int out_fd);

// Who is on the other end of a connected pipe handle (a server instance: its client; a client end: the server):
// process and user id, each 0 where unknown. Windows: GetNamedPipeClientProcessId (server end) or
// GetNamedPipeServerProcessId (client end), no user id. Posix: SO_PEERCRED; 0 for a remote node's carrier, and a
// server sees the bridge process on this host for a client that comes through `cipc bridge`.
void pipe_peer_identity(Handle pipe, uint32_t* process_id, uint32_t* user_id);

// ReadFile: reads up to `size` bytes. With an Overlapped on an overlapped handle: true when data was there at
// once (bytes in *read, event set), else false with 997 (event set on completion; get_overlapped_result gives
// the count). On a synchronous handle it blocks; an Overlapped given there is filled in and its event set.
// Errors: 109 the peer closed (after the buffered bytes were read), 233 not connected, 5 no read access.
//
// A spill is room the read may fill past `size` in the same call: a reader that asks for exactly the rest of a
// message learns from a read that ends short that the pipe is empty, and gets the start of what follows
// without a second call. The count covers both; the spill takes bytes only once buffer is full, and at most
// read_spill_limit() of them.
struct ReadSpill {
  void* data = nullptr;
  uint32_t size = 0;
};
bool read_file(Handle h, void* buffer, uint32_t size, uint32_t* read, Overlapped* ov, ReadSpill spill = {});

// read_file on an overlapped handle for a reader that knows nothing is there yet (its last read took less than
// it asked for): it always completes through ov, so it returns false with 997 once started, and the bytes come
// from get_overlapped_result after ov's event is set. Posix records the read without trying it first, so
// the next wait is the only system call until bytes arrive. Errors as read_file.
bool read_file_later(Handle h, void* buffer, uint32_t size, Overlapped* ov, ReadSpill spill = {});

// How many bytes of a spill a read can fill: posix reads buffer and spill in one call (no limit); Windows has no
// such read of a pipe (0: the spill stays empty).
uint32_t read_spill_limit();

// WriteFile, blocking, on a synchronous or overlapped handle (an internal Overlapped is waited for on Windows).
// *written may be below size only when the call fails part-way. Errors: 232 (or 109) the peer has gone,
// 233 not connected, 5 no write access, 258 when the peer took nothing for timeout_ms (the write is
// cancelled; some bytes may have gone out). The time-out needs an overlapped handle on Windows (a synchronous
// one blocks in the system call). Never raises a signal.
bool write_file(Handle h, const void* buffer, uint32_t size, uint32_t* written, uint32_t timeout_ms = kInfinite);

// One piece of a gathered write.
struct WritePiece {
  const void* data;
  uint32_t size;
};

// write_file of the pieces one after the other, as one stream of bytes in as few system calls as the system
// allows: posix sendmsg over all of them; Windows one WriteFile from a copy while they add up to at most
// kGatherCopyLimit bytes (a 64 KiB payload with its header), else one WriteFile per piece of at most
// kWritePieceLimit bytes. Errors and time-out as write_file; *written counts every byte that went out.
constexpr uint32_t kGatherCopyLimit = 65536 + 4096;
constexpr uint32_t kWritePieceLimit = 32768;
bool write_file_gather(Handle h, const WritePiece* pieces, uint32_t count, uint32_t* written,
                       uint32_t timeout_ms = kInfinite);

// GetOverlappedResult without waiting: the outcome of the connect or read started with ov on h. True with the
// byte count when it completed successfully; false with its error when it failed (995 when cancelled); false
// with 996 while it is still pending. Posix: tries once to make progress on a pending operation first.
bool get_overlapped_result(Handle h, Overlapped* ov, uint32_t* bytes);

// CancelIoEx + wait: cancels the pending connect or read started with ov on h and returns only when it has
// ended, so its buffer and Overlapped may be freed (ov null: every pending one of h, not waited for on Windows). The operation then reports
// 995 (or its real result if it completed first). False with 1168 when nothing was pending.
bool cancel_io(Handle h, Overlapped* ov);

// ---- Who may use the pipes --------------------------------------------------------------------------------------

// Which local users this process's pipes deal with, both ways: a server accepts a client, and a client talks to a
// server, only when the policy allows the peer's user. The same user and root are always allowed. The values are
// those of the public CIPC_PIPE_ACCESS_* constants.
enum class PeerPolicy : uint32_t {
  kFromEnvironment = 0,  // not chosen by the host: CIPC_PIPE_ACCESS decides ("user", "group", "all"; else user)
  kUser = 1,             // the same user only
  kGroup = 2,            // also users sharing a primary or supplementary group with this process
  kAll = 3,              // every local user
};

// The host's choice; kFromEnvironment hands the choice back to CIPC_PIPE_ACCESS. Returns the policy in force
// before the call; other values change nothing. Posix: a pipe name keeps the policy it was first served with
// while this process serves it. Windows: accepted and stored, but the pipe security decides (pipe_security).
PeerPolicy set_peer_policy(PeerPolicy policy);

// The policy in force: the host's choice, else CIPC_PIPE_ACCESS, else kUser. Never kFromEnvironment.
PeerPolicy peer_policy();

// Whether CIPC_PIPE_ACCESS is set to something other than user, group or all (which then counts as user).
// *value receives the text.
bool peer_policy_setting_unknown(std::string* value);

// ---- Reports ---------------------------------------------------------------------------------------------------

// The layer sits below the trace, so what a host must hear about (a refused peer, a pipe name held by an
// untrusted user) goes to a function the library installs; without one it is dropped. Called from server paths
// only (never from create_file or wait_named_pipe, which the trace's own pipe client uses).
enum class ReportLevel { kError, kWarning };
using ReportFunction = void (*)(ReportLevel level, const char* function, const char* text);

// Installs the report function (null: none). Returns the one before.
ReportFunction set_report_function(ReportFunction function);

// Hands a report to the installed function.
void report(ReportLevel level, const char* function, const std::string& text);

// ---- Events and waits -----------------------------------------------------------------------------------------

// CreateEventA: an unnamed manual-reset event, signalled at once when initially_signalled.
Handle create_event(bool initially_signalled);

// SetEvent: signals the event; every wait on it returns until it is reset. Safe from any thread.
bool set_event(Handle event);

// ResetEvent: makes the event unsignalled.
bool reset_event(Handle event);

// A waitable object that is signalled while the file descriptor is readable (posix only; the descriptor stays
// the caller's and must outlive the object). Windows: fails with 50.
Handle create_fd_waitable(int fd);

// MsgWaitForMultipleObjects (wait for any one): returns the lowest position i (kWaitObject0 + i) whose object is
// signalled; count when wake_mask is not 0 and the calling thread's queue holds a message (a signalled handle
// wins over queued input); kWaitTimeout after timeout_ms (0 returns at once, kInfinite waits without end);
// kWaitFailed with the last error (87 for more than 63 handles, 6 for a stale handle). wake_mask: kQsAllInput,
// or 0 for handles only. Posix: queue input is "the queue is not empty", and pending pipe operations whose
// events are waited on make progress inside the wait (one started by another thread while the wait already
// sleeps progresses from the next wait or get_overlapped_result on). Does not busy-loop.
uint32_t msg_wait_for_multiple_objects(uint32_t count, const Handle* handles, uint32_t timeout_ms,
                                       uint32_t wake_mask);

// WaitForSingleObject on an event or fd waitable: kWaitObject0, kWaitTimeout or kWaitFailed.
uint32_t wait_for_single_object(Handle h, uint32_t timeout_ms);

// Tells the calling thread's later waits whether their peers keep writing while the thread is busy (it finds
// bursts of messages waiting). Posix: a wait over a few objects then registers their descriptors for itself
// alone, instead of keeping them in the thread's epoll set, where every write of a busy peer would pay for
// the set's wake-up also while the thread does not wait. Windows: nothing to do.
void expect_busy_peers(bool busy);

// ---- Thread message queue -------------------------------------------------------------------------------------

// PeekMessageA(msg, no window, no range, remove ? PM_REMOVE : PM_NOREMOVE): true with the oldest message of
// the calling thread's queue, false when it is empty. The first call creates the thread's queue.
bool peek_message(Message* msg, bool remove);

// TranslateMessage: key messages to character messages. Nothing to do on posix.
void translate_message(const Message* msg);

// DispatchMessageA: hands a window message to its window procedure. Nothing to do on posix (no windows).
void dispatch_message(const Message* msg);

// PostThreadMessageA: appends a message to the queue of thread_id (a current_thread_id() value). False with
// 1444 when that thread has no queue yet (it gets one with its first peek_message or queue wait), with 1816
// when its queue is full (10000 messages on posix, Windows' default quota).
bool post_thread_message(uint32_t thread_id, uint32_t message, uintptr_t wparam, intptr_t lparam);

// ---- Handles, errors, threads ---------------------------------------------------------------------------------

// CloseHandle on any handle of this layer. A pending operation on a closed pipe ends with 995.
bool close_handle(Handle h);

// GetLastError of the calling thread.
uint32_t get_last_error();

// SetLastError of the calling thread.
void set_last_error(uint32_t code);

// Sleep.
void sleep_ms(uint32_t ms);

// SwitchToThread: lets another thread that is ready to run on this CPU have it now; returns at once when none is.
void switch_to_thread();

// pthread_atfork: prepare runs in the thread that calls fork() before it, parent and child after it in the two
// processes (any may be null). Nothing on Windows, which has no fork.
void at_fork(void (*prepare)(), void (*parent)(), void (*child)());

// Holds off the cancellation of the calling thread (pthread_cancel) while it lives, restoring the previous
// state after. Diagnostic output is no cancellation point: a cancel that would act inside a write of it
// unwinds through code that swallows every exception, which ends the process. The cancel acts at the
// thread's next cancellation point instead. Nothing on Windows, which has no cancellation.
class NoCancellation {
 public:
  NoCancellation();
  ~NoCancellation();
  NoCancellation(const NoCancellation&) = delete;
  NoCancellation& operator=(const NoCancellation&) = delete;

 private:
  int previous_ = 0;
};

// A recursive lock (critical section). Also BasicLockable, for std::lock_guard.
class RecursiveLock {
 public:
  void enter() { m_.lock(); }
  bool try_enter() { return m_.try_lock(); }
  void leave() { m_.unlock(); }
  void lock() { enter(); }
  void unlock() { leave(); }

 private:
  std::recursive_mutex m_;
};

// ---- System identity and time ---------------------------------------------------------------------------------

// GetComputerNameA: this machine's name (posix: the host name up to its first dot, upper case, at most 15
// characters). Empty when it cannot be read.
std::string computer_name();

// Whether this platform can host named-pipe servers (endpoint creation refuses the server modes otherwise).
// *version receives the value the decision rests on (GetVersion() on Windows, where a set top bit means no).
bool pipe_servers_supported(uint32_t* version);

// _getpid.
uint32_t current_process_id();

// GetCurrentThreadId (posix: the kernel thread id); the id post_thread_message takes.
uint32_t current_thread_id();

// Now as milliseconds since 1601-01-01 00:00, counted in local time (a local FILETIME / 10000).
uint64_t local_time_ms_since_1601();

// _time64(nullptr): seconds since 1970-01-01 UTC.
int64_t time_seconds();

// _ctime64 without its line feed: the local time of seconds_since_1970 as 24 characters,
// "Wed Jan 02 02:03:55 1980". Empty for a time that cannot be converted.
std::string ctime_text(int64_t seconds_since_1970);

// A monotonic clock in milliseconds (GetTickCount64).
uint64_t tick_ms();

// GetCommandLineA: the program path, then the arguments, joined by spaces (posix: rebuilt from the
// process's arguments, unquoted).
std::string command_line();

// GetEnvironmentVariableA: true with the value when the variable is set (also when it is empty).
bool get_env(const char* name, std::string* value);

// SetEnvironmentVariableA: sets the variable, or removes it when value is null.
bool set_env(const char* name, const char* value);

}  // namespace platform
