// The two steps the loader hooks run (library_hooks_win32.cpp / library_hooks_posix.cpp, shared library only).
#pragma once

namespace cipc_library {

void attach();  // trace name, trace to the viewer's pipe at level 3, crash handler
void detach();  // the trace client drops its sinks

}  // namespace cipc_library
