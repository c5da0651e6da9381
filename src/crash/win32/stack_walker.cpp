// The stack walk of a thread from its context record, through dbghelp.dll loaded at run time, in the
// compact line format of the exceptions log:
//   "<walk>: MM/DD/YY HH:MM:SS", then "<walk>: file(line) +N bytes (function)" per frame with line information.
// The symbol engine is initialised on the first walk (search path, options, every module's symbols); walks
// are serialised by the walker lock, which a walk waits for at most two seconds (its holder may have failed).
#include <windows.h>

#include <dbghelp.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <vector>

#include "crash/crash_rules.h"
#include "crash/crash_trace.h"
#include "crash/win32/crash_win32.h"

namespace {

using SymCleanupFn = BOOL(WINAPI*)(HANDLE);
using SymFunctionTableAccess64Fn = PVOID(WINAPI*)(HANDLE, DWORD64);
using SymGetLineFromAddr64Fn = BOOL(WINAPI*)(HANDLE, DWORD64, PDWORD, PIMAGEHLP_LINE64);
using SymGetModuleBase64Fn = DWORD64(WINAPI*)(HANDLE, DWORD64);
using SymGetModuleInfo64Fn = BOOL(WINAPI*)(HANDLE, DWORD64, PIMAGEHLP_MODULE64);
using SymGetOptionsFn = DWORD(WINAPI*)();
using SymGetSymFromAddr64Fn = BOOL(WINAPI*)(HANDLE, DWORD64, PDWORD64, PIMAGEHLP_SYMBOL64);
using SymInitializeFn = BOOL(WINAPI*)(HANDLE, PCSTR, BOOL);
using SymSetOptionsFn = DWORD(WINAPI*)(DWORD);
using StackWalk64Fn = BOOL(WINAPI*)(DWORD, HANDLE, HANDLE, LPSTACKFRAME64, PVOID, PREAD_PROCESS_MEMORY_ROUTINE64,
                                    PFUNCTION_TABLE_ACCESS_ROUTINE64, PGET_MODULE_BASE_ROUTINE64,
                                    PTRANSLATE_ADDRESS_ROUTINE64);
using UnDecorateSymbolNameFn = DWORD(WINAPI*)(PCSTR, PSTR, DWORD, DWORD);
using SymLoadModule64Fn = DWORD64(WINAPI*)(HANDLE, HANDLE, PCSTR, PCSTR, DWORD64, DWORD);

struct SymbolHelp {
  std::atomic<bool> loaded{false};
  HMODULE library = nullptr;
  SymCleanupFn cleanup = nullptr;
  SymFunctionTableAccess64Fn functionTableAccess = nullptr;
  SymGetLineFromAddr64Fn getLineFromAddr = nullptr;  // optional
  SymGetModuleBase64Fn getModuleBase = nullptr;
  SymGetModuleInfo64Fn getModuleInfo = nullptr;
  SymGetOptionsFn getOptions = nullptr;
  SymGetSymFromAddr64Fn getSymFromAddr = nullptr;
  SymInitializeFn initialize = nullptr;
  SymSetOptionsFn setOptions = nullptr;
  StackWalk64Fn stackWalk = nullptr;
  UnDecorateSymbolNameFn undecorate = nullptr;
  SymLoadModule64Fn loadModule = nullptr;
} g_help;

std::atomic<bool> g_firstWalk{true};
std::atomic<unsigned long> g_walkNumber{0};
constexpr DWORD kSymbolBufferSize = 1056;
IMAGEHLP_SYMBOL64* g_symbol = nullptr;

// The walker lock: exists from load to unload.
struct WalkerLock {
  CRITICAL_SECTION cs;
  bool exists = false;
  WalkerLock() {
    InitializeCriticalSection(&cs);
    exists = true;
  }
  ~WalkerLock() {
    exists = false;
    DeleteCriticalSection(&cs);
  }
  bool take() {
    if (!exists) return false;
    for (int i = 0; i < 200; ++i) {
      if (TryEnterCriticalSection(&cs)) return true;
      Sleep(10);
    }
    return false;
  }
} g_walkerLock;

template <typename F>
bool lookUp(F* out, const char* name) {
  *out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(g_help.library, name)));
  return *out != nullptr;
}

// The function's name only. g++ names are Itanium-mangled, which dbghelp's undecoration does not know.
std::string undecorated(const char* name) {
  if (name[0] == '_' && name[1] == 'Z') {
    int status = -1;
    char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string result = status == 0 && text ? crash::functionNameOnly(text) : std::string(name);
    std::free(text);
    return result;
  }
  char buffer[1024] = {};
  if (g_help.undecorate(name, buffer, sizeof buffer, UNDNAME_NAME_ONLY) == 0) return name;
  return buffer;
}

