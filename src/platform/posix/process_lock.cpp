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

namespace {
int openLockFile(const std::wstring& path) {
  return ::open(file_path(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
}
}  // namespace

ProcessLock::ProcessLock(const std::wstring& path) : path_(path), owner_(current_process_id()) {
  const int fd = openLockFile(path);
  if (fd >= 0) handle_ = fd;
}

ProcessLock::~ProcessLock() {
  if (valid()) ::close(static_cast<int>(handle_));
}

// A flock belongs to the open file, which a child made by fork() shares with its parent: the child would take
// the lock while the parent holds it, and free the parent's when it unlocks. So a child opens the file anew.
// flock has no time-out: it is tried, first after yielding (a holder keeps it for one write), then after
// short sleeps.
bool ProcessLock::lock(uint32_t timeout_ms) {
  if (!valid()) return true;
  if (owner_ != current_process_id()) {
    ::close(static_cast<int>(handle_));  // the parent's open file stays open, and locked if it was, in the parent
    const int fd = openLockFile(path_);
    handle_ = fd >= 0 ? fd : kNone;
    owner_ = current_process_id();
    if (!valid()) return true;
  }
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
  if (valid() && owner_ == current_process_id()) ::flock(static_cast<int>(handle_), LOCK_UN);
}

}  // namespace platform
