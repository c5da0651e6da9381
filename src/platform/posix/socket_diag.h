// What the kernel's socket diagnostics tell about a socket bound at an abstract address: its owner and, for a
// listening socket, its backlog. A client learns this without connecting, so it joins no backlog.
#pragma once

#include <cstdint>

#include "platform/posix/pipe.h"

namespace platform::posix {

struct BoundSocket {
  bool found = false;
  uint32_t inode = 0;
  bool has_uid = false;    // the kernel names the owner (Linux 5.3 on)
  uint32_t uid = 0;        // the user who created the socket
  bool listening = false;
  uint32_t pending = 0;    // listening: connections waiting to be accepted
  uint32_t backlog = 0;    // listening: the most that may wait
};

// The socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound at the address, found = false when there is none. False
// when the diagnostics cannot be read (no netlink socket diagnostics in this kernel or sandbox).
bool find_bound_socket(const SocketAddress& address, int type, BoundSocket* socket);

}  // namespace platform::posix