bool initialiseSymbolEngine(HANDLE process, FILE* out, unsigned long walk) {
  std::vector<char> buffer(8096);
  std::string cwd, exe;
  if (DWORD n = GetCurrentDirectoryA(8096, buffer.data()); n > 0 && n < 8096) cwd.assign(buffer.data(), n);
  if (DWORD n = GetModuleFileNameA(nullptr, buffer.data(), 8096); n > 0 && n < 8096) exe.assign(buffer.data(), n);
  auto env = [](const char* name, std::string* value) -> const char* {
    char text[8096];
    DWORD n = GetEnvironmentVariableA(name, text, sizeof text);
    if (n == 0 || n >= sizeof text) return nullptr;
    value->assign(text, n);
    return value->c_str();
  };
  std::string sym, alt, root;
  const char* s1 = env("_NT_SYMBOL_PATH", &sym);
  const char* s2 = env("_NT_ALTERNATE_SYMBOL_PATH", &alt);
  const char* s3 = env("SYSTEMROOT", &root);
  const std::string path = crash::symbolSearchPath(cwd, exe, s1, s2, s3);

  if (!g_help.initialize(process, path.c_str(), FALSE)) {
    std::fprintf(out, "%lu: SymInitialize(): GetLastError = %lu\n", walk, GetLastError());
    return false;
  }
  DWORD options = g_help.getOptions();
  options &= ~static_cast<DWORD>(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
  options |= SYMOPT_LOAD_LINES;
  g_help.setOptions(options);
  MemLeakCheck::loadModuleSymbols(process, GetCurrentProcessId(), out);
  return true;
}

void writeFrame(HANDLE process, const STACKFRAME64& frame, int index, FILE* out, unsigned long walk) {
  if (frame.AddrPC.Offset == 0) {
    std::fprintf(out, "%lu: (-nosymbols- PC == 0)\n", walk);
    return;
  }
  // Above the first frame the address is a return address, just behind the call: look up the call itself.
  const DWORD64 pc = index == 0 ? frame.AddrPC.Offset : frame.AddrPC.Offset - 1;
  std::string name;
  DWORD64 displacement = 0;
  std::memset(g_symbol, 0, kSymbolBufferSize);
  g_symbol->SizeOfStruct = sizeof(IMAGEHLP_SYMBOL64);
  g_symbol->MaxNameLength = 1024;
  if (g_help.getSymFromAddr(process, pc, &displacement, g_symbol)) name = undecorated(g_symbol->Name);
  if (!g_help.getLineFromAddr) return;
  IMAGEHLP_LINE64 line{};
  line.SizeOfStruct = sizeof line;
  DWORD lineDisplacement = 0;
  SetLastError(0);  // the error line names this lookup's error, not one left by an earlier call
  if (g_help.getLineFromAddr(process, pc, &lineDisplacement, &line)) {
    std::fprintf(out, "%lu: %s(%lu) %+ld bytes (%s)\n", walk, line.FileName, static_cast<unsigned long>(line.LineNumber),
                 static_cast<long>(lineDisplacement), name.c_str());
  } else if (const DWORD error = GetLastError(); error != ERROR_INVALID_ADDRESS && error != 0 && index != 0) {
    // Wine's dbghelp fails without an error code for code that has no line information: nothing to report.
    std::fprintf(out, "%lu: SymGetLineFromAddr(): GetLastError = %lu\n", walk, error);
  }
}

STACKFRAME64 frameOf(const CONTEXT& context) {
  STACKFRAME64 frame{};
  frame.AddrPC.Offset = context.Rip;
  frame.AddrPC.Mode = AddrModeFlat;
  frame.AddrFrame.Offset = context.Rbp;
  frame.AddrFrame.Mode = AddrModeFlat;
  frame.AddrStack.Offset = context.Rsp;
  frame.AddrStack.Mode = AddrModeFlat;
  return frame;
}

// A jump to nowhere (a call through a null pointer) faults outside every module, where StackWalk64 cannot
// start. That frame is written, and the walk goes on from the return address the call pushed, as for a
// function that keeps nothing on the stack. Returns the index of the walk's next frame: 0 when the context
// is in a module, 1 after a step out, -1 when there is nowhere to go on to.
int stepOutOfNowhere(HANDLE process, CONTEXT* context, FILE* out, unsigned long walk) {
  if (g_help.getModuleBase(process, context->Rip)) return 0;
  writeFrame(process, frameOf(*context), 0, out, walk);
  DWORD64 ret = 0;
  if (!ReadProcessMemory(process, reinterpret_cast<const void*>(context->Rsp), &ret, sizeof ret, nullptr) ||
      !g_help.getModuleBase(process, ret)) {
    SetLastError(0);
    return -1;
  }
  context->Rip = ret;
  context->Rsp += sizeof ret;
  return 1;
}

}  // namespace

