// The far end of a remote node: `cipc bridge NAME` run by the remote shell. It opens the local pipe as a local
// client would and tells the opening host the result. Then, where its standard input and output are pipes
// (sshd gives its commands pipes) and the server takes a carrier, it hands them to the server and waits until
// the server lets go (carrier_pipes.cpp); otherwise it moves raw bytes between the pipe's socket and them until
// either side ends, through the kernel with splice where one side is a pipe, else through one buffer.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/posix/pipe.h"

namespace platform {
namespace {

using namespace posix;

constexpr uint32_t kBusyWaitMs = 2000;  // how long a busy pipe is waited for before 231 goes back
constexpr size_t kChunk = 1 << 20;
constexpr int kPipeSize = 1 << 20;  // fewer, larger splices; the kernel may grant less

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Opens as a local client would, waiting while every instance is busy; still busy after the wait: 231.
Handle open_local(const std::string& path, uint32_t access, bool as_relay) {
  const uint64_t start = tick_ms();
  for (;;) {
    const Handle h = open_pipe(path.c_str(), access, 0, as_relay);
    if (is_valid(h) || get_last_error() != kErrorPipeBusy) return h;
    const uint64_t waited = tick_ms() - start;
    if (waited >= kBusyWaitMs) return set_last_error(kErrorPipeBusy), kInvalidHandle;
    if (!wait_named_pipe(path.c_str(), static_cast<uint32_t>(kBusyWaitMs - waited)) &&
        get_last_error() != kErrorSemTimeout)
      return kInvalidHandle;  // gone meanwhile (2)
  }
}

bool send_reply(int out, uint32_t code) {
  char reply[kBridgeReplySize];
  memcpy(reply, kBridgeHello, sizeof kBridgeHello);
  for (int i = 0; i < 4; ++i) reply[sizeof kBridgeHello + i] = static_cast<char>(code >> (8 * i));
  return write_all(out, reply, sizeof reply);
}

// Moves bytes from `from` to `to` until end of file, an error, or `stop` becomes readable.
void pump(int from, int to, int stop) {
  bool use_splice = true;
  std::vector<char> buffer;
  for (;;) {
    pollfd p[2] = {{stop, POLLIN, 0}, {from, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents) return;
    if (use_splice) {
      const ssize_t n = ::splice(from, nullptr, to, nullptr, kChunk, SPLICE_F_MOVE);
      if (n > 0) continue;
      if (n == 0) return;
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno != EINVAL) return;
      use_splice = false;  // neither side is a pipe
      buffer.resize(1 << 16);
    }
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0 || !write_all(to, buffer.data(), static_cast<size_t>(n))) return;
  }
}

// Whether the server of path takes a carrier, and in/out can be one.
bool can_hand_over(const std::string& path, int in_fd, int out_fd) {
  std::string key;
  return pipe_key(path.c_str(), false, &key) == 0 && carrier_ends(in_fd, out_fd) &&
         marker_bound(pipe_address(AddressRole::kTakesCarrier, key));
}

// From the hand-over on the server reads and writes the carrier itself. The relay stays until the server lets
// go of the connection: sshd stops feeding a session's input once its command has exited.
uint32_t serve_carrier(Handle h, int conn, int in_fd, int out_fd) {
  if (!hand_over_carrier(conn, in_fd, out_fd)) {
    const uint32_t err = map_errno(errno);
    close_handle(h);
    return err;
  }
  char ignored;
  ssize_t n;
  do n = ::recv(conn, &ignored, 1, 0);
  while (n > 0 || (n < 0 && errno == EINTR));
  close_handle(h);
  return 0;
}

}  // namespace

uint32_t bridge_pipe(const char* name, bool read_write, int in_fd, int out_fd) {
  if (!name || !*name) return kErrorInvalidName;
  const std::string path = std::string("\\\\.\\Pipe\\") + name;
  const bool hand_over = can_hand_over(path, in_fd, out_fd);
  const Handle h = open_local(path, read_write ? kGenericRead | kGenericWrite : kGenericWrite, hand_over);
  const uint32_t err = is_valid(h) ? 0 : get_last_error();
  if (!send_reply(out_fd, err) || err != 0) {
    if (is_valid(h)) close_handle(h);
    return err != 0 ? err : kErrorNoData;
  }
  ::fcntl(in_fd, F_SETPIPE_SZ, kPipeSize);  // fails harmlessly where a side is not a pipe
  ::fcntl(out_fd, F_SETPIPE_SZ, kPipeSize);
  const std::shared_ptr<PipeObject> pipe = find_pipe(h);
  const int conn = pipe->conn;
  if (hand_over) return serve_carrier(h, conn, in_fd, out_fd);
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    close_handle(h);
    return map_errno(errno);
  }
  const auto end_both = [&] {
    const uint64_t one = 1;
    (void)!::write(stop, &one, sizeof one);
    ::shutdown(conn, SHUT_RDWR);  // a pump blocked on the pipe's socket returns
  };
  std::thread inbound([&] {
    pump(in_fd, conn, stop);
    end_both();
  });
  pump(conn, out_fd, stop);
  end_both();
  inbound.join();
  ::close(stop);
  close_handle(h);
  return 0;
}

}  // namespace platform
