// Windows: the loader's DllMain notifications run the attach and detach steps.
#include <windows.h>

#include "library_hooks.h"

// The runtime has run the static constructors before DLL_PROCESS_ATTACH and runs the destructors after
// DLL_PROCESS_DETACH returns, so the trace client is alive in both.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) cipc_library::attach();
  if (reason == DLL_PROCESS_DETACH) cipc_library::detach();
  return TRUE;
}

