// Libraries loaded at run time, freed when their owner goes.
#include "crash/crash_trace.h"
#include "crash/win32/crash_win32.h"

// Owns at most one DLL handle: load drops the previous library before taking the next, so a
// function pointer from getProc must not be called after another load, a release or the owner's
// destruction.
LibraryHandle::~LibraryHandle() { release(); }

void LibraryHandle::release() {
  if (module_) FreeLibrary(module_);
  module_ = nullptr;
}

bool LibraryHandle::load(const char* name, const char* caller) {
  release();
  module_ = LoadLibraryA(name);
  if (!module_) CRASH_TRACE(DBG::LEVEL_ERROR, caller, "failed to load '" << name << "'!");
  return module_ != nullptr;
}

FARPROC LibraryHandle::getProc(const char* name, const char* caller) const {
  FARPROC proc = module_ ? GetProcAddress(module_, name) : nullptr;
  if (!proc) CRASH_TRACE(DBG::LEVEL_ERROR, caller, "GetProcAddress('" << name << "') failed!");
  return proc;
}
