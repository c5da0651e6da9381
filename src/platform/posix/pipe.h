// Named-pipe emulation over AF_UNIX stream sockets in the abstract namespace.
//
// A pipe name maps to one socket key (the name folded to lower case). The process that serves a name holds,
// per key, one Listener shared by all its instances: the listening socket that clients connect to, and
// datagram markers that let a client learn, without joining the backlog, that the pipe exists and whether it
// is inbound only, and (peer_access.cpp) which other users it lets in. A server instance takes a connection from the listener with connect_named_pipe; a client
// handle is its connected socket. Connections are blocking sockets; pending overlapped operations use
// MSG_DONTWAIT / the non-blocking listener and make progress in waits and get_overlapped_result.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/posix/objects.h"

namespace platform::posix {

// Who a process is, as the kernel reports it for a socket's creator: effective ids and supplementary groups.
struct Identity {
  uint32_t pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;
};

struct Listener {
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool serving() const { return fd >= 0; }  // false in a child made by fork(): its copy binds nothing
  std::string key;
  int fd = -1;              // listening socket, non-blocking
  int exists_marker = -1;   // datagram socket bound while the name is served here
  int inbound_marker = -1;  // bound too when the pipe is inbound only
  int peers_marker = -1;    // bound too when other users may connect (PeerPolicy kGroup or kAll)
  int carrier_marker = -1;  // bound while the name is served here: its instances take a relay's carrier
  PeerPolicy peers = PeerPolicy::kUser;  // who may connect, fixed when the listener opens
  Identity owner;                        // this process when the listener opened
  uint32_t access = 0;      // kPipeAccess* of every instance
  uint32_t max_instances = 0;
  uint32_t instances = 0;   // guarded by the listener registry's lock
};

// The connect or read in flight on a pipe handle (at most one).
struct PendingOp {
  enum class Kind { kNone, kAccept, kRead };
  Kind kind = Kind::kNone;
  Overlapped* ov = nullptr;
  std::shared_ptr<EventObject> event;
  void* buffer = nullptr;
  uint32_t size = 0;
  ReadSpill spill;
};

struct PipeObject : Object {
  // kListening: takes a client with the next connect; kConnected; kClientGone: the client left before the
  // connect; kDisconnected: after disconnect_named_pipe; kClosed: the handle was closed.
  enum class State { kListening, kConnected, kClientGone, kDisconnected, kClosed };
  PipeObject() : Object(Kind::kPipe), process(::getpid()) {}
  ~PipeObject() override;

