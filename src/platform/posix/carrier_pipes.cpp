// A remote node's carrier handed from `cipc bridge` to the server it opened (see pipe.h): the relay's side,
// which marks its socket and sends the pipes, and the server's, which takes them as its connection.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/posix/pipe.h"

namespace platform::posix {
namespace {

constexpr char kCarrierPrefix[] = "cipc.carrier/";

// A pipe end open for `mode` (O_RDONLY or O_WRONLY): anything else is not a carrier.
bool is_pipe_end(int fd, int mode) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) == mode;
}

void close_all(const int* fds, size_t count) {
  for (size_t i = 0; i < count; ++i) ::close(fds[i]);
}

}  // namespace

bool carrier_ends(int in_fd, int out_fd) { return is_pipe_end(in_fd, O_RDONLY) && is_pipe_end(out_fd, O_WRONLY); }

SocketAddress carrier_client_address() {
  static std::atomic<unsigned> next{0};
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  char text[64];
  const int length = std::snprintf(text, sizeof text, "%s%d.%u.%ld", kCarrierPrefix, static_cast<int>(::getpid()),
                                   next.fetch_add(1), static_cast<long>(now.tv_nsec));
  SocketAddress a{};
  a.addr.sun_family = AF_UNIX;
  std::memcpy(a.addr.sun_path + 1, text, static_cast<size_t>(length));  // abstract: after a leading NUL
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(length));
  return a;
}

bool from_carrier_client(int fd) {
  sockaddr_un peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  const size_t path = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
  const size_t prefix = sizeof kCarrierPrefix - 1;
  return path > prefix + 1 && peer.sun_path[0] == '\0' && std::memcmp(peer.sun_path + 1, kCarrierPrefix, prefix) == 0;
}

bool hand_over_carrier(int conn, int in_fd, int out_fd) {
  char byte = kCarrierByte;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(2 * sizeof(int));
  const int fds[2] = {in_fd, out_fd};
  std::memcpy(CMSG_DATA(c), fds, sizeof fds);
  ssize_t n;
  do n = ::sendmsg(conn, &message, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n == 1;
}

int take_carrier(PipeObject& pipe) {
  char byte = 0;
  iovec iov{&byte, 1};  // one byte: whatever follows is not the relay's to give
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};  // room for more than a carrier, to close them
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do n = ::recvmsg(pipe.conn, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN) return 0;
  int fds[4];
  size_t count = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t here = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < here && count < 4; ++i) std::memcpy(&fds[count++], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
  }
  const bool carrier = n == 1 && byte == kCarrierByte && count == 2 && !(message.msg_flags & MSG_CTRUNC) &&
                       is_pipe_end(fds[0], O_RDONLY) && is_pipe_end(fds[1], O_WRONLY);
  if (!carrier) {  // not a relay that keeps to its part: the connection ends here for both sides
    const uint32_t err = n < 0 ? map_errno(errno) : kErrorBrokenPipe;
    close_all(fds, count);
    ::shutdown(pipe.conn, SHUT_RDWR);
    set_last_error(err);
    return -1;
  }
  // Waits go through poll.
  for (size_t i = 0; i < count; ++i) ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
  pipe.carrier_link = pipe.conn;
  pipe.conn = fds[0];
  pipe.conn_out = fds[1];
  pipe.carrier_expected = false;
  return 1;
}

ssize_t receive_now(PipeObject& pipe, void* buffer, size_t size, ReadSpill spill) {
  if (pipe.carrier_expected) {
    const int taken = take_carrier(pipe);
    if (taken <= 0) {
      errno = taken == 0 ? EAGAIN : EPIPE;
      return -1;
    }
  }
  // One place is read with the plain call: the kernel imports a list of places at a cost of its own.
  if (!spill.size)
    return pipe.carrier_link >= 0 ? ::read(pipe.conn, buffer, size) : ::recv(pipe.conn, buffer, size, MSG_DONTWAIT);
  iovec pieces[2] = {{buffer, size}, {spill.data, spill.size}};
  if (pipe.carrier_link >= 0) return ::readv(pipe.conn, pieces, 2);
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = 2;
  return ::recvmsg(pipe.conn, &message, MSG_DONTWAIT);
}

ssize_t write_carrier(int fd, const iovec* iov, size_t count) {
  // A write to a pipe without a reader raises SIGPIPE, whose default ends the host: the signal is blocked for
  // the write and, if this write raised it, taken back before it is unblocked.
  sigset_t pipe_signal, old, pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  const bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
  ssize_t n;
  do n = ::writev(fd, iov, static_cast<int>(count));
  while (n < 0 && errno == EINTR);
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    const timespec none{};
    while (sigtimedwait(&pipe_signal, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

}  // namespace platform::posix
