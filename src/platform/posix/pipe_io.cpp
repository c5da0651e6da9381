// Reads, writes and the life of pending operations on pipe handles.
//
// A pending connect or read is recorded on its pipe (PipeObject::op) and named on its event
// (EventObject::pending). Waits on the event poll the op's descriptor and call progress_pending when it is
// ready; get_overlapped_result tries once too. Completion fills the caller's Overlapped and sets the event.
// Blocking calls (synchronous reads, every write) run without the pipe's mutex and pin the connection with
// `users`, so closing from another thread shuts it down at once and closes it when they return.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/posix/peer_access.h"
#include "platform/posix/pipe.h"
#include "platform/posix/wait_set.h"

namespace platform {
namespace posix {
namespace {

constexpr uint32_t kErrorPipeListening = 536;

// Error for I/O on a pipe that has no connection in its current state.
uint32_t not_connected_error(const PipeObject& pipe) {
  switch (pipe.state) {
    case PipeObject::State::kListening: return kErrorPipeListening;
    case PipeObject::State::kClientGone: return kErrorBrokenPipe;
    case PipeObject::State::kDisconnected: return kErrorPipeNotConnected;
    case PipeObject::State::kClosed: return kErrorInvalidHandle;
    case PipeObject::State::kConnected: break;
  }
  return kErrorPipeNotConnected;
}

// A receive's errno as Windows reports a failed read.
uint32_t read_error(int err) { return err == ECONNRESET || err == EPIPE ? kErrorBrokenPipe : map_errno(err); }

// A send's errno as Windows reports a failed write: the reader has gone.
uint32_t write_error(int err) { return err == ECONNRESET || err == EPIPE ? kErrorNoData : map_errno(err); }

// Pins the connection for a blocking call made without the mutex; returns the descriptor to read, or with
// `out` the one to write (a carrier's write end).
int pin(PipeObject& pipe, bool out = false) {
  ++pipe.users;
  return out && pipe.conn_out >= 0 ? pipe.conn_out : pipe.conn;
}

void unpin(PipeObject& pipe) {
  if (--pipe.users > 0) return;
  for (int fd : pipe.retired) close_waitable(fd);
  pipe.retired.clear();
}

// Where a gathered write stands in its pieces; empty pieces are skipped.
class GatherCursor {
 public:
  GatherCursor(const WritePiece* pieces, uint32_t count) : piece_(pieces), end_(pieces + count) { skip_empty(); }
  bool finished() const { return piece_ == end_; }
  // Describes up to max of the bytes still to go; returns how many entries it used.
  size_t fill(iovec* iov, size_t max) const {
    size_t used = 0;
    size_t offset = offset_;
    for (const WritePiece* p = piece_; p != end_ && used < max; ++p, offset = 0) {
      if (p->size == offset) continue;
      iov[used].iov_base = const_cast<char*>(static_cast<const char*>(p->data) + offset);
      iov[used].iov_len = p->size - offset;
      ++used;
    }
    return used;
  }
  void advance(size_t bytes) {
    while (bytes > 0 && piece_ != end_) {
      const size_t left = piece_->size - offset_;
      if (bytes < left) {
        offset_ += bytes;
        return;
      }
      bytes -= left;
      ++piece_;
      offset_ = 0;
    }
    skip_empty();
  }

 private:
  void skip_empty() {
    while (piece_ != end_ && piece_->size == offset_) ++piece_, offset_ = 0;
  }
  const WritePiece* piece_;
  const WritePiece* end_;
  size_t offset_ = 0;
};

constexpr size_t kMaxIovecs = 64;

// Up to this many bytes in several pieces are copied together and sent with send(): the kernel's import of a
// message header and its iovecs costs more than the copy (measured: about a quarter of a microsecond per call).
constexpr size_t kJoinLimit = 4096;

// The bytes of count pieces.
size_t offered(const iovec* iov, size_t count) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += iov[i].iov_len;
  return total;
}

// A connection that carries writes of kLargeWrite bytes or more gets a send buffer of kLargeWriteSendBuffer
// (the kernel doubles it, within net.core.wmem_max): the default holds about 200 KiB, so a writer and reader
// that share a CPU would hand it over several times per megabyte, each hand-over a wake-up and a switch; with
// room for several such messages it is about once per message. Connections of small messages keep the
// default: a megabyte of them in the pipe leaves the reader's caches cold.
constexpr size_t kLargeWrite = 32 * 1024;
constexpr int kLargeWriteSendBuffer = 512 * 1024;

// Never lowers it: where net.core.wmem_max is small, the kernel's cut could leave less than the default.
void raise_send_buffer(int fd) {
  int before = 0;
  socklen_t length = sizeof before;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &before, &length) != 0 || before >= 2 * kLargeWriteSendBuffer) return;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kLargeWriteSendBuffer, sizeof kLargeWriteSendBuffer) != 0) return;
  int after = 0;
  length = sizeof after;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &after, &length) == 0 && after < before) {
    const int kept = before / 2;  // the kernel doubles what it is given
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kept, sizeof kept);
  }
}

