// File work of the Linux reporter that the signal handler may do: writing, appending to the exceptions log
// with its rotation, reading memory safely, the thread id. System calls only, no allocation.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "crash/crash_rules.h"
#include "crash/line_buffer.h"
#include "crash/posix/crash_posix.h"

namespace crash {

void writeAll(int fd, const char* text, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, text, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    size -= static_cast<size_t>(n);
  }
}

void ReportOutput::write(const char* text, size_t size) {
  writeAll(fd, text, size);
  if (!tee) return;
  size_t n = size < teeCapacity - 1 - teeUsed ? size : teeCapacity - 1 - teeUsed;
  std::memcpy(tee + teeUsed, text, n);
  teeUsed += n;
  tee[teeUsed] = '\0';
}

namespace {

// Another process failing at the same time writes its entry into the same log: the entry is written under an
// exclusive lock so that the two do not mix. A lock held too long (a report that hangs until its watchdog) is
// given up on, so that the entry is still written within this report's own watchdog time.
void lockForEntry(int fd) {
  for (int tries = 0; flock(fd, LOCK_EX | LOCK_NB) != 0; ++tries) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || tries >= 1000) return;
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace

int openExceptionsLog(const char* path) {
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = open(path, flags, 0600);
    if (fd < 0) return -1;
    lockForEntry(fd);
    struct stat held, named;
    if (fstat(fd, &held) != 0 || stat(path, &named) != 0) return fd;
    const bool moved = held.st_ino != named.st_ino || held.st_dev != named.st_dev;  // rotated meanwhile
    if (!moved && static_cast<uint64_t>(held.st_size) < kLogRotateSize) return fd;
    if (!moved) {
      LineBuffer<kPathSize + 8> old;
      old.text(path).text(".old");
      unlink(old.c_str());
      rename(path, old.c_str());
    }
    close(fd);
  }
  return open(path, flags, 0600);
}

bool readMemory(uint64_t address, void* out, size_t size) {
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

pid_t currentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

}  // namespace crash