  Mutex mutex;
  pid_t process;                       // the process that made it; a child made by fork() only has copies
  bool server = false;
  bool overlapped = false;
  bool can_read = false;
  bool can_write = false;
  bool remote = false;                 // a remote node's carrier: its peer credentials are not the sender's
  std::shared_ptr<Listener> listener;  // server instances, until closed
  State state = State::kListening;
  int conn = -1;                       // the connected socket, or the read end of a carrier's pipes
  int conn_out = -1;                   // the write end of a carrier's pipes; -1: writes go to conn
  int carrier_link = -1;               // while conn is a carrier's: the relay's socket, held for its life
  bool carrier_expected = false;       // accepted from a relay: its carrier comes before any other byte
  uint32_t send_timeout_ms = kInfinite;  // conn's SO_SNDTIMEO as last set (a new socket waits without end)
  bool send_buffer_raised = false;     // conn has carried a large write, and its SO_SNDBUF was raised for it
  int users = 0;                       // blocking calls using conn without the mutex
  std::vector<int> retired;            // descriptors to close once users is 0
  PendingOp op;
};

inline std::shared_ptr<PipeObject> find_pipe(Handle h) {
  return find_as<PipeObject>(h, Object::Kind::kPipe);
}

// ---- names (pipe_names.cpp) ----

// "\\NODE\Pipe\NAME" → the socket key of NAME. 0, or 53 when NODE is another machine, 161 when it is not a
// pipe path, 123 when NAME is empty. local_only: NODE must be "." (servers).
uint32_t pipe_key(const char* path, bool local_only, std::string* key);

// "\\NODE\Pipe\NAME" → NODE and NAME as written (NAME may be empty); 0, or 161 when it is not a pipe path.
uint32_t split_pipe_path(const char* path, std::string* node, std::string* name);

enum class AddressRole { kListener, kExists, kInbound, kGroupPeers, kAllPeers, kTakesCarrier };
struct SocketAddress {
  sockaddr_un addr;
  socklen_t length;
};
SocketAddress pipe_address(AddressRole role, const std::string& key);

// Whether a datagram marker is bound at the address (probed by connecting a datagram socket; joins no backlog).
bool marker_bound(const SocketAddress& address);

// A datagram socket bound at the address, or -1 with errno.
int bind_marker(const SocketAddress& address);

// ---- pending operations (pipe_io.cpp); the pipe's mutex is held ----

// Starts waiting: the op is recorded, ov marked pending, the event told which pipe completes it.
void begin_pending(const std::shared_ptr<PipeObject>& pipe, PendingOp op);

// Ends the pending op with a result: ov filled in, event set.
void complete_pending(PipeObject& pipe, uint32_t error, uint32_t bytes);

// One non-blocking attempt to finish the pending op.
void progress_pending(PipeObject& pipe);

// The descriptor whose readiness lets the pending op of `event` progress, or -1.
int pending_fd(PipeObject& pipe, const EventObject* event);

// Shuts the connection down and closes it (later, if a blocking call still uses it).
void retire_connection(PipeObject& pipe);

// Ends the pipe for good: pending op 995, connection retired, server instance given back.
void close_pipe(PipeObject& pipe);

// ---- client side (pipe_client.cpp, remote_pipe.cpp) ----

// A client handle owning `fd`, a connected blocking stream socket (closed on failure).
Handle insert_client(int fd, uint32_t access, uint32_t flags);

// create_file; as_relay: a local pipe opened by a relay that hands its carrier over (from carrier_client_address).
Handle open_pipe(const char* path, uint32_t access, uint32_t flags, bool as_relay);

// create_file and wait_named_pipe for a node that is another machine (path already checked as a pipe path).
Handle open_remote_pipe(const char* path, uint32_t access, uint32_t flags);
bool wait_remote_pipe(const char* path, uint32_t timeout_ms);

// The bridge's first reply on a remote node's carrier: these four bytes, then the Windows code of its local
// open as 4 little-endian bytes (0: the relay of raw bytes follows; otherwise the bridge ends).
constexpr char kBridgeHello[4] = {'c', 'i', 'p', 'b'};
constexpr size_t kBridgeReplySize = 8;

// ---- a remote node's carrier handed to its server (carrier_pipes.cpp) ----
//
// `cipc bridge` runs on pipes that the remote shell gives it (sshd's). Where the server takes them, the bridge
// connects from an address that names it a relay, sends them as its first and only bytes (kCarrierByte with
// both descriptors) and sleeps until the server lets go: the server then reads and writes sshd's pipes
// itself, and no relay process wakes for each message. Servers that do not bind kTakesCarrier get the relay.

constexpr char kCarrierByte = 'C';

// Whether in_fd is the read end of a pipe and out_fd the write end of one.
bool carrier_ends(int in_fd, int out_fd);

// The address a relay's socket binds before it connects (unique per call).
SocketAddress carrier_client_address();

// Whether the accepted connection comes from an address made by carrier_client_address.
bool from_carrier_client(int fd);

// Bridge side: sends the carrier (read end, write end) over the just-connected socket; false with errno.
bool hand_over_carrier(int conn, int in_fd, int out_fd);

// Server side, the pipe's mutex held: takes the carrier of a connection marked carrier_expected if it has
// come. 1 taken (conn is now its read end), 0 not there yet, -1 failed (last error set; the relay misbehaved).
int take_carrier(PipeObject& pipe);

// One receive that does not wait, the pipe's mutex held: from the carrier's read end or the socket (a
// carrier that is expected is taken first), into buffer and then the spill. As recv: bytes, 0 at the end, -1
// with errno (EAGAIN: none yet).
ssize_t receive_now(PipeObject& pipe, void* buffer, size_t size, ReadSpill spill);

// writev to a carrier's write end; a reader that has gone gives EPIPE, never SIGPIPE.
ssize_t write_carrier(int fd, const iovec* iov, size_t count);

// ---- server side (pipe_server.cpp) ----

// Gives a server instance's slot back to its listener; the last one stops serving the name.
void release_instance(PipeObject& pipe);

// The Overlapped's pending-status marker in `internal`.
constexpr uintptr_t kOverlappedPending = kErrorIoPending;

}  // namespace platform::posix
