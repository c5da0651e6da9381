// Windows: the loader's DllMain notifications run the attach and detach steps.
#include <windows.h>

#include "library_hooks.h"

namespace {

// Once attached, the library stays until the process ends; a host's FreeLibrary then only drops its
// reference. An unload would leave the crash reporter's filter and its vectored, abort and pure-call handlers
// pointing into freed code (the host's next exception, even a caught C++ throw, would jump there), and the
// runtime keeps the library loaded for each thread that used a per-thread object of it and unloads it from
// that thread's exit, inside the loader, where the thread never ends.
void stay_loaded() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                     reinterpret_cast<LPCWSTR>(&stay_loaded), &self);
}

}  // namespace

// The runtime has run the static constructors before DLL_PROCESS_ATTACH and runs the destructors after
// DLL_PROCESS_DETACH returns, so the trace client is alive in both.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    stay_loaded();
    cipc_library::attach();
  }
  if (reason == DLL_PROCESS_DETACH) cipc_library::detach();
  return TRUE;
}
