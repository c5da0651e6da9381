// What the benchmarks share beyond their peer processes: pinning to CPUs, and the raw AF_UNIX socket that is
// their baseline (abstract names, whole sends and receives, and a reader that waits before it reads).
#pragma once

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

// The CPUs this process may run on, in order.
inline std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

inline void pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

inline sockaddr_un raw_address(const std::string& name, socklen_t* length) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  *length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

inline bool recv_all(int fd, char* buffer, size_t size) {
  for (size_t got = 0; got < size;) {
    ssize_t n = recv(fd, buffer + got, size - got, 0);
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

inline bool send_all(int fd, const char* buffer, size_t size) {
  for (size_t at = 0; at < size;) {
    ssize_t n = send(fd, buffer + at, size - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

// Reads the raw socket the way an event loop must that also hears other objects: it sleeps in epoll_wait over
// the socket and an eventfd (never signalled here), then takes what the socket holds without blocking, up to
// 64 KiB ahead, and hands out buffered messages before it waits again. Its figures next to recv_all's are what
// waiting over several objects costs before any library code runs.
class WaitingReader {
 public:
  explicit WaitingReader(int fd) : fd_(fd), epoll_(epoll_create1(EPOLL_CLOEXEC)), other_(eventfd(0, EFD_CLOEXEC)) {
    watch(fd_);
    watch(other_);
  }
  ~WaitingReader() {
    close(other_);
    close(epoll_);
  }
  WaitingReader(const WaitingReader&) = delete;
  WaitingReader& operator=(const WaitingReader&) = delete;

  // One whole message of `size` bytes; false when the peer closed or a call failed.
  bool read(char* out, size_t size) {
    size_t got = std::min(size, held_);
    std::memcpy(out, ahead_.data() + at_, got);
    at_ += got;
    held_ -= got;
    while (got < size) {
      if (drained_ && !wait()) return false;
      const bool straight = size - got >= ahead_.size();  // a large rest goes straight into place
      char* into = straight ? out + got : ahead_.data();
      const size_t room = straight ? size - got : ahead_.size();
      const ssize_t n = recv(fd_, into, room, MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) return false;
        drained_ = true;
        continue;
      }
      drained_ = size_t(n) < room;
      if (straight) {
        got += size_t(n);
        continue;
      }
      const size_t take = std::min(size_t(n), size - got);
      std::memcpy(out + got, ahead_.data(), take);
      got += take;
      at_ = take;
      held_ = size_t(n) - take;
    }
    return true;
  }

 private:
  void watch(int fd) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
  }
  bool wait() {
    epoll_event e{};
    while (epoll_wait(epoll_, &e, 1, -1) < 0)
      if (errno != EINTR) return false;
    return true;
  }

  int fd_, epoll_, other_;
  std::vector<char> ahead_ = std::vector<char>(65536);
  size_t at_ = 0, held_ = 0;
  bool drained_ = true;
};

}  // namespace bench
