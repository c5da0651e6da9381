// The Linux crash report: choosing the report files, the exceptions log entry, the minidump, the trace of the
// entry, and the abort and pure-call handlers. The signal handlers (signal_handlers.cpp) call Info.
// Order of a report: first line of the entry, minidump, stack walk, trace. Everything before the walk works
// on fixed buffers and system calls and reads nothing through the crashed thread's registers, so a clobbered
// stack still leaves the first line and the dump; the unwinder that does read through them runs guarded. A
// watchdog timer ends a report that hangs (a lock held by the crashed thread, an allocator it broke) by the
// reported signal, so a report never keeps the process alive.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cipc/crash.h"
#include "crash/crash_rules.h"
#include "crash/crash_trace.h"
#include "crash/line_buffer.h"
#include "crash/posix/crash_posix.h"

namespace {

char g_logPath[crash::kPathSize];
char g_dumpPath[crash::kPathSize];
constexpr unsigned kWatchdogSeconds = 20;
constexpr unsigned kTraceSeconds = 3;

// The entry being written, kept for its trace.
char g_entry[32768];

void copyPath(char* to, const std::string& from) {
  std::memcpy(to, from.c_str(), from.size() + 1);
}

// The first line of an entry: code, reported address, name, access text, module text.
void writeFirstLine(crash::ReportOutput* out, const crash::ExceptionRecord& rec) {
  static crash::ModuleList modules;
  MemLeakCheck::listModulesLoader(&modules);
  uint64_t reported = rec.address;
  const char* moduleText = "<UNKNOWN>";
  for (size_t i = 0; i < modules.count; ++i) {
    uint64_t offset = 0;
    if (crash::inModuleWindow(modules.records[i].loadAddress, modules.records[i].imageSize, rec.address,
                              &offset)) {
      reported = offset;
      moduleText = modules.records[i].moduleName;
      break;
    }
  }
  crash::LineBuffer<128> access;
  if (rec.code == crash::kAccessViolation && rec.numberParameters == 2 && rec.information[0] <= 1) {
    access.text(rec.information[0] == 0 ? " read" : " write").text(" attempt to address 0x");
    access.hex(rec.information[1]).ch(' ');
  }
  crash::LineBuffer<1024> line;
  line.text("######## EXCEPTION: 0x").hex(rec.code).text(" at address: 0x").hex(reported);
  line.text(": ").text(UnhandledException::exceptionName(rec.code)).ch(' ').text(access.c_str());
  line.text("in ").text(moduleText).ch('\n');
  out->write(line.c_str(), line.size());
}

}  // namespace