size_t gathered_size(const WritePiece* pieces, uint32_t count) {
  size_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += pieces[i].size;
  return total;
}

// How much earlier than the time-out a blocking send may end and still count as timed out: the clocks'
// granularity.
constexpr uint64_t kTickSlackMs = 2;

// Sets the time-out of each wait for room inside a blocking send; true when the socket took it.
bool set_send_timeout(int fd, uint32_t timeout_ms) {
  timeval wait{};
  if (timeout_ms != kInfinite) {
    wait.tv_sec = static_cast<time_t>(timeout_ms / 1000);
    wait.tv_usec = static_cast<suseconds_t>(timeout_ms % 1000) * 1000;
  }
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) == 0;
}

// The time-out of the sends that tell whether a send that ended short late had timed out (see below).
uint32_t probe_timeout(uint32_t timeout_ms) { return std::max<uint32_t>(timeout_ms / 4, 1); }

ssize_t send_pieces(int fd, const iovec* iov, size_t count, int flags) {
  if (count == 1) return ::send(fd, iov[0].iov_base, iov[0].iov_len, flags);
  const size_t total = offered(iov, count);
  if (total <= kJoinLimit) {
    char joined[kJoinLimit];  // on the stack: a library loaded late has little static TLS to spare
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
      std::memcpy(joined + at, iov[i].iov_base, iov[i].iov_len);
      at += iov[i].iov_len;
    }
    return ::send(fd, joined, total, flags);
  }
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(iov);
  message.msg_iovlen = count;
  return ::sendmsg(fd, &message, flags);
}

// Waits until `fd` is ready for `events` or `link` ends (a carrier's relay socket, which closing the pipe
// shuts down; -1: none), at most timeout_ms (-1: no bound). 1 ready, 0 time-out, -1 link ended or failed.
int wait_ready(int fd, short events, int link, int timeout_ms) {
  pollfd p[2] = {{fd, events, 0}, {link, POLLIN, 0}};  // a negative link is left out by poll
  for (;;) {
    const int ready = ::poll(p, 2, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || p[1].revents) return -1;
    return ready == 0 ? 0 : 1;
  }
}

// A synchronous read of a carrier's pipe (or of the socket its relay hands it over on), waiting without the
// mutex; as recv.
ssize_t receive_waiting(const std::shared_ptr<PipeObject>& pipe, std::unique_lock<Mutex>& lock, void* buffer,
                        uint32_t size, ReadSpill spill) {
  for (;;) {
    if (pipe->conn < 0) {
      errno = EPIPE;  // closed meanwhile
      return -1;
    }
    const ssize_t n = receive_now(*pipe, buffer, size, spill);
    if (n >= 0 || errno != EAGAIN) return n;
    const int fd = pin(*pipe);
    const int link = pipe->carrier_link;
    lock.unlock();
    const int ready = wait_ready(fd, POLLIN, link, -1);
    lock.lock();
    unpin(*pipe);
    if (ready < 0) {
      errno = EPIPE;
      return -1;
    }
  }
}

// A write that comes before the first read of a connection from a relay takes the carrier first, waiting for it
// (it is the relay's first message, sent right after it connects). False with the last error set.
bool await_carrier(const std::shared_ptr<PipeObject>& pipe, std::unique_lock<Mutex>& lock, uint32_t timeout_ms) {
  constexpr int kCarrierWaitMs = 5000;
  while (pipe->carrier_expected) {
    const int taken = take_carrier(*pipe);
    if (taken < 0) return false;
    if (taken > 0) break;
    const int fd = pin(*pipe);
    lock.unlock();
    const int bound = timeout_ms == kInfinite ? kCarrierWaitMs : static_cast<int>(std::min<uint32_t>(timeout_ms, kCarrierWaitMs));
    const int ready = wait_ready(fd, POLLIN, -1, bound);
    lock.lock();
    unpin(*pipe);
    if (ready <= 0) return fail(ready == 0 ? kErrorWaitTimeout : kErrorNoData);
    if (pipe->conn < 0) return fail(kErrorNoData);
  }
  return true;
}

