// Linux: a load hook of the shared library runs the attach step and registers the detach step.
#include <cstdlib>

#include "library_hooks.h"

// The unload step is registered from the load hook: such steps run at unload (dlclose or exit) in reverse
// order of registration, so detach runs before the destructors of the objects the library made at load, but
// after those of statics made later (a function's static on first use). What tracing uses is therefore
// never destroyed: the trace client, its locale, its locks; the host's threads may still trace while the
// process exits.
__attribute__((constructor)) static void cipc_library_load() {
  cipc_library::attach();
  std::atexit(cipc_library::detach);
}

