// What happens when the library is loaded into a process and unloaded again: at load the process gets its
// trace name ("ipc-" + program + ":"), the trace goes to the viewer's pipe at level 3 and the crash handler is
// installed (unless DEBUGTRACE_EXCEPTION_HANDLER is "off"), and the platform layer reports through the trace;
// at unload the trace client drops its sinks.
// Only the shared library has these hooks; the static components linked into tests have none.
#include <cstdlib>

#include "cipc/cipc.h"
#include "cipc/trace.h"
#include "library_hooks.h"
#include "trace/platform_reports.h"
#include "transport/transport_state.h"

namespace cipc_library {

void attach() {
  try {
    cipc_transport::check_debug_prefix();
    DBG::DBG_Client2::instance().configure(cipc_transport::debug_prefix(), DBG::DBG_Client2::kSinkNamedPipe,
                                           "BOX");
    Cipc::set_debug_level(static_cast<uint32_t>(cipc_transport::transport().debug_level));
    DBG::tracePlatformReports();
  } catch (...) {
    // Loading must not fail because tracing could not be set up.
  }
}

void detach() {
  try {
    // Only the sinks go: host threads may still trace while the process exits.
    DBG::DBG_Client2::instance().removeSinks();
  } catch (...) {
  }
}

}  // namespace cipc_library