void fill(Overlapped* ov, uint32_t error, uint32_t bytes) {
  ov->internal = error;
  ov->internal_high = bytes;
}

}  // namespace

PipeObject::~PipeObject() { close_pipe(*this); }

void begin_pending(const std::shared_ptr<PipeObject>& pipe, PendingOp op) {
  op.ov->internal = kOverlappedPending;
  op.ov->internal_high = 0;
  {
    std::lock_guard<Mutex> lock(op.event->mutex);
    op.event->pending = pipe;
  }
  pipe->op = std::move(op);
}

void complete_pending(PipeObject& pipe, uint32_t error, uint32_t bytes) {
  PendingOp op = std::move(pipe.op);
  pipe.op = PendingOp{};
  fill(op.ov, error, bytes);
  op.event->set();
}

void progress_pending(PipeObject& pipe) {
  switch (pipe.op.kind) {
    case PendingOp::Kind::kNone:
      return;
    case PendingOp::Kind::kAccept: {
      if (!pipe.listener) return complete_pending(pipe, kErrorOperationAborted, 0);
      const int fd = accept_trusted(*pipe.listener);
      if (fd < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (fd < 0) return complete_pending(pipe, map_errno(errno), 0);
      pipe.conn = fd;
      pipe.carrier_expected = from_carrier_client(fd);
      pipe.state = PipeObject::State::kConnected;
      return complete_pending(pipe, 0, 0);
    }
    case PendingOp::Kind::kRead: {
      const ssize_t n = receive_now(pipe, pipe.op.buffer, pipe.op.size, pipe.op.spill);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n < 0) return complete_pending(pipe, read_error(errno), 0);
      if (n == 0) return complete_pending(pipe, kErrorBrokenPipe, 0);
      return complete_pending(pipe, 0, static_cast<uint32_t>(n));
    }
  }
}

int pending_fd(PipeObject& pipe, const EventObject* event) {
  if (pipe.op.kind == PendingOp::Kind::kNone || pipe.op.event.get() != event) return -1;
  if (pipe.op.kind == PendingOp::Kind::kAccept) return pipe.listener ? pipe.listener->fd : -1;
  return pipe.conn;
}

void retire_connection(PipeObject& pipe) {
  if (pipe.conn < 0) return;
  // The peer sees the end even if a child inherited the socket; a carrier's relay link is shut down too, which
  // ends the relay and wakes this process's calls that wait on the carrier's pipes. Such a child only closes
  // its copies: a shutdown there would end its parent's connection.
  if (pipe.process == ::getpid())
    for (int fd : {pipe.conn, pipe.carrier_link})
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  for (int fd : {pipe.conn, pipe.conn_out, pipe.carrier_link}) {
    if (fd < 0) continue;
    if (pipe.users > 0)
      pipe.retired.push_back(fd);
    else
      close_waitable(fd);
  }
  pipe.conn = pipe.conn_out = pipe.carrier_link = -1;
  pipe.carrier_expected = false;
  pipe.send_timeout_ms = kInfinite;
  pipe.send_buffer_raised = false;
}

void close_pipe(PipeObject& pipe) {
  if (pipe.op.kind != PendingOp::Kind::kNone) complete_pending(pipe, kErrorOperationAborted, 0);
  retire_connection(pipe);
  pipe.state = PipeObject::State::kClosed;
  release_instance(pipe);
}

}  // namespace posix

using namespace posix;

