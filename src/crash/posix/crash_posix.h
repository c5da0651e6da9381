// What the Linux crash reporter's files share: the exception record made from a signal, the module list read
// from the dynamic loader, the walker and the report writers. Everything reachable from the signal handler
// works on preallocated storage and file descriptors until the stack walk, which is the first step that may
// allocate (symbol lookup through libdw).
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <string>

namespace crash {

// The Windows-shaped record of a failure, made from a signal.
struct ExceptionRecord {
  uint32_t code = 0;              // 0xC0000005, 0xC0000094, ...
  uint64_t address = 0;           // where it happened (the instruction)
  uint32_t numberParameters = 0;  // 2 for an access violation or stack overflow
  uint64_t information[2] = {};   // 0 read / 1 write, the inaccessible address
  int signal = 0;                 // the signal and its si_code, for the minidump
  int signalCode = 0;
  uint64_t faultAddress = 0;      // si_addr
};

struct ExceptionPointers {
  ExceptionRecord* record;
  const ucontext_t* context;
};

// The record for a signal; stackOverflow turns a SIGSEGV into 0xC00000FD.
ExceptionRecord exceptionFromSignal(int signo, int siCode, uint64_t faultAddress, uint64_t pc, bool writeAccess,
                                    bool stackOverflow);

// How far below a stack's lowest usable address a fault still counts as running out of it: the guard page
// and a large frame's stack probe.
constexpr uint64_t kGuardReach = 64 * 1024 + 4096;

// Whether a SIGSEGV at faultAddress is a stack overflow: the address lies in the failing thread's guard area
// [guardLow, guardHigh), the kGuardReach (plus the guard size) below the thread's real stack. A fault anywhere
// else, however close to the stack pointer, is an access violation; an unknown area (0, 0) has none.
bool looksLikeStackOverflow(uint64_t faultAddress, uint64_t guardLow, uint64_t guardHigh);

// A thread's registers as the minidump needs them (the crashed one's from its signal, the others' from the
// report signal each of them answered).
struct ThreadSnapshot {
  uint32_t tid;
  std::atomic<bool> ready;
  gregset_t gregs;
  bool hasFloatingPoint;
  uint8_t floatingPoint[512];  // the FXSAVE image
};
constexpr size_t kMaxThreads = 256;

// The signal a report uses for its watchdog timer and to stop the other threads: SIGRTMAX, installed only
// while a report runs.
inline int reportSignal() { return SIGRTMAX; }

// One loaded module as the dynamic loader reports it. The texts belong to the loader (or to this reporter for
// the executable) and stay valid while the module is loaded.
struct ModuleRecord {
  const char* imagePath;
  const char* moduleName;  // the image path after its last '/'
  uint64_t loadAddress;    // lowest mapped address of the module
  uint64_t imageSize;      // extent of its loadable segments
  const uint8_t* buildId;  // GNU build id note, or null
  uint32_t buildIdSize;
};

constexpr size_t kMaxModules = 1024;
struct ModuleList {
  ModuleRecord records[kMaxModules];
  size_t count;
};

// The path of the executable, read once at installation.
const char* executablePath();
void rememberExecutablePath();

// Where a report goes: a descriptor, and a copy of the entry kept for its trace.
struct ReportOutput {
  int fd;
  char* tee = nullptr;
  size_t teeCapacity = 0;
  size_t teeUsed = 0;
  void write(const char* text, size_t size);
};

// Writes a text to a descriptor, retrying short writes.
void writeAll(int fd, const char* text, size_t size);

// Opens the exceptions log for appending, locked against other processes' entries until it is closed, first
// moving a log of kLogRotateSize or more to "<path>.old". -1 when it cannot be opened. No allocation.
int openExceptionsLog(const char* path);

// The log folder: ZT_STD_LOGFILES when set and not empty, else $XDG_STATE_HOME (when absolute) or
// $HOME/.local/state, followed by "/Brenmoor/LogFiles"; empty when neither can be found.
std::string logFolder(const char* ztStdLogfiles, const char* xdgStateHome, const char* home);

// Creates a directory with its missing parents (new folders 0700). true when it exists afterwards.
bool createDirectories(const std::string& path);

// Reads memory of this process without faulting; false when it is not readable.
bool readMemory(uint64_t address, void* out, size_t size);

// The thread id of the caller (gettid).
pid_t currentThreadId();

// The minidump: threads[0] is the crashed thread (pointers' context), the others follow; a thread whose
// snapshot is not ready is left out.
bool writeMinidump(int fd, const ExceptionPointers* pointers, const ModuleList& modules,
                   const ThreadSnapshot* threads, size_t threadCount);

// The signal handlers; installed once. The previous actions are kept and put back after a report.
void installSignalHandlers();

// Runs step on the report stack (1 MiB), or here when there is none.
void onReportStack(void (*step)(void*), void* arg);

// Runs step so that a SIGSEGV or SIGBUS inside it ends the step instead of the process; false when it did.
// Only from the signal handler of the reporting thread.
bool runGuarded(void (*step)(void*), void* arg);

// A report that has not called endWatchdog within seconds ends the process by signo, as without a handler.
// Called again, the time starts anew.
void armWatchdog(int signo, unsigned seconds);
void endWatchdog();

// Stops every other thread of the process in the report signal's handler and collects its registers.
// Returns the snapshots, the crashed thread first, until releaseOtherThreads lets them go on.
size_t stopOtherThreads(const ucontext_t* crashed, ThreadSnapshot** threads);
void releaseOtherThreads();

}  // namespace crash

namespace MemLeakCheck {

// Lists the modules of this process through dl_iterate_phdr, without allocating; true when there is one.
bool listModulesLoader(crash::ModuleList* list);

// Opens the symbol session (libdw). 0 on success, 1 on failure.
int Init();

// Reports the process's modules to the symbol session.
void loadModuleSymbols(crash::ReportOutput* out);

// Takes the frames of the crashed code for context while still on the signal handler's stack: the unwinder
// must start there to pass through the signal frame. The next walk of that context uses them.
void captureFrames(const ucontext_t* context);

// Writes the walk of the stack given by context (the signal's context) to out (null: standard output).
void walkStack(const ucontext_t* context, crash::ReportOutput* out);

}  // namespace MemLeakCheck

namespace UnhandledException {

long Info(crash::ExceptionPointers* pointers);
// afterFirstLine, when given, runs between the entry's first line and the walk (the handler writes the dump
// there, so that a walk that never ends still leaves the first line and the dump).
long writeExceptionLog(const char* logPath, crash::ExceptionPointers* pointers, long result,
                       void (*afterFirstLine)(crash::ExceptionPointers*) = nullptr);
void writeMiniDumpFromException(crash::ExceptionPointers* pointers);
void DbgAbortSignalHandler(int signo);
[[noreturn]] void DbgPureCallHandler();

}  // namespace UnhandledException
