// What happens when the library is loaded into a process and unloaded again: at load the process gets its
// trace name ("ipc-" + program + ":"), the trace goes to the viewer's pipe at level 3 and the crash handler is
// installed (unless DEBUGTRACE_EXCEPTION_HANDLER is "off"); at unload the trace client drops its sinks.
// Only the shared library has these hooks; the static components linked into tests have none.
#include <cstdlib>

#include "cipc/cipc.h"
#include "cipc/trace.h"
#include "transport/transport_state.h"

namespace {

void attach() {
  try {
    cipc_transport::check_debug_prefix();
    DBG::DBG_Client2::instance().configure(cipc_transport::debug_prefix(), DBG::DBG_Client2::kSinkNamedPipe,
                                           "BOX");
    Cipc::set_debug_level(static_cast<uint32_t>(cipc_transport::transport().debug_level));
  } catch (...) {
    // Loading must not fail because tracing could not be set up.
  }
}

void detach() {
  try {
    DBG::DBG_Client2::instance().reset();
  } catch (...) {
  }
}

}  // namespace

#if defined(_WIN32)
#include <windows.h>

// The runtime has run the static constructors before DLL_PROCESS_ATTACH and runs the destructors after
// DLL_PROCESS_DETACH returns, so the trace client is alive in both.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) attach();
  if (reason == DLL_PROCESS_DETACH) detach();
  return TRUE;
}

#else

// The unload step is registered from the load hook, after the trace client exists: hooks registered this way
// run at unload (dlclose or exit) in reverse order, so detach runs while the client is still alive. A plain
// destructor-attribute function would run after the client's own destructor.
__attribute__((constructor)) static void cipc_library_load() {
  attach();
  std::atexit(detach);
}

#endif
