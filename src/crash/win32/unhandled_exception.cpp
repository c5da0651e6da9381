// The Windows crash report: choosing the report files, the unhandled-exception filter and its entry in the
// exceptions log, the minidump, the trace of the entry, the stack-overflow hand-off, and the abort and
// pure-call handlers.
// Order of a report: first line of the entry, minidump, walk, then the trace, which runs on a helper thread
// with a bounded wait: a sink whose lock the failed thread holds cannot keep the process alive. The first line
// and the dump read nothing through the failed thread's registers, so a clobbered stack still leaves both.
// After the report the filter ends the process with the exception's code, as the system would: the host's
// runtime may have chained its own frame filter to this one, and its handler would let the thread return.
// A stack overflow leaves too little stack for a report and, under Wine, never reaches the filter: a vectored
// handler hands it to a reporter thread, which reports with the failed thread's context and ends the process.
#include <windows.h>

#include <dbghelp.h>
#include <io.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "cipc/crash.h"
#include "crash/crash_rules.h"
#include "crash/crash_trace.h"
#include "crash/win32/crash_win32.h"

namespace {

char g_logPath[crash::kPathSize];
char g_dumpPath[crash::kPathSize];
bool g_installed = false;
long g_entryStart = 0;  // where the entry being written begins in the log
long g_entryEnd = -1;   // and where it ended (-1: at the log's end)

// The thread writing a report, so that a second failure neither reports over it nor loops.
volatile LONG g_reporter = 0;

constexpr DWORD kTraceWaitMs = 3000;
constexpr ULONG kStackGuarantee = 64 * 1024;

void copyPath(char* to, const std::string& from) { std::memcpy(to, from.c_str(), from.size() + 1); }

// Another process failing at the same time appends to the same log: an entry is written while holding a lock
// of one byte far beyond any log's end, which keeps the other entry out without refusing any write. A lock
// held too long (a report that hangs) is given up on, so that the entry is still written. The wait is long: a
// dump and walk of a busy process take many seconds under Wine, over 40 on a loaded machine.
OVERLAPPED entryLockPlace() {
  OVERLAPPED at{};
  at.OffsetHigh = 0x7FFFFFFF;
  return at;
}

HANDLE handleOf(FILE* f) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))); }

void lockForEntry(FILE* f) {
  OVERLAPPED at = entryLockPlace();
  const ULONGLONG giveUp = GetTickCount64() + 120000;
  while (!LockFileEx(handleOf(f), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    if (GetLastError() != ERROR_LOCK_VIOLATION && GetLastError() != ERROR_IO_PENDING) return;
    if (GetTickCount64() >= giveUp) return;
    Sleep(10);
  }
}

void closeExceptionsLog(FILE* f) {
  std::fflush(f);
  OVERLAPPED at = entryLockPlace();
  UnlockFileEx(handleOf(f), 0, 1, 0, &at);
  std::fclose(f);
}

FILE* openExceptionsLog(const char* path) {
  FILE* f = std::fopen(path, "ab");
  if (!f) return nullptr;
  lockForEntry(f);
  std::fseek(f, 0, SEEK_END);
  if (static_cast<uint64_t>(std::ftell(f)) >= crash::kLogRotateSize) {
    closeExceptionsLog(f);
    const std::string old = std::string(path) + ".old";
    std::remove(old.c_str());
    std::rename(path, old.c_str());
    f = std::fopen(path, "ab");
    if (!f) return nullptr;
    lockForEntry(f);
    std::fseek(f, 0, SEEK_END);
  }
  return f;
}

void writeFirstLine(FILE* out, const EXCEPTION_RECORD* rec) {
  std::list<ModuleRecord> modules;
  MemLeakCheck::listModulesPsapi(out, &modules, GetCurrentProcess());
  const uint64_t address = reinterpret_cast<uint64_t>(rec->ExceptionAddress);
  uint64_t reported = address;
  std::string moduleText = "<UNKNOWN>";
  for (const ModuleRecord& m : modules) {
    uint64_t offset = 0;
    if (crash::inModuleWindow(m.loadAddress, m.imageSize, address, &offset)) {
      reported = offset;
      moduleText = m.moduleName;
      break;
    }
  }
  char access[100] = "";
  if (rec->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && rec->NumberParameters == 2 &&
      rec->ExceptionInformation[0] <= 1)
    std::snprintf(access, sizeof access, " %s attempt to address 0x%8.8llX ",
                  rec->ExceptionInformation[0] == 0 ? "read" : "write",
                  static_cast<unsigned long long>(rec->ExceptionInformation[1]));
  std::fprintf(out, "######## EXCEPTION: 0x%8.8lX at address: 0x%8.8llX", static_cast<unsigned long>(rec->ExceptionCode),
               static_cast<unsigned long long>(reported));
  std::fprintf(out, ": %s %sin %s\n", UnhandledException::exceptionName(rec->ExceptionCode), access,
               moduleText.c_str());
  std::fflush(out);
}

// The entry just written, read back from the log.
std::string readEntry() {
  FILE* f = std::fopen(g_logPath, "rb");
  if (!f) return "";
  std::string text;
  if (std::fseek(f, g_entryStart, SEEK_SET) == 0) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // Another process's entry may follow this one by now.
    if (g_entryEnd >= g_entryStart && text.size() > static_cast<size_t>(g_entryEnd - g_entryStart))
      text.resize(static_cast<size_t>(g_entryEnd - g_entryStart));
  }
  std::fclose(f);
  return text;
}

