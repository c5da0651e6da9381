#include "std_descriptors.h"

#if defined(_WIN32)
#  include <io.h>

#  include <cstdio>
#else
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>

#  include <cerrno>
#endif

#if defined(_WIN32)
// Handles are not numbered: a missing standard handle is never taken by a later file, and the C runtime's
// reads and writes on it fail already.
void guard_std_descriptors() {}

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

ipc_waitable output_reader_gone_event() { return nullptr; }
#else
void guard_std_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free number: fd itself, since the lower ones are open by now.
    const int opened = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (opened != fd && opened != -1) close(opened);
  }
}

bool stderr_is_terminal() { return isatty(2) != 0; }

// The write end of a pipe never polls readable; it reports an error once the read end is closed, which the
// wait counts as signalled. Other kinds of output (a file, a terminal, a socket) could poll readable.
ipc_waitable output_reader_gone_event() {
  struct stat output {};
  if (fstat(1, &output) != 0 || !S_ISFIFO(output.st_mode)) return nullptr;
  ipc_waitable object = nullptr;
  return ipc_waitable_from_fd(1, &object) == 0 ? object : nullptr;
}
#endif