bool read_file(Handle h, void* buffer, uint32_t size, uint32_t* read, Overlapped* ov, ReadSpill spill) {
  uint32_t ignored;
  if (!read) read = &ignored;
  *read = 0;
  std::shared_ptr<PipeObject> pipe = find_pipe(h);
  if (!pipe) return false;
  std::shared_ptr<EventObject> event;
  if (ov && !(event = find_event(ov->event))) return false;

  std::unique_lock<Mutex> lock(pipe->mutex);
  if (!pipe->can_read) return fail(kErrorAccessDenied);
  if (pipe->conn < 0) return fail(not_connected_error(*pipe));  // also while a connect is pending
  if (pipe->op.kind != PendingOp::Kind::kNone) return fail(kErrorInvalidParameter);  // one read at a time
  if (event) event->reset();
  if (size == 0) {
    if (ov) fill(ov, 0, 0), event->set();
    return true;
  }

  ssize_t n;
  if (pipe->overlapped && ov) {
    n = receive_now(*pipe, buffer, size, spill);
    if (n < 0 && errno == EAGAIN) {
      begin_pending(pipe, PendingOp{PendingOp::Kind::kRead, ov, event, buffer, size, spill});
      return fail(kErrorIoPending);
    }
  } else if (pipe->carrier_expected || pipe->carrier_link >= 0) {
    n = receive_waiting(pipe, lock, buffer, size, spill);
  } else {
    const int fd = pin(*pipe);
    lock.unlock();
    iovec pieces[2] = {{buffer, size}, {spill.data, spill.size}};
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = 2;
    do n = spill.size ? ::recvmsg(fd, &message, 0) : ::recv(fd, buffer, size, 0);
    while (n < 0 && errno == EINTR);
    const int err = errno;
    lock.lock();
    unpin(*pipe);
    errno = err;
  }
  if (n < 0) return fail(read_error(errno));
  if (n == 0) return fail(kErrorBrokenPipe);
  *read = static_cast<uint32_t>(n);
  if (ov) fill(ov, 0, *read), event->set();
  return true;
}

bool read_file_later(Handle h, void* buffer, uint32_t size, Overlapped* ov, ReadSpill spill) {
  std::shared_ptr<PipeObject> pipe = find_pipe(h);
  if (!pipe) return false;
  std::shared_ptr<EventObject> event;
  if (!ov || !(event = find_event(ov->event))) return ov ? false : fail(kErrorInvalidParameter);
  std::lock_guard<Mutex> lock(pipe->mutex);
  if (!pipe->overlapped || size == 0) return fail(kErrorInvalidParameter);
  if (!pipe->can_read) return fail(kErrorAccessDenied);
  if (pipe->conn < 0) return fail(not_connected_error(*pipe));
  if (pipe->op.kind != PendingOp::Kind::kNone) return fail(kErrorInvalidParameter);
  event->reset();
  begin_pending(pipe, PendingOp{PendingOp::Kind::kRead, ov, event, buffer, size, spill});
  return fail(kErrorIoPending);
}

uint32_t read_spill_limit() { return UINT32_MAX; }

bool write_file(Handle h, const void* buffer, uint32_t size, uint32_t* written, uint32_t timeout_ms) {
  const WritePiece piece{buffer, size};
  return write_file_gather(h, &piece, 1, written, timeout_ms);
}

