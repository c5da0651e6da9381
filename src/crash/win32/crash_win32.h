// What the Windows crash reporter's files share: run-time loaded libraries, the module lists, the stack
// walker and the report steps. dbghelp.dll, psapi.dll, shell32.dll and the toolhelp functions are all reached
// through LoadLibrary/GetProcAddress, so the library imports none of them.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <list>
#include <string>

// Owns one library loaded at run time; freed when the object goes. Failures are traced at ERROR under the
// caller's function name.
class LibraryHandle {
 public:
  LibraryHandle() = default;
  ~LibraryHandle();
  LibraryHandle(const LibraryHandle&) = delete;
  LibraryHandle& operator=(const LibraryHandle&) = delete;

  bool load(const char* name, const char* caller);
  FARPROC getProc(const char* name, const char* caller) const;
  template <typename F>
  bool getProc(F* out, const char* name, const char* caller) const {
    *out = reinterpret_cast<F>(reinterpret_cast<void*>(getProc(name, caller)));
    return *out != nullptr;
  }
  HMODULE get() const { return module_; }
  void release();

 private:
  HMODULE module_ = nullptr;
};

// One loaded module. Addresses are 64-bit: the process is.
struct ModuleRecord {
  std::string imagePath;
  std::string moduleName;
  uint64_t loadAddress = 0;
  uint64_t imageSize = 0;
};

namespace MemLeakCheck {

int Init();
// The number of the latest walk (the first field of every walker line).
unsigned long walkNumber();
void walkStack(HANDLE process, HANDLE thread, const CONTEXT* context, FILE* out);
bool listModulesToolhelp(DWORD processId, std::list<ModuleRecord>* list);
bool listModulesPsapi(FILE* out, std::list<ModuleRecord>* list, HANDLE process);
void loadModuleSymbols(HANDLE process, DWORD processId, FILE* out);

}  // namespace MemLeakCheck

namespace UnhandledException {

LONG WINAPI Info(EXCEPTION_POINTERS* pointers);
// The entry's first line, the minidump, then the walk. thread/threadId: the real handle and the id of the
// thread whose context the pointers hold; null/0: the calling thread.
long writeExceptionLog(const char* logPath, EXCEPTION_POINTERS* pointers, long result, HANDLE thread = nullptr,
                       DWORD threadId = 0);
// threadId: the thread that failed; 0: the calling thread.
void writeMiniDumpFromException(EXCEPTION_POINTERS* pointers, DWORD threadId = 0);
void __cdecl DbgAbortSignalHandler(int signo);
[[noreturn]] void __cdecl DbgPureCallHandler();

}  // namespace UnhandledException

namespace crash {

// The common documents folder + "\Brenmoor\LogFiles", or "" when the shell cannot say.
std::string defaultLogFolder(const char* caller);
// Creates a directory with its missing parents; true when it exists afterwards.
bool createDirectory(const std::string& path, const char* caller);

}  // namespace crash

namespace DBG {
// Reports a structured exception and continues it as a thrown SEException (where a translator can be installed).
[[noreturn]] void SETranslator(unsigned int code, EXCEPTION_POINTERS* pointers);
}  // namespace DBG
