// Hosts that link the shared library and fail: the report is written and the process ends as the failure
// would end it without the library (Windows: exit status 0xC0000005; Linux: SIGSEGV), with no code after the
// failure running, whichever thread fails. Switched off, the library leaves the host's own behaviour as it is.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "child_process.h"
#include "crash_report_fixture.h"
#include "crash_test_platform.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr uint32_t kCrashedStatus = 0xC0000005;
#else
constexpr uint32_t kCrashedStatus = 128 + 11;  // ended by SIGSEGV
#endif

struct HostRun {
  bool finished = false;
  uint32_t status = 0;
  bool codeRanOn = false;
  std::string log;
};

HostRun runHost(const std::string& program, const std::vector<std::string>& modeArgs, bool handlerOff = false) {
  cipc_test::TempDir dir("crashhost");
  std::vector<std::string> args = modeArgs;
  args.push_back(dir.str());
  std::vector<std::string> env = {"ZT_STD_LOGFILES=" + (fs::path(dir.str()) / "logs").string()};
  if (handlerOff) env.push_back("DEBUGTRACE_EXCEPTION_HANDLER=off");
  HostRun r;
  cipc_test::ChildProcess child;
  if (!child.start(cipc_test::helper_path(program), args, env)) return r;
  int code = -1;
  r.finished = child.wait(180000, &code);  // a hang guard; under a loaded Wine a report takes tens of seconds
  r.status = static_cast<uint32_t>(code);
  r.codeRanOn = fs::exists(fs::path(dir.str()) / "after.txt");
  r.log = crash_test::readFile(
      (fs::path(dir.str()) / "logs" / "_Exceptions" / (program + "_exceptions.log")).string());
  return r;
}

TEST(CrashHost, CrashedHostEndsWithTheExceptionCode) {
  if (!crash_test::crashChildrenSupported()) GTEST_SKIP() << "crash children do not run in sanitizer builds";
  const struct {
    const char* program;
    std::vector<std::string> args;
  } cases[] = {
      {"crash_host", {"main_with_thread"}},
      {"crash_host", {"worker_thread"}},
      {"crash_host_c", {}},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.program) + (c.args.empty() ? "" : " " + c.args[0]);
    const HostRun r = runHost(c.program, c.args);
    ASSERT_TRUE(r.finished) << name << ": the host never ended";
    EXPECT_EQ(r.status, kCrashedStatus) << name << std::hex << ": 0x" << r.status;
    EXPECT_FALSE(r.codeRanOn) << name << ": code after the failure ran";
    EXPECT_EQ(r.log.rfind("######## EXCEPTION: 0xC0000005", 0), 0u) << name << ": " << r.log;
  }
}

TEST(CrashHost, SwitchedOffTheHostBehavesAsWithoutTheLibrary) {
  if (!crash_test::crashChildrenSupported()) GTEST_SKIP() << "crash children do not run in sanitizer builds";
  const HostRun plain = runHost("crash_host_c_plain", {});
  const HostRun off = runHost("crash_host_c", {}, true);
  ASSERT_TRUE(plain.finished && off.finished);
  EXPECT_EQ(off.status, plain.status) << std::hex << "0x" << off.status << " / 0x" << plain.status;
  EXPECT_EQ(off.codeRanOn, plain.codeRanOn);
  EXPECT_EQ(off.log, "");
}

}  // namespace
