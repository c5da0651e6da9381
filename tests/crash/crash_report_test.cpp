// Children that fail on purpose, and what they leave behind: the exceptions log entry (first line, module
// offset, a walk naming the failing source line), the trace of that entry, the minidump, the FATAL lines of
// the abort and pure-call paths, an appending log with rotation, and no hang when a sink fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "crash_report_fixture.h"
#include "crash_test_platform.h"
#include "temp_dir.h"

namespace {

using crash_test::CrashRun;

struct EntryCase {
  const char* mode;
  const char* code;
  const char* detail;    // the first line's text between the address and the module
  const char* function;  // the frame the walk must name
  bool exactLine;        // the frame's line is the one marked "CRASH-LINE <mode>"
  const char* fatal;     // a FATAL trace expected before the report, or null
};

const EntryCase kEntryCases[] = {
    {"null_read", "C0000005", "ACCESS VIOLATION  read attempt to address 0x00000000 ", "crash_null_read", true,
     nullptr},
    {"write_0x10", "C0000005", "ACCESS VIOLATION  write attempt to address 0x00000010 ", "crash_write_0x10", true,
     nullptr},
    {"divide", "C0000094", "INT DIVIDE BY ZERO ", "crash_divide", true, nullptr},
    {"stack_overflow", "C00000FD", "STACK OVERFLOW ", "crash_recurse", false, nullptr},
    {"pure_call", "C0000005", "ACCESS VIOLATION  write attempt to address 0x00000000 ", "PureBase::callHook", true,
     "pure virtual function called!..."},
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.mode; }

class CrashEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(CrashEntry, LogEntryWalkTraceAndDump) {
  if (!crash_test::crashChildrenSupported()) GTEST_SKIP() << "crash children do not run in sanitizer builds";
  const EntryCase& c = GetParam();
  CrashRun run(c.mode);
  ASSERT_TRUE(run.finished) << "the child hung";
  EXPECT_NE(run.exitCode, 0);

  const std::string log = run.log();
  ASSERT_FALSE(log.empty()) << "no exceptions log";
  const std::string first = log.substr(0, log.find('\n'));
  const std::regex firstLine(std::string("######## EXCEPTION: 0x") + c.code +
                             " at address: 0x([0-9A-F]{8,}): " + crash_test::escape(c.detail) + "in " +
                             crash_test::escape(crash_test::childModuleName()));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, firstLine)) << first;

  // The reported address is the distance from the child module's window start: inside the failing
  // function (pure calls fail in the library's handler, linked into the child).
  if (run.expectedFunction() == c.function) {
    const uint64_t reported = std::stoull(m[1].str(), nullptr, 16);
    EXPECT_GE(reported, run.expectedOffset()) << first;
    EXPECT_LT(reported, run.expectedOffset() + 0x400) << first;
  }

  // The walk: a header line, then a frame in the child's source file at the marked line.
  const std::regex header(R"((\d+): \d\d/\d\d/\d\d \d\d:\d\d:\d\d)");
  const std::regex frame(std::string(R"((\d+): .*crash_child\.cpp\((\d+)\) [+-]\d+ bytes \()") + c.function +
                         R"(\))");
  bool sawHeader = false, sawFrame = false;
  std::istringstream lines(log);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    if (std::regex_match(line, header)) sawHeader = true;
    if (std::regex_match(line, m, frame)) {
      sawFrame = true;
      if (c.exactLine) {
        EXPECT_EQ(std::stoi(m[2].str()), crash_test::markedLine(c.mode)) << line;
      }
    }
  }
  EXPECT_TRUE(sawHeader) << log;
  EXPECT_TRUE(sawFrame) << log;

  // The trace holds the entry just written, once; a FATAL line comes first where one is expected.
  const std::string trace = run.trace();
  EXPECT_NE(trace.find(first), std::string::npos) << trace;
  EXPECT_EQ(crash_test::count(trace, "######## EXCEPTION"), 1u) << trace;
  if (c.fatal) {
    const size_t fatal = trace.find(c.fatal);
    EXPECT_NE(fatal, std::string::npos) << trace;
    EXPECT_LT(fatal, trace.find("######## EXCEPTION")) << trace;
  }

  EXPECT_EQ(run.dump().substr(0, 4), "MDMP");
}

INSTANTIATE_TEST_SUITE_P(Children, CrashEntry, ::testing::ValuesIn(kEntryCases),
                         [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.mode); });

// A frame or stack pointer clobbered before the fault (what a stack buffer overrun leaves): the unwinder
// that reads through it may give a short walk, but the entry's first line and the dump are written.
TEST(CrashEntryClobbered, FirstLineAndDumpDespiteAClobberedStack) {
  if (!crash_test::crashChildrenSupported()) GTEST_SKIP() << "crash children do not run in sanitizer builds";
  for (const std::string& mode : crash_test::clobberedModes()) {
    CrashRun run(mode);
    ASSERT_TRUE(run.finished) << mode << ": the child hung";
    EXPECT_NE(run.exitCode, 0) << mode;
    EXPECT_EQ(run.log().rfind("######## EXCEPTION: 0xC0000005 at address: 0x", 0), 0u) << mode << ": " << run.log();
    EXPECT_NE(run.log().find("ACCESS VIOLATION  write attempt to address 0x00000010 in " +
                             crash_test::childModuleName()),
              std::string::npos)
        << mode << ": " << run.log();
    EXPECT_EQ(run.dump().substr(0, 4), "MDMP") << mode;
  }
}

