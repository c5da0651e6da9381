// Appending files on posix: O_APPEND already puts every write at the end, and open files can be renamed.
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/append_file.h"
#include "platform/file_path.h"

namespace platform {

int open_append_file(const std::wstring& path, bool truncate) {
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  return ::open(file_path(path).c_str(), flags, 0666);
}

bool append_file_removed(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink == 0;
}

}  // namespace platform
