// Pipe security on posix: abstract sockets carry no access rights, so every local process may connect, read
// and write (what the pipe security grants on Windows) and no one can change rights. A marker object only.
#include "platform/platform.h"

namespace platform {

struct PipeSecurity {
  int unused;
};

const PipeSecurity* pipe_security() {
  static const PipeSecurity security{0};
  return &security;
}

}  // namespace platform