// A call through a null pointer faults at address 0, in no module: the walk names that frame and goes on
// from the caller, whose call is the marked line.
TEST(CrashEntryNullCall, WalkGoesOnFromTheCaller) {
  if (!crash_test::crashChildrenSupported()) GTEST_SKIP() << "crash children do not run in sanitizer builds";
  CrashRun run("null_call");
  ASSERT_TRUE(run.finished) << "the child hung";
  const std::string log = run.log();
  EXPECT_EQ(log.rfind("######## EXCEPTION: 0xC0000005 at address: 0x00000000: ACCESS VIOLATION ", 0), 0u) << log;
  EXPECT_NE(log.find(" in <UNKNOWN>\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": (-nosymbols- PC == 0)\n"), std::string::npos) << log;
  const std::regex caller(R"(\d+: .*crash_child\.cpp\((\d+)\) [+-]\d+ bytes \(crash_null_call\)\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, caller)) << log;
  EXPECT_EQ(std::stoi(m[1].str()), crash_test::markedLine("null_call")) << log;
}

// The dump shows the failure on the thread that failed, and on no other: every other thread's registers are
// its own, its stack pointer inside its own stack (a stack overflow is reported from a helper thread on
// Windows, which must not appear to have failed too).
TEST(CrashDump, OnlyTheFailedThreadShowsTheFailure) {
  if (!crash_test::crashChildrenSupported()) GTEST_SKIP() << "crash children do not run in sanitizer builds";
  for (const char* mode : {"threads_dump", "stack_overflow", "thread_overflow"}) {
    CrashRun run(mode);
    ASSERT_TRUE(run.finished) << mode;
    const std::string dump = run.dump();
    const crash_test::DumpThread failed = crash_test::dumpExceptionThread(dump);
    ASSERT_TRUE(failed.hasContext) << mode;
    const std::vector<crash_test::DumpThread> threads = crash_test::dumpThreads(dump);
    size_t found = 0;
    for (const crash_test::DumpThread& t : threads) {
      if (t.tid == failed.tid) {
        ++found;
        continue;
      }
      if (!t.hasContext) continue;
      EXPECT_NE(t.rip, failed.rip) << mode << ": thread " << t.tid << " shows the failure too";
      EXPECT_TRUE(t.rsp >= t.stackStart && t.rsp <= t.stackStart + t.stackBytes)
          << mode << std::hex << ": thread " << t.tid << " has its stack pointer 0x" << t.rsp
          << " outside its stack [0x" << t.stackStart << ", +0x" << t.stackBytes << ")";
    }
    EXPECT_EQ(found, 1u) << mode << ": the failed thread is not in the thread list";
  }
}

// An abort, and an uncaught exception that ends in one, give the FATAL line and no entry.
TEST(CrashAbort, AbortAndUncaughtExceptionTraceFatal) {
  if (!crash_test::crashChildrenSupported()) GTEST_SKIP() << "crash children do not run in sanitizer builds";
  for (const char* mode : {"abort", "uncaught"}) {
    CrashRun run(mode);
    ASSERT_TRUE(run.finished) << mode;
    EXPECT_NE(run.exitCode, 0) << mode;
    EXPECT_NE(run.trace().find("aborting application!..."), std::string::npos) << mode << ": " << run.trace();
    EXPECT_EQ(run.log(), "") << mode;
  }
}

// A second failure adds its entry behind the first; each trace shows only its own entry.
TEST(CrashLog, SecondCrashKeepsTheFirstEntry) {
  if (!crash_test::crashChildrenSupported()) GTEST_SKIP() << "crash children do not run in sanitizer builds";
  cipc_test::TempDir dir("crashlog");
  CrashRun first("null_read", dir.str());
  CrashRun second("divide", dir.str());
  ASSERT_TRUE(first.finished && second.finished);
  const std::string log = second.log();
  EXPECT_EQ(crash_test::count(log, "######## EXCEPTION"), 2u) << log;
  EXPECT_LT(log.find("0xC0000005"), log.find("0xC0000094")) << log;
  EXPECT_EQ(crash_test::count(second.trace(), "######## EXCEPTION"), 1u);
  EXPECT_NE(second.trace().find("INT DIVIDE BY ZERO"), std::string::npos);
}

// Two processes that fail at the same time into one log: the second entry follows the first whole, instead of
// landing between the first one's first line and its walk.
TEST(CrashLog, EntriesOfTwoProcessesDoNotMix) {
  if (!crash_test::crashChildrenSupported()) GTEST_SKIP() << "crash children do not run in sanitizer builds";
  cipc_test::TempDir dir("crashlog");
  std::thread slow([&] { CrashRun run(crash_test::slowReportMode(), dir.str()); });
  const std::string logFile = crash_test::exceptionsLogIn(dir.str());
  for (int i = 0; i < 6000 && crash_test::readFile(logFile).find('\n') == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  CrashRun quick("divide", dir.str());
  slow.join();
  const std::string log = crash_test::readFile(logFile);
  ASSERT_EQ(crash_test::count(log, "######## EXCEPTION"), 2u) << log;
  const size_t second = log.find("######## EXCEPTION: 0xC0000094");
  ASSERT_NE(second, std::string::npos) << log;
  ASSERT_EQ(log.find("######## EXCEPTION: 0xC0000005"), 0u) << log;
  const std::string firstEntry = log.substr(0, second);
  EXPECT_NE(firstEntry.find("\n1: "), std::string::npos) << log;  // its walk
  EXPECT_EQ(firstEntry.find("(crash_divide)"), std::string::npos) << log;
}

// A log of 1 MiB or more moves to ".old" before the next entry.
TEST(CrashLog, RotatesAtOneMebibyte) {
  if (!crash_test::crashChildrenSupported()) GTEST_SKIP() << "crash children do not run in sanitizer builds";
  cipc_test::TempDir dir("crashrot");
  CrashRun probe("installed", dir.str());
  ASSERT_EQ(probe.exitCode, 0);
  const std::string filler(0x100000, 'x');
  {
    std::ofstream f(probe.logPath(), std::ios::binary);
    f << filler;
  }
  CrashRun run("null_read", dir.str());
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(crash_test::readFile(probe.logPath() + ".old"), filler);
  EXPECT_EQ(run.log().rfind("######## EXCEPTION", 0), 0u) << run.log().substr(0, 200);

  // Just below the limit the log keeps growing.
  {
    std::ofstream f(probe.logPath(), std::ios::binary);
    f << std::string(0x100000 - 1, 'y');
  }
  CrashRun again("null_read", dir.str());
  EXPECT_EQ(again.log().rfind(std::string(0x100000 - 1, 'y'), 0), 0u);
  EXPECT_EQ(crash_test::readFile(probe.logPath() + ".old"), filler);
}

// A sink that fails while it holds its lock, which the report's trace then waits for: the entry and the
// dump are there, and the child ends.
TEST(CrashLog, FailingSinkDoesNotHangTheReport) {
  if (!crash_test::crashChildrenSupported()) GTEST_SKIP() << "crash children do not run in sanitizer builds";
  CrashRun run("sink_crash");
  ASSERT_TRUE(run.finished) << "the child hung";
  EXPECT_EQ(run.log().rfind("######## EXCEPTION: 0xC0000005", 0), 0u) << run.log();
  EXPECT_NE(run.log().find("write attempt to address 0x00000000 in "), std::string::npos) << run.log();
  EXPECT_NE(run.log().find("CrashingSink::write)"), std::string::npos) << run.log();
  EXPECT_EQ(run.dump().substr(0, 4), "MDMP");
}

// Without a usable folder nothing is installed and the paths stay empty.
TEST(CrashInstall, PathsFollowZtStdLogfiles) {
  cipc_test::TempDir dir("crashinst");
  CrashRun run("installed", dir.str());
  ASSERT_EQ(run.exitCode, 0);
  EXPECT_NE(run.logPath().find("_Exceptions"), std::string::npos);
  EXPECT_NE(run.logPath().find("crash_child_exceptions.log"), std::string::npos) << run.logPath();
  EXPECT_NE(run.dumpPath().find("crash_child_minidump.dmp"), std::string::npos) << run.dumpPath();
}

}  // namespace

namespace {

// A host thread that prepared itself reports its own stack overflow; two threads failing together give one
// entry and end the process.
TEST(CrashThreads, OverflowInAPreparedThreadAndTwoFailingThreads) {
  if (!crash_test::crashChildrenSupported()) GTEST_SKIP() << "crash children do not run in sanitizer builds";
  CrashRun overflow("thread_overflow");
  ASSERT_TRUE(overflow.finished) << "the child hung";
  EXPECT_EQ(overflow.log().rfind("######## EXCEPTION: 0xC00000FD", 0), 0u) << overflow.log();
  EXPECT_NE(overflow.log().find("(crash_recurse)"), std::string::npos) << overflow.log();
  EXPECT_EQ(overflow.dump().substr(0, 4), "MDMP");

  CrashRun two("two_threads");
  ASSERT_TRUE(two.finished) << "the child hung";
  EXPECT_EQ(crash_test::count(two.log(), "######## EXCEPTION: 0xC0000005"), 1u) << two.log();
  EXPECT_EQ(crash_test::count(two.trace(), "######## EXCEPTION"), 1u) << two.trace();
}

}  // namespace
