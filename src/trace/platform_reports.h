// The platform layer's reports (a refused pipe client, a pipe name held by an untrusted user) as trace lines.
#pragma once

namespace DBG {

// Installs the trace as the platform layer's report function.
void tracePlatformReports();

}  // namespace DBG