DWORD WINAPI traceEntryThread(void* arg) {
  const std::string* text = static_cast<const std::string*>(arg);
  DBG::DBG_Client2& client = DBG::DBG_Client2::instance();
  if (client.isActive(DBG::LEVEL_ERROR, "UnhandledException::Info"))
    client.trace(DBG::LEVEL_ERROR, "UnhandledException::Info", text->c_str(), "ZT_MemLeakCheck", __LINE__);
  return 0;
}

// Runs fn(arg) on a new thread and waits for it at most ms; runs it here when no thread can be made.
void runBounded(LPTHREAD_START_ROUTINE fn, void* arg, DWORD ms) {
  HANDLE t = CreateThread(nullptr, 0, fn, arg, 0, nullptr);
  if (!t) {
    fn(arg);
    return;
  }
  WaitForSingleObject(t, ms);
  CloseHandle(t);
}

// The report of one failure: log entry, dump, trace. thread/threadId name the failed thread (null/0: this one).
LONG report(EXCEPTION_POINTERS* pointers, HANDLE thread, DWORD threadId) {
  if (!g_logPath[0]) {
    CRASH_TRACE(DBG::LEVEL_ERROR, "UnhandledException::Info", "invalid exception log filename!");
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const LONG result =
      UnhandledException::writeExceptionLog(g_logPath, pointers, EXCEPTION_EXECUTE_HANDLER, thread, threadId);
  // Kept beyond this call: a trace thread that outlives its wait still reads it.
  static std::string entry;
  entry = readEntry();
  runBounded(traceEntryThread, &entry, kTraceWaitMs);
  return result;
}

// Whether this thread may report now: false when it is already reporting (a failure inside the report) or
// when another thread's report did not end within a minute.
bool enterReport() {
  const LONG me = static_cast<LONG>(GetCurrentThreadId());
  for (int i = 0; i < 600; ++i) {
    const LONG owner = InterlockedCompareExchange(&g_reporter, me, 0);
    if (owner == 0) return true;
    if (owner == me) return false;
    Sleep(100);
  }
  return false;
}

struct Overflow {
  EXCEPTION_POINTERS* pointers;
  HANDLE thread;
  DWORD threadId;
};

DWORD WINAPI overflowReporter(void* arg) {
  auto* o = static_cast<Overflow*>(arg);
  report(o->pointers, o->thread, o->threadId);
  return 0;
}

LONG WINAPI vectoredHandler(EXCEPTION_POINTERS* pointers) {
  if (pointers->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW) return EXCEPTION_CONTINUE_SEARCH;
  if (!g_logPath[0] || !enterReport()) return EXCEPTION_CONTINUE_SEARCH;
  Overflow o{pointers, nullptr, GetCurrentThreadId()};
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &o.thread, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  HANDLE reporter = CreateThread(nullptr, 256 * 1024, overflowReporter, &o, 0, nullptr);
  if (reporter) {
    WaitForSingleObject(reporter, INFINITE);
    CloseHandle(reporter);
  }
  if (o.thread) CloseHandle(o.thread);
  TerminateProcess(GetCurrentProcess(), EXCEPTION_STACK_OVERFLOW);
  return EXCEPTION_CONTINUE_SEARCH;
}

// A dump written by another thread than the failed one (a stack overflow's reporter): Wine's dbghelp gives
// the exception's registers to the thread that writes the dump, whichever thread the exception information
// names, so a debugger would show the writer failing too, on a stack it never had. The writer's entry keeps
// its id and its own stack, without registers (left out, the thread list would keep the writer's room and
// readers would misread it; without its stack, the entry would point its stack at the file's start).
BOOL CALLBACK leaveOutWriter(void* writerId, PMINIDUMP_CALLBACK_INPUT in, PMINIDUMP_CALLBACK_OUTPUT out) {
  switch (in->CallbackType) {
    case ThreadCallback:
    case ThreadExCallback:
      if (in->Thread.ThreadId == static_cast<DWORD>(reinterpret_cast<uintptr_t>(writerId)))
        out->ThreadWriteFlags &= ThreadWriteThread | ThreadWriteStack;
      return TRUE;
    case IncludeThreadCallback:
    case IncludeModuleCallback:
    case ModuleCallback:
      return TRUE;
    default:  // no memory of our own to add, no cancelling
      return FALSE;
  }
}

template <typename F>
F runtimeFunction(const char* name) {
  HMODULE crt = GetModuleHandleA("msvcrt.dll");
  return crt ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(crt, name))) : nullptr;
}