bool write_file_gather(Handle h, const WritePiece* pieces, uint32_t count, uint32_t* written, uint32_t timeout_ms) {
  uint32_t ignored;
  if (!written) written = &ignored;
  *written = 0;
  std::shared_ptr<PipeObject> pipe = find_pipe(h);
  if (!pipe) return false;

  std::unique_lock<Mutex> lock(pipe->mutex);
  if (!pipe->can_write) return fail(kErrorAccessDenied);
  if (pipe->conn < 0) {
    const uint32_t err = not_connected_error(*pipe);
    return fail(err == kErrorBrokenPipe ? kErrorNoData : err);
  }
  if (pipe->carrier_expected && !await_carrier(pipe, lock, timeout_ms)) return false;
  const bool carrier = pipe->carrier_link >= 0;
  const int link = pipe->carrier_link;
  const int fd = pin(*pipe, carrier);
  // The socket's own send time-out bounds each wait for room inside a blocking send, so the time-out counts
  // from the last progress: a reader that is slow but reads is waited for. Set only when it changes. A
  // carrier's pipe is written without blocking and waited for below.
  const bool try_once = timeout_ms == 0;
  if (!try_once && !carrier && pipe->send_timeout_ms != timeout_ms && set_send_timeout(fd, timeout_ms))
    pipe->send_timeout_ms = timeout_ms;
  const bool timed = !carrier && pipe->send_timeout_ms == timeout_ms;
  if (!carrier && !pipe->send_buffer_raised && gathered_size(pieces, count) >= kLargeWrite) {
    pipe->send_buffer_raised = true;  // tried once
    raise_send_buffer(fd);
  }
  lock.unlock();

  // Beyond kJoinLimit the caller's bytes go straight to the socket, no copy in the layer however large the
  // write, and one call however often the kernel has to wait for the reader to make room. Each of those waits
  // is bounded by the socket's time-out: a send that ends short before the time-out has passed was cut short
  // by a signal and goes on. One that ends short later has waited that long since its last progress, or a
  // signal cut it short late in a long send to a slow reader: the sends that follow wait for a probe's share of
  // the time-out only, so a stalled reader is given up soon after, and the first of them that makes progress
  // gives the socket its time-out back.
  GatherCursor cursor(pieces, count);
  uint32_t done = 0;
  int err = 0;
  bool timed_out = false;
  const bool blocks = timed && !try_once;
  uint32_t socket_timeout_ms = timeout_ms;  // the socket's time-out while `timed`
  while (!cursor.finished() && !timed_out) {
    iovec iov[kMaxIovecs];
    const size_t pieces_now = cursor.fill(iov, kMaxIovecs);
    // Up to kJoinLimit bytes a send is one piece for the kernel, taken whole or not at all: it never ends short.
    const bool clocked = blocks && timeout_ms != kInfinite && offered(iov, pieces_now) > kJoinLimit;
    const uint64_t started = clocked ? tick_ms() : 0;
    const ssize_t n = carrier ? write_carrier(fd, iov, pieces_now)
                              : send_pieces(fd, iov, pieces_now, MSG_NOSIGNAL | (blocks ? 0 : MSG_DONTWAIT));
    if (n >= 0) {
      done += static_cast<uint32_t>(n);
      cursor.advance(static_cast<size_t>(n));
      if (socket_timeout_ms != timeout_ms) {  // a probe: the reader made room
        if (n > 0 && set_send_timeout(fd, timeout_ms)) socket_timeout_ms = timeout_ms;
        continue;
      }
      const bool late = clocked && static_cast<size_t>(n) < offered(iov, pieces_now) &&
                        tick_ms() - started + kTickSlackMs >= timeout_ms;
      if (late && set_send_timeout(fd, probe_timeout(timeout_ms)))
        socket_timeout_ms = probe_timeout(timeout_ms);
      else
        timed_out = late;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      err = errno;
      break;
    }
    if (timed || try_once) {
      timed_out = true;  // the socket's time-out passed without progress
      break;
    }
    // the time-out could not be set on the socket, or this is a carrier's pipe: waited here
    const int wait_ms = timeout_ms == kInfinite ? -1 : static_cast<int>(std::min<uint32_t>(timeout_ms, INT_MAX));
    const int ready = wait_ready(fd, POLLOUT, link, wait_ms);
    if (ready < 0) {
      err = EPIPE;
      break;
    }
    timed_out = ready == 0;
  }

  if (socket_timeout_ms != timeout_ms && set_send_timeout(fd, timeout_ms)) socket_timeout_ms = timeout_ms;

  lock.lock();
  if (timed) pipe->send_timeout_ms = socket_timeout_ms;
  unpin(*pipe);
  *written = done;
  if (timed_out) return fail(kErrorWaitTimeout);
  if (err) return fail(write_error(err));
  return true;
}

bool get_overlapped_result(Handle h, Overlapped* ov, uint32_t* bytes) {
  uint32_t ignored;
  if (!bytes) bytes = &ignored;
  std::shared_ptr<PipeObject> pipe = find_pipe(h);
  if (!pipe) return false;
  if (!ov) return fail(kErrorInvalidParameter);
  std::lock_guard<Mutex> lock(pipe->mutex);
  if (pipe->op.kind != PendingOp::Kind::kNone && pipe->op.ov == ov) progress_pending(*pipe);
  *bytes = static_cast<uint32_t>(ov->internal_high);
  if (ov->internal == kOverlappedPending) return fail(kErrorIoIncomplete);
  if (ov->internal != 0) return fail(static_cast<uint32_t>(ov->internal));
  return true;
}

bool pipe_peer_gone(Handle h) {
  std::shared_ptr<PipeObject> pipe = find_pipe(h);
  if (!pipe) return false;
  std::lock_guard<Mutex> lock(pipe->mutex);
  const int fd = pipe->conn_out >= 0 ? pipe->conn_out : pipe->conn;
  if (fd < 0) return false;
  // Hang-up and error are reported without being asked for: the socket's peer closed (a carrier's write end:
  // its reader did), and a write would fail.
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

bool cancel_io(Handle h, Overlapped* ov) {
  std::shared_ptr<PipeObject> pipe = find_pipe(h);
  if (!pipe) return false;
  std::lock_guard<Mutex> lock(pipe->mutex);
  // Operations finish inside calls made under this mutex, so once it is held nothing is still in flight.
  if (pipe->op.kind == PendingOp::Kind::kNone || (ov && pipe->op.ov != ov)) return fail(kErrorNotFound);
  complete_pending(*pipe, kErrorOperationAborted, 0);
  return true;
}

}  // namespace platform
