// Linux: a load hook of the shared library runs the attach step and registers the detach step.
#include <cstdlib>

#include "library_hooks.h"

// The unload step is registered from the load hook, after the trace client registered its destructor (it is
// initialised first): such steps run at unload (dlclose or exit) in reverse order, so detach runs while the
// client is still alive. A plain destructor-attribute function would run after the client's destructor.
__attribute__((constructor)) static void cipc_library_load() {
  cipc_library::attach();
  std::atexit(cipc_library::detach);
}

