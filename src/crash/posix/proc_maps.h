// Reads /proc/self/maps line by line into a fixed buffer, without allocating, for the handler: the stack
// mapping of the crashing thread and the minidump's copy of the maps.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace crash {

struct Mapping {
  uint64_t start;
  uint64_t end;
  bool readable;
  bool writable;
};

// Calls f(const Mapping&) for each mapping until f returns false. false when the file cannot be read.
template <typename F>
bool forEachMapping(F&& f) {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  size_t used = 0;
  bool more = true;
  bool go = true;
  while (go && more) {
    ssize_t n = read(fd, buf + used, sizeof buf - used);
    if (n <= 0) more = false;
    else used += static_cast<size_t>(n);
    size_t begin = 0;
    for (size_t i = 0; go && i < used; ++i) {
      if (buf[i] != '\n') continue;
      Mapping m{0, 0, false, false};
      const char* p = buf + begin;
      const char* e = buf + i;
      auto hexNumber = [&](uint64_t* v) {
        *v = 0;
        for (; p < e; ++p) {
          char c = *p;
          int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
          if (d < 0) break;
          *v = *v * 16 + static_cast<uint64_t>(d);
        }
      };
      hexNumber(&m.start);
      if (p < e && *p == '-') ++p;
      hexNumber(&m.end);
      if (p + 2 < e) {
        m.readable = p[1] == 'r';
        m.writable = p[2] == 'w';
      }
      go = f(m);
      begin = i + 1;
    }
    // A line longer than the buffer is dropped.
    if (begin == 0 && used == sizeof buf) used = 0;
    std::memmove(buf, buf + begin, used - begin);
    used -= begin;
  }
  close(fd);
  return true;
}

}  // namespace crash
