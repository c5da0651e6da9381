// Client ends: CreateFile on a pipe path and WaitNamedPipe. A client connects to the name's listening socket;
// when every server instance is busy it waits in the listen backlog and is accepted once an instance is free
// (Windows would answer 231), so WaitNamedPipe only needs to know that the pipe exists and that its backlog is not
// full. Both check the server's user against the peer policy (peer_access.cpp).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix/peer_access.h"
#include "platform/posix/pipe.h"

namespace platform {

using namespace posix;

Handle create_file(const char* path, uint32_t access, uint32_t flags) {
  return posix::open_pipe(path, access, flags, false);
}

Handle posix::open_pipe(const char* path, uint32_t access, uint32_t flags, bool as_relay) {
  const uint32_t rw = kGenericRead | kGenericWrite;
  if (access == 0 || (access & ~rw) || (flags & ~kFileFlagOverlapped)) {
    set_last_error(kErrorInvalidParameter);
    return kInvalidHandle;
  }
  std::string key;
  if (const uint32_t err = pipe_key(path, false, &key)) {
    if (err == kErrorBadNetPath) return open_remote_pipe(path, access, flags);
    set_last_error(err);
    return kInvalidHandle;
  }
  // An inbound-only pipe refuses clients that want to read, as Windows does.
  if ((access & kGenericRead) && inbound_only(key)) {
    set_last_error(kErrorAccessDenied);
    return kInvalidHandle;
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fail_errno();
    return kInvalidHandle;
  }
  if (as_relay) {
    const SocketAddress own = carrier_client_address();
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&own.addr), own.length) != 0) {
      fail_errno();
      ::close(fd);
      return kInvalidHandle;
    }
  }
  const SocketAddress a = pipe_address(AddressRole::kListener, key);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.length) != 0) {
    // No listener: no such pipe. A full backlog (EAGAIN): every instance busy.
    const uint32_t err = errno == EAGAIN ? kErrorPipeBusy : map_errno(errno);
    ::close(fd);
    set_last_error(err);
    return kInvalidHandle;
  }
  if (const uint32_t err = check_server(fd, key)) {
    ::close(fd);
    set_last_error(err);
    return kInvalidHandle;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // blocking writes and synchronous reads
  return insert_client(fd, access, flags);
}

Handle posix::insert_client(int fd, uint32_t access, uint32_t flags) {
  auto pipe = std::make_shared<PipeObject>();
  pipe->conn = fd;
  pipe->state = PipeObject::State::kConnected;
  pipe->overlapped = (flags & kFileFlagOverlapped) != 0;
  pipe->can_read = (access & kGenericRead) != 0;
  pipe->can_write = (access & kGenericWrite) != 0;
  const Handle h = insert_object(pipe);
  if (h == kInvalidHandle) close_pipe(*pipe);
  return h;
}

bool wait_named_pipe(const char* path, uint32_t timeout_ms) {
  constexpr uint32_t kDefaultWaitMs = 50;  // the server's default time-out is not known here
  constexpr uint32_t kRecheckMs = 10;
  std::string key;
  if (const uint32_t err = pipe_key(path, false, &key))
    return err == kErrorBadNetPath ? wait_remote_pipe(path, timeout_ms) : fail(err);
  if (!marker_bound(pipe_address(AddressRole::kExists, key))) return fail(kErrorFileNotFound);
  // Busy only while the backlog is full: every open fails with 231 then, and an open-wait loop must not spin.
  const SocketAddress address = pipe_address(AddressRole::kListener, key);
  if (timeout_ms == kNmpWaitUseDefaultWait) timeout_ms = kDefaultWaitMs;
  const uint64_t start = tick_ms();
  for (BoundSocket listener; find_bound_socket(address, SOCK_STREAM, &listener);) {
    if (held_by_stranger(listener)) return fail(kErrorFileNotFound);  // as if the server were not there
    if (!listener.listening || listener.pending <= listener.backlog) break;  // the kernel refuses past the limit
    const uint64_t waited = tick_ms() - start;
    if (timeout_ms != kNmpWaitForever && waited >= timeout_ms) return fail(kErrorSemTimeout);
    sleep_ms(timeout_ms == kNmpWaitForever ? kRecheckMs
                                           : static_cast<uint32_t>(std::min<uint64_t>(kRecheckMs, timeout_ms - waited)));
  }
  return true;
}

}  // namespace platform