namespace UnhandledException {

const char* logPath() { return g_logPath; }
const char* dumpPath() { return g_dumpPath; }

void setUnhandledExceptionFilter(const char* /*traceName*/) {
  crash::rememberExecutablePath();
  const std::string application = crash::applicationName(crash::executablePath());
  const std::string folder = crash::logFolder(std::getenv("ZT_STD_LOGFILES"), std::getenv("XDG_STATE_HOME"),
                                              std::getenv("HOME"));
  crash::ReportPaths paths;
  if (folder.empty()) return;
  if (!crash::reportPaths(folder, application, '/', &paths)) {
    CRASH_TRACE(DBG::LEVEL_ERROR, "UnhandledException::setUnhandledExceptionFilter",
                "exception log path too long: '" << folder << "'!");
    return;
  }
  if (!crash::createDirectories(paths.directory)) {
    CRASH_TRACE(DBG::LEVEL_ERROR, "UnhandledException::setUnhandledExceptionFilter",
                "failed to create directory '" << paths.directory << "'!");
    return;
  }
  copyPath(g_logPath, paths.log);
  copyPath(g_dumpPath, paths.dump);
  tzset();  // the walk's local time then needs no file and no allocation
  crash::installSignalHandlers();
  prepareThread();
}

long writeExceptionLog(const char* path, crash::ExceptionPointers* pointers, long result,
                       void (*afterFirstLine)(crash::ExceptionPointers*)) {
  const int fd = path ? crash::openExceptionsLog(path) : -1;
  crash::ReportOutput out{fd >= 0 ? fd : STDOUT_FILENO, g_entry, sizeof g_entry, 0};
  g_entry[0] = '\0';
  writeFirstLine(&out, *pointers->record);
  if (afterFirstLine) afterFirstLine(pointers);
  // The unwinder starts here, on the signal handler's stack, to pass through the signal frame; a frame
  // pointer or stack pointer that the failure clobbered makes it fault, which ends only the capture.
  crash::runGuarded([](void* c) { MemLeakCheck::captureFrames(static_cast<const ucontext_t*>(c)); },
                    const_cast<ucontext_t*>(pointers->context));
  struct Walk {
    const ucontext_t* context;
    crash::ReportOutput* out;
  } walk{pointers->context, &out};
  crash::onReportStack(
      [](void* w) {
        auto* walk = static_cast<Walk*>(w);
        MemLeakCheck::walkStack(walk->context, walk->out);
      },
      &walk);
  if (fd >= 0) close(fd);
  return result;
}

void writeMiniDumpFromException(crash::ExceptionPointers* pointers) {
  if (!g_dumpPath[0]) {
    CRASH_TRACE(DBG::LEVEL_ERROR, "UnhandledException::writeMiniDumpFromException", "invalid minidump filename!");
    return;
  }
  if (!pointers) return;  // a Linux dump needs the crashed thread's context
  const int fd = open(g_dumpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  static crash::ModuleList modules;
  MemLeakCheck::listModulesLoader(&modules);
  crash::ThreadSnapshot* threads = nullptr;
  const size_t threadCount = crash::stopOtherThreads(pointers->context, &threads);
  crash::writeMinidump(fd, pointers, modules, threads, threadCount);
  crash::releaseOtherThreads();
  fsync(fd);
  close(fd);
}

long Info(crash::ExceptionPointers* pointers) {
  if (!g_logPath[0]) {
    CRASH_TRACE(DBG::LEVEL_ERROR, "UnhandledException::Info", "invalid exception log filename!");
    return 0;
  }
  const int signo = pointers->record->signal ? pointers->record->signal : SIGSEGV;
  crash::armWatchdog(signo, kWatchdogSeconds);
  const long result = writeExceptionLog(g_logPath, pointers, 1, writeMiniDumpFromException);
  // The trace may meet a sink lock that the failed thread holds: it gets a few seconds, not for ever.
  crash::armWatchdog(signo, kTraceSeconds);
  crash::onReportStack(
      [](void*) {
        DBG::DBG_Client2& client = DBG::DBG_Client2::instance();
        if (client.isActive(DBG::LEVEL_ERROR, "UnhandledException::Info"))
          client.trace(DBG::LEVEL_ERROR, "UnhandledException::Info", g_entry, "ZT_MemLeakCheck", __LINE__);
      },
      nullptr);
  crash::endWatchdog();
  return result;
}

void DbgAbortSignalHandler(int signo) {
  crash::armWatchdog(signo, kTraceSeconds);
  CRASH_TRACE(DBG::LEVEL_FATAL, "UnhandledException::DbgAbortSignalHandler", "aborting application!...");
  crash::endWatchdog();
}

void DbgPureCallHandler() {
  CRASH_TRACE(DBG::LEVEL_FATAL, "UnhandledException::DbgPureCallHandler", "pure virtual function called!...");
  volatile int* volatile zero = nullptr;
  *zero = 0;
  std::abort();
}

}  // namespace UnhandledException

namespace DBG {

bool installSETranslator() { return false; }

}  // namespace DBG

// The runtime calls this for a pure virtual call; defined here so that such a call is reported.
extern "C" CIPC_API void __cxa_pure_virtual() { UnhandledException::DbgPureCallHandler(); }
