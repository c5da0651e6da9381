// The process lock on posix: flock on a lock file, which the kernel releases with the holder's last
// descriptor (also when the holder dies).
#include "platform/process_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_path.h"

namespace platform {

ProcessLock::ProcessLock(const std::wstring& path) {
  const int fd = ::open(file_path(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) handle_ = fd;
}

ProcessLock::~ProcessLock() {
  if (valid()) ::close(static_cast<int>(handle_));
}

void ProcessLock::lock() {
  if (!valid()) return;
  while (::flock(static_cast<int>(handle_), LOCK_EX) != 0 && errno == EINTR) {
  }
}

void ProcessLock::unlock() {
  if (valid()) ::flock(static_cast<int>(handle_), LOCK_UN);
}

}  // namespace platform