namespace MemLeakCheck {

unsigned long walkNumber() { return g_walkNumber.load(); }

int Init() {
  if (g_help.loaded) return 0;
  g_help.library = LoadLibraryA("dbghelp.dll");
  if (!g_help.library) {
    CRASH_TRACE(DBG::LEVEL_WARNING, "MemLeakCheck::Init", "LoadLibrary(\"dbghelp.dll\") failed: " << GetLastError());
    return 1;
  }
  bool all = lookUp(&g_help.cleanup, "SymCleanup");
  all = lookUp(&g_help.functionTableAccess, "SymFunctionTableAccess64") && all;
  lookUp(&g_help.getLineFromAddr, "SymGetLineFromAddr64");
  all = lookUp(&g_help.getModuleBase, "SymGetModuleBase64") && all;
  all = lookUp(&g_help.getModuleInfo, "SymGetModuleInfo64") && all;
  all = lookUp(&g_help.getOptions, "SymGetOptions") && all;
  all = lookUp(&g_help.getSymFromAddr, "SymGetSymFromAddr64") && all;
  all = lookUp(&g_help.initialize, "SymInitialize") && all;
  all = lookUp(&g_help.setOptions, "SymSetOptions") && all;
  all = lookUp(&g_help.stackWalk, "StackWalk64") && all;
  all = lookUp(&g_help.undecorate, "UnDecorateSymbolName") && all;
  all = lookUp(&g_help.loadModule, "SymLoadModule64") && all;
  if (!all) {
    CRASH_TRACE(DBG::LEVEL_WARNING, "MemLeakCheck::Init", "GetProcAddress(): some required function not found.");
    FreeLibrary(g_help.library);
    g_help.library = nullptr;
    return 1;
  }
  g_help.loaded = true;
  return 0;
}

void loadModuleSymbols(HANDLE process, DWORD processId, FILE* out) {
  std::list<ModuleRecord> modules;
  if (!listModulesToolhelp(processId, &modules)) listModulesPsapi(out, &modules, process);
  for (const ModuleRecord& m : modules)
    g_help.loadModule(process, nullptr, m.imagePath.c_str(), m.moduleName.c_str(), m.loadAddress,
                      static_cast<DWORD>(m.imageSize));
}

void walkStack(HANDLE process, HANDLE thread, const CONTEXT* context, FILE* out) {
  if (!out) out = stdout;
  if (!g_help.loaded) {
    if (g_firstWalk) Init();
    if (!g_help.loaded) {
      std::fprintf(out, "%lu: Stackwalker not initialized (or was not able to initialize)!\n", g_walkNumber.load());
      g_firstWalk = false;
      return;
    }
  }
  const bool locked = g_walkerLock.take();
  const unsigned long walk = ++g_walkNumber;
  if (!g_symbol) g_symbol = static_cast<IMAGEHLP_SYMBOL64*>(std::malloc(kSymbolBufferSize));
  if (g_symbol) {
    char date[16] = {}, time[16] = {};
    _strdate(date);
    _strtime(time);
    std::fprintf(out, "%lu: %s %s\n", walk, date, time);
    if (!g_firstWalk || initialiseSymbolEngine(process, out, walk)) {
      g_firstWalk = false;
      // StackWalk64 updates the context it is given: walk a copy.
      CONTEXT copy = *context;
      const int first = stepOutOfNowhere(process, &copy, out, walk);
      STACKFRAME64 frame = frameOf(copy);
      for (int i = first; i < crash::kMaxFrames && first >= 0; ++i) {
        if (!g_help.stackWalk(IMAGE_FILE_MACHINE_AMD64, process, thread, &frame, &copy, nullptr,
                              g_help.functionTableAccess, g_help.getModuleBase, nullptr))
          break;
        writeFrame(process, frame, i, out, walk);
        if (frame.AddrReturn.Offset == 0) {
          SetLastError(0);
          break;
        }
      }
      if (GetLastError() != 0) std::fprintf(out, "\n%lu: StackWalk(): GetLastError = %lu\n", walk, GetLastError());
    }
  }
  if (locked) LeaveCriticalSection(&g_walkerLock.cs);
}

}  // namespace MemLeakCheck
