// Linux side of the crash tests: the signal-to-exception rules, the log folder, lldb reading the dump, what
// the dump holds, and the host's signals staying the host's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "crash/posix/crash_posix.h"
#include "child_process.h"
#include "cipc/crash.h"
#include "crash_report_fixture.h"
#include "crash_test_platform.h"

namespace crash_test {

std::string childModuleName() { return "crash_child"; }

bool crashChildrenSupported() { return std::string(CIPC_CRASH_SANITIZER).empty(); }

std::vector<std::string> clobberedModes() { return {"clobbered_frame", "clobbered_stack"}; }

std::string slowReportMode() { return "slow_report"; }

}  // namespace crash_test

namespace {

TEST(CrashPosix, SignalsBecomeExceptionCodes) {
  const struct {
    int signo, code;
    bool write, overflow;
    uint32_t exception;
    uint32_t parameters;
  } cases[] = {
      {SIGSEGV, SEGV_MAPERR, false, false, 0xC0000005, 2}, {SIGSEGV, SEGV_ACCERR, true, false, 0xC0000005, 2},
      {SIGBUS, BUS_ADRERR, false, false, 0xC0000005, 2},   {SIGSEGV, SEGV_MAPERR, true, true, 0xC00000FD, 2},
      {SIGFPE, FPE_INTDIV, false, false, 0xC0000094, 0},   {SIGFPE, FPE_INTOVF, false, false, 0xC0000095, 0},
      {SIGFPE, FPE_FLTDIV, false, false, 0xC000008E, 0},   {SIGFPE, FPE_FLTOVF, false, false, 0xC0000091, 0},
      {SIGFPE, FPE_FLTUND, false, false, 0xC0000093, 0},   {SIGFPE, FPE_FLTRES, false, false, 0xC000008F, 0},
      {SIGFPE, FPE_FLTINV, false, false, 0xC0000090, 0},   {SIGFPE, FPE_FLTSUB, false, false, 0xC000008C, 0},
      {SIGILL, ILL_ILLOPC, false, false, 0xC000001D, 0},   {SIGILL, ILL_PRVOPC, false, false, 0xC000001D, 0},
  };
  for (const auto& c : cases) {
    const crash::ExceptionRecord r = crash::exceptionFromSignal(c.signo, c.code, 0x10, 0x401234, c.write, c.overflow);
    EXPECT_EQ(r.code, c.exception) << c.signo << "/" << c.code;
    EXPECT_EQ(r.address, 0x401234u);
    EXPECT_EQ(r.numberParameters, c.parameters);
    if (c.parameters) {
      EXPECT_EQ(r.information[0], c.write ? 1u : 0u);
      EXPECT_EQ(r.information[1], 0x10u);
    }
  }
}

// Only the guard area below the real stack makes a stack overflow: a wild write just below the stack
// pointer of a thread with plenty of stack left is an access violation.
TEST(CrashPosix, StackOverflowIsAFaultInTheGuardArea) {
  const uint64_t low = 0x7f0000100000;  // the thread's lowest usable stack address
  const uint64_t guardLow = low - crash::kGuardReach, guardHigh = low;
  const struct {
    uint64_t fault, guardLow, guardHigh;
    bool overflow;
  } cases[] = {
      {low - 8, guardLow, guardHigh, true},                    // the push or call beyond the last byte
      {guardLow, guardLow, guardHigh, true},                   // a large frame's probe
      {guardLow - 1, guardLow, guardHigh, false},
      {low, guardLow, guardHigh, false},                       // inside the stack
      {low + 0x800000 - 8, guardLow, guardHigh, false},        // just below sp, 8 MiB of stack left
      {0, guardLow, guardHigh, false},                         // a null pointer
      {0x10, guardLow, guardHigh, false},
      {low - 8, 0, 0, false},                                  // no known area
  };
  for (const auto& c : cases)
    EXPECT_EQ(crash::looksLikeStackOverflow(c.fault, c.guardLow, c.guardHigh), c.overflow) << std::hex << c.fault;
}

TEST(CrashPosix, LogFolder) {
  const struct {
    const char *zt, *xdg, *home, *folder;
  } cases[] = {
      {"/logs", "/state", "/home/u", "/logs"},
      {"", "/state", "/home/u", "/state/Brenmoor/LogFiles"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/state/Brenmoor/LogFiles"},
      {nullptr, "relative", "/home/u", "/home/u/.local/state/Brenmoor/LogFiles"},  // XDG paths must be absolute
      {nullptr, "", "/home/u", "/home/u/.local/state/Brenmoor/LogFiles"},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(crash::logFolder(c.zt, c.xdg, c.home), c.folder) << (c.xdg ? c.xdg : "(unset)");
}

TEST(CrashPosix, ModuleListHoldsTheExecutableFirst) {
  static crash::ModuleList list;
  ASSERT_TRUE(MemLeakCheck::listModulesLoader(&list));
  EXPECT_STREQ(list.records[0].moduleName, "crash_tests");
  const uint64_t here = reinterpret_cast<uint64_t>(&MemLeakCheck::listModulesLoader);
  EXPECT_GE(here, list.records[0].loadAddress);
  EXPECT_LT(here, list.records[0].loadAddress + list.records[0].imageSize);
  EXPECT_GT(list.records[0].buildIdSize, 0u);
}

TEST(CrashPosix, AlternateSignalStackForEachThread) {
  std::thread([] {
    ASSERT_TRUE(UnhandledException::prepareThread());
    stack_t ss;
    ASSERT_EQ(sigaltstack(nullptr, &ss), 0);
    EXPECT_FALSE(ss.ss_flags & SS_DISABLE);
    EXPECT_GE(ss.ss_size, 131072u);
    EXPECT_TRUE(UnhandledException::prepareThread());  // a second call keeps it
  }).join();
}

std::string lldbPath() {
  for (const char* p : {"/usr/bin/lldb", "/usr/bin/lldb-14"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

std::string lldbBacktraces(const std::string& dumpFile) {
  const std::string cmd = "PYTHONPATH=/usr/lib/llvm-14/lib/python3.11/dist-packages " + lldbPath() +
                          " --no-lldbinit --batch -o 'target create --core \"" + dumpFile + "\" \"" +
                          cipc_test::helper_path("crash_child") + "\"' -o 'thread backtrace all' 2>&1";
  std::string output;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    pclose(p);
  }
  return output;
}

// Debian's lldb opens the dump with the executable and shows every thread's backtrace: the failing function
// on the crashed thread, and the function a second thread sleeps in.
TEST(CrashPosix, LldbShowsEveryThread) {
  if (!crash_test::crashChildrenSupported()) GTEST_SKIP() << "crash children do not run in sanitizer builds";
  if (lldbPath().empty()) GTEST_SKIP() << "lldb not installed";
  crash_test::CrashRun run("threads_dump");
  ASSERT_TRUE(run.finished);
  const std::string output = lldbBacktraces(run.dumpFile());
  EXPECT_NE(output.find("crash_null_read"), std::string::npos) << output;
  EXPECT_NE(output.find("crash_child.cpp"), std::string::npos) << output;
  EXPECT_NE(output.find("sleeping_thread"), std::string::npos) << output;
}

// The system information stream names the kernel and the processor as uname and /proc/cpuinfo do, where
// readers of the dump show them (they showed "Linux 0.0.0" and family 0).
TEST(CrashPosix, DumpNamesTheKernelAndTheProcessor) {
  if (!crash_test::crashChildrenSupported()) GTEST_SKIP() << "crash children do not run in sanitizer builds";
  crash_test::CrashRun run("threads_dump");
  ASSERT_TRUE(run.finished);
  const crash_test::DumpSystemInfo info = crash_test::dumpSystemInfo(run.dump());
  ASSERT_TRUE(info.present) << "no system information stream";
  utsname u;
  ASSERT_EQ(uname(&u), 0);
  unsigned major = 0, minor = 0;
  ASSERT_EQ(std::sscanf(u.release, "%u.%u", &major, &minor), 2);
  EXPECT_EQ(info.major, major);
  EXPECT_EQ(info.minor, minor);
  EXPECT_NE(info.text.find(u.release), std::string::npos) << info.text;
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line) && line.rfind("cpu family", 0) != 0) {
  }
  if (line.empty()) GTEST_SKIP() << "no cpu family in /proc/cpuinfo";
  EXPECT_EQ(std::to_string(info.processorLevel), line.substr(line.find(':') + 2));
}

// Every thread is in the dump with its stack; a stack overflow keeps the readable part of the stack (the
// stack pointer lies in the guard page there).
TEST(CrashPosix, DumpHoldsEveryThreadAndItsStack) {
  if (!crash_test::crashChildrenSupported()) GTEST_SKIP() << "crash children do not run in sanitizer builds";
  for (const char* mode : {"threads_dump", "stack_overflow", "thread_overflow"}) {
    crash_test::CrashRun run(mode);
    ASSERT_TRUE(run.finished) << mode;
    const std::vector<crash_test::DumpThread> threads = crash_test::dumpThreads(run.dump());
    ASSERT_GE(threads.size(), std::string(mode) == "stack_overflow" ? 1u : 2u) << mode;
    for (const crash_test::DumpThread& t : threads) EXPECT_GT(t.stackBytes, 0u) << mode << ": thread " << t.tid;
  }
}

// A SIGABRT that abort() did not raise (a supervisor's kill -ABRT) still ends the process by SIGABRT, after
// the FATAL line.
TEST(CrashPosix, SentAbortEndsTheProcess) {
  if (!crash_test::crashChildrenSupported()) GTEST_SKIP() << "crash children do not run in sanitizer builds";
  crash_test::CrashRun run("kill_abrt");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 128 + SIGABRT);
  EXPECT_NE(run.trace().find("aborting application!..."), std::string::npos) << run.trace();
}

// An abort() in another thread while a report is being written waits for that report: the entry keeps its
// walk and the dump is whole, and the process still ends.
TEST(CrashPosix, AbortDuringAReportWaitsForIt) {
  if (!crash_test::crashChildrenSupported()) GTEST_SKIP() << "crash children do not run in sanitizer builds";
  crash_test::CrashRun run("abort_during_report");
  ASSERT_TRUE(run.finished) << "the child hung";
  EXPECT_TRUE(run.exitCode == 128 + SIGSEGV || run.exitCode == 128 + SIGABRT) << run.exitCode;
  const std::string log = run.log();
  EXPECT_EQ(crash_test::count(log, "######## EXCEPTION: 0xC0000005"), 1u) << log;
  EXPECT_NE(log.find("crash_child_module_posix.cpp("), std::string::npos) << log;  // the walk
  EXPECT_EQ(run.dump().substr(0, 4), "MDMP");
  EXPECT_GE(crash_test::dumpThreads(run.dump()).size(), 1u);
}

// The host's handlers stay the host's: its SIGSEGV handler, installed first, runs after the report, and its
// pending alarm still reaches its own SIGALRM handler.
TEST(CrashPosix, HostHandlersRunAfterTheReport) {
  if (!crash_test::crashChildrenSupported()) GTEST_SKIP() << "crash children do not run in sanitizer builds";
  crash_test::CrashRun run("host_handlers");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 7) << "the host's SIGSEGV handler did not end the process";
  EXPECT_EQ(run.log().rfind("######## EXCEPTION: 0xC0000005", 0), 0u) << run.log();
  EXPECT_EQ(run.dump().substr(0, 4), "MDMP");
  EXPECT_TRUE(std::filesystem::exists(run.folder() + "/host_segv.txt"));
  EXPECT_TRUE(std::filesystem::exists(run.folder() + "/host_alarm.txt"));
}

}  // namespace

namespace {

// A failure inside malloc, with every later allocation failing too: the first line of the entry and the
// dump need no allocation, so both are there, and the process ends.
TEST(CrashPosix, FailureInsideTheAllocatorStillGivesTheEntry) {
  if (!crash_test::crashChildrenSupported()) GTEST_SKIP() << "crash children do not run in sanitizer builds";
  crash_test::CrashRun run("alloc_crash");
  ASSERT_TRUE(run.finished) << "the child hung";
  const std::string log = run.log();
  EXPECT_EQ(log.rfind("######## EXCEPTION: 0xC0000005 at address: 0x", 0), 0u) << log;
  EXPECT_NE(log.find("ACCESS VIOLATION  write attempt to address 0x00000000 in crash_child\n"), std::string::npos)
      << log;
  EXPECT_EQ(run.dump().substr(0, 4), "MDMP");
}

}  // namespace
