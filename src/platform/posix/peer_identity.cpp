// The peer of a pipe connection, from the kernel's record of the socket's other end.
#include <sys/socket.h>

#include "platform/posix/pipe.h"

namespace platform {

void pipe_peer_identity(Handle h, uint32_t* process_id, uint32_t* user_id) {
  *process_id = 0;
  *user_id = 0;
  const std::shared_ptr<posix::PipeObject> pipe = posix::find_pipe(h);
  if (!pipe) return;
  std::lock_guard<posix::Mutex> lock(pipe->mutex);
  if (pipe->remote || pipe->conn < 0 || pipe->state != posix::PipeObject::State::kConnected) return;
  ucred peer{};
  socklen_t size = sizeof peer;
  const int socket = pipe->carrier_link >= 0 ? pipe->carrier_link : pipe->conn;  // a carrier's: its relay
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0) return;
  *process_id = static_cast<uint32_t>(peer.pid);
  *user_id = static_cast<uint32_t>(peer.uid);
}

}  // namespace platform
