// Appending files on Windows: a handle with the right to append only (so the system puts every write at
// the end), shared for reading, writing and deleting (so other processes may rename or delete the file),
// wrapped as a text-mode descriptor of the C run-time.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "platform/append_file.h"

namespace platform {

namespace {
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
}

int open_append_file(const std::wstring& path, bool truncate) {
  if (truncate) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    CloseHandle(h);
  }
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_TEXT | _O_WRONLY);
  if (fd < 0) CloseHandle(h);
  return fd;
}

// A deleted file keeps its name until its last handle closes (or loses it at once with POSIX semantics);
// either way it is marked delete-pending, and whatever is written to it goes when the last handle closes.
bool append_file_removed(int fd) {
  const intptr_t h = _get_osfhandle(fd);
  if (h == -1) return false;
  FILE_STANDARD_INFO info{};
  if (!GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(h), FileStandardInfo, &info, sizeof info)) return false;
  return info.DeletePending || info.NumberOfLinks == 0;
}

}  // namespace platform
