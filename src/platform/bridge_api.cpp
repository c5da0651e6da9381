// The far end of a remote node (cipc/remote.h), over the platform layer, on this process's standard streams.
#include "cipc/remote.h"

#include "platform/platform.h"

uint32_t ipc_bridge(const char* port, int write_only) { return platform::bridge_pipe(port, write_only == 0, 0, 1); }
