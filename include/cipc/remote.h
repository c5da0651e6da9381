/* Remote nodes on Linux: the far end of a connection to \\HOST\Pipe\PORT.
 *
 * A Linux process that opens a pipe of another machine starts the remote shell named by CIPC_REMOTE_SHELL
 * (default "ssh -T -o BatchMode=yes") as `<shell> host cipc bridge -- PORT`; `cipc bridge` calls ipc_bridge there.
 * Windows reaches other machines' pipes through the system itself and needs none of this.
 */
#ifndef CIPC_REMOTE_H
#define CIPC_REMOTE_H

#include <stdint.h>

#include "cipc/export.h"

/* Opens the local pipe \\.\Pipe\<port> as a client (read-write, or write only when write_only is nonzero),
 * waiting up to two seconds while every instance is busy; writes the result to standard output as the reply the
 * opening host waits for. Then, when standard input and output are pipes (as sshd gives them) and the server
 * takes them, it hands them to the server, which reads and writes them itself, and returns once the server lets
 * go; otherwise it relays raw bytes between the pipe and standard input/output until either side ends. Returns
 * the open's error code (2 no such pipe, 231 busy, 5 refused), 0 at the end, 50 on Windows. */
CIPC_EXTERN_C CIPC_API uint32_t ipc_bridge(const char* port, int write_only);

#endif /* CIPC_REMOTE_H */
