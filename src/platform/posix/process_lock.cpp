// The process lock on posix: flock on a lock file, which the kernel releases with the holder's last
// descriptor (also when the holder dies).
#include "platform/process_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_path.h"
#include "platform/platform.h"

namespace platform {

ProcessLock::ProcessLock(const std::wstring& path) {
  const int fd = ::open(file_path(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) handle_ = fd;
}

ProcessLock::~ProcessLock() {
  if (valid()) ::close(static_cast<int>(handle_));
}

// flock has no time-out: it is tried, first after yielding (a holder keeps it for one write), then after
// short sleeps.
bool ProcessLock::lock(uint32_t timeout_ms) {
  if (!valid()) return true;
  constexpr int kYields = 100;
  const uint64_t deadline = tick_ms() + timeout_ms;
  for (int attempt = 0;; ++attempt) {
    if (::flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return true;  // cannot lock here at all: as if invalid
    if (tick_ms() >= deadline) return false;
    if (attempt < kYields)
      switch_to_thread();
    else
      sleep_ms(1);
  }
}

void ProcessLock::unlock() {
  if (valid()) ::flock(static_cast<int>(handle_), LOCK_UN);
}

}  // namespace platform
