// Linux side of the crash tests: the signal-to-exception rules, the log folder, and lldb reading the dump.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "crash/posix/crash_posix.h"
#include "child_process.h"
#include "cipc/crash.h"
#include "crash_report_fixture.h"
#include "crash_test_platform.h"

namespace crash_test {

std::string childModuleName() { return "crash_child"; }

bool crashChildrenSupported() { return std::string(CIPC_CRASH_SANITIZER).empty(); }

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

TEST(CrashPosix, StackOverflowIsAFaultNearTheStackPointer) {
  const uint64_t sp = 0x7ffd00010000;
  const struct {
    uint64_t fault, sp, guardLow, guardHigh;
    bool overflow;
  } cases[] = {
      {sp - 8, sp, 0, 0, true},               // a push or call
      {sp - 0x10000, sp, 0, 0, true},         // a large frame's probe
      {sp - 0x10001, sp, 0, 0, false},
      {sp + 0xFFF, sp, 0, 0, true},
      {sp + 0x1000, sp, 0, 0, false},
      {0, sp, 0, 0, false},                   // a null pointer
      {0x10, sp, 0, 0, false},
      {0x7f0000000100, 0x7f0000900000, 0x7f0000000000, 0x7f0000001000, true},  // in the thread's guard area
      {0x7f0000000100, 0, 0, 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(crash::looksLikeStackOverflow(c.fault, c.sp, c.guardLow, c.guardHigh), c.overflow) << std::hex << c.fault;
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

// Debian's lldb opens the dump with the executable and shows the failing function on the crashed thread.
TEST(CrashPosix, LldbShowsTheCrashingFunction) {
  if (!crash_test::crashChildrenSupported()) GTEST_SKIP() << "crash children do not run in sanitizer builds";
  const std::string lldb = lldbPath();
  if (lldb.empty()) GTEST_SKIP() << "lldb not installed";
  crash_test::CrashRun run("null_read");
  ASSERT_TRUE(run.finished);
  const std::string cmd = "PYTHONPATH=/usr/lib/llvm-14/lib/python3.11/dist-packages " + lldb +
                          " --no-lldbinit --batch -o 'target create --core \"" + run.dumpFile() + "\" \"" +
                          cipc_test::helper_path("crash_child") + "\"' -o 'thread backtrace' 2>&1";
  std::string output;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    pclose(p);
  }
  EXPECT_NE(output.find("crash_null_read"), std::string::npos) << output;
  EXPECT_NE(output.find("crash_child.cpp"), std::string::npos) << output;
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