void installHandlers() {
  SetUnhandledExceptionFilter(UnhandledException::Info);
  if (g_installed) return;
  AddVectoredExceptionHandler(1, vectoredHandler);
  signal(SIGABRT, UnhandledException::DbgAbortSignalHandler);
  using PurecallFn = void*(__cdecl*)(void(__cdecl*)());
  if (auto setPurecall = runtimeFunction<PurecallFn>("_set_purecall_handler"))
    setPurecall(UnhandledException::DbgPureCallHandler);
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  using AbortBehaviorFn = unsigned int(__cdecl*)(unsigned int, unsigned int);
  if (auto setAbort = runtimeFunction<AbortBehaviorFn>("_set_abort_behavior")) setAbort(0, 3);
  g_installed = true;
}

}  // namespace

namespace UnhandledException {

const char* logPath() { return g_logPath; }
const char* dumpPath() { return g_dumpPath; }

void setUnhandledExceptionFilter(const char* /*traceName*/) {
  static const char* const kName = "UnhandledException::setUnhandledExceptionFilter";
  wchar_t module[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(nullptr, module, MAX_PATH);
  const std::string application = crash::applicationName(n ? DBG::narrowText(module) : std::string());

  const char* variable = std::getenv("ZT_STD_LOGFILES");
  const std::string folder = variable && *variable ? std::string(variable) : crash::defaultLogFolder(kName);
  if (folder.empty()) return;
  crash::ReportPaths paths;
  if (!crash::reportPaths(folder, application, '\\', &paths)) {
    CRASH_TRACE(DBG::LEVEL_ERROR, kName, "exception log path too long: '" << folder << "'!");
    return;
  }
  if (!crash::createDirectory(paths.directory, kName)) {
    CRASH_TRACE(DBG::LEVEL_ERROR, kName, "failed to create directory '" << paths.directory << "'!");
    return;
  }
  copyPath(g_logPath, paths.log);
  copyPath(g_dumpPath, paths.dump);
  installHandlers();
  prepareThread();
}

bool prepareThread() {
  ULONG size = kStackGuarantee;
  return SetThreadStackGuarantee(&size) != 0;
}

LONG WINAPI Info(EXCEPTION_POINTERS* pointers) {
  // A failure inside the report, or another thread's report that never ended, ends the process too.
  if (enterReport()) {
    if (report(pointers, nullptr, 0) == EXCEPTION_CONTINUE_SEARCH) {
      InterlockedExchange(&g_reporter, 0);
      return EXCEPTION_CONTINUE_SEARCH;
    }
  }
  TerminateProcess(GetCurrentProcess(), pointers->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

long writeExceptionLog(const char* path, EXCEPTION_POINTERS* pointers, long result, HANDLE thread,
                       DWORD threadId) {
  FILE* file = path ? openExceptionsLog(path) : nullptr;
  FILE* out = file ? file : stdout;
  g_entryStart = file ? std::ftell(file) : 0;
  g_entryEnd = -1;
  writeFirstLine(out, pointers->ExceptionRecord);
  writeMiniDumpFromException(pointers, threadId);

  HANDLE own = nullptr;
  if (!thread) {
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &own, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    thread = own;
  }
  MemLeakCheck::walkStack(GetCurrentProcess(), thread, pointers->ContextRecord, out);
  if (own) CloseHandle(own);
  if (file) {
    std::fflush(file);
    g_entryEnd = std::ftell(file);
    closeExceptionsLog(file);
  } else {
    std::fflush(out);
  }
  return result;
}

void writeMiniDumpFromException(EXCEPTION_POINTERS* pointers, DWORD threadId) {
  static const char* const kName = "UnhandledException::writeMiniDumpFromException";
  if (!g_dumpPath[0]) {
    CRASH_TRACE(DBG::LEVEL_ERROR, kName, "invalid minidump filename!");
    return;
  }
  using WriteDumpFn = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                    PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);
  LibraryHandle help;
  WriteDumpFn writeDump = nullptr;
  if (!help.load("dbghelp.dll", kName) || !help.getProc(&writeDump, "MiniDumpWriteDump", kName)) return;
  HANDLE file = CreateFileA(g_dumpPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_WRITE_THROUGH, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const DWORD writer = GetCurrentThreadId();
  MINIDUMP_EXCEPTION_INFORMATION info{threadId ? threadId : writer, pointers, FALSE};
  MINIDUMP_CALLBACK_INFORMATION leaveOut{leaveOutWriter, reinterpret_cast<void*>(static_cast<uintptr_t>(writer))};
  writeDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, pointers ? &info : nullptr, nullptr,
            pointers && info.ThreadId != writer ? &leaveOut : nullptr);
  CloseHandle(file);
}

void __cdecl DbgAbortSignalHandler(int) {
  CRASH_TRACE(DBG::LEVEL_FATAL, "UnhandledException::DbgAbortSignalHandler", "aborting application!...");
}

void __cdecl DbgPureCallHandler() {
  CRASH_TRACE(DBG::LEVEL_FATAL, "UnhandledException::DbgPureCallHandler", "pure virtual function called!...");
  volatile int* volatile zero = nullptr;
  *zero = 0;
  std::abort();
}

}  // namespace UnhandledException

namespace DBG {

void SETranslator(unsigned int code, EXCEPTION_POINTERS* pointers) {
  // Declared here: other code catches it only with a catch-all handler.
  struct SEException {
    uint32_t code;
  };
  // Reported like an unhandled one, but the process goes on: the exception continues as a C++ object.
  if (enterReport()) {
    report(pointers, nullptr, 0);
    InterlockedExchange(&g_reporter, 0);
  }
  throw SEException{code};
}

// g++ offers no structured-exception translator (_set_se_translator belongs to another compiler's runtime).
bool installSETranslator() { return false; }

}  // namespace DBG

// g++ calls this for a pure virtual call (the runtime's pure-call handler is never reached): report it.
extern "C" CIPC_API void __cxa_pure_virtual() { UnhandledException::DbgPureCallHandler(); }
