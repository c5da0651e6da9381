// The peer of a pipe connection: the system knows the other end's process; Windows has no numeric user id.
#include <windows.h>

#include "platform/platform.h"

namespace platform {

void pipe_peer_identity(Handle h, uint32_t* process_id, uint32_t* user_id) {
  *process_id = 0;
  *user_id = 0;
  DWORD flags = 0;
  if (!is_valid(h) || !GetNamedPipeInfo(h, &flags, nullptr, nullptr, nullptr)) return;
  ULONG pid = 0;
  const BOOL ok = (flags & PIPE_SERVER_END) ? GetNamedPipeClientProcessId(h, &pid) : GetNamedPipeServerProcessId(h, &pid);
  if (ok) *process_id = pid;
}

}  // namespace platform
