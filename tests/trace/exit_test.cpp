// A host that exits while eight threads still trace ends cleanly: status 0 and no crash report (under ASan
// also no use of a freed sink). scripts/exit-stress.sh repeats this 300 times.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace {

// Threads that trace directly, and threads in the library's poll and send paths, whose lines it writes.
TEST(TraceExit, HostExitingWhileThreadsTraceEndsCleanly) {
  for (int run = 0; run < 10; ++run) {
    cipc_test::TempDir dir("exittrace");
    const std::filesystem::path reports = std::filesystem::path(dir.str()) / "logs";
    cipc_test::ChildProcess child;
    std::vector<std::string> args{dir.str(), "8"};
    if (run % 2) args.push_back("transport");
    ASSERT_TRUE(child.start(cipc_test::helper_path("exit_trace_host"), args, {"ZT_STD_LOGFILES=" + reports.string()}));
    int code = -1;
    ASSERT_TRUE(child.wait(60000, &code)) << "run " << run << ": the host did not end";
    EXPECT_EQ(code, 0) << "run " << run;
    EXPECT_FALSE(std::filesystem::exists(reports / "_Exceptions" / "exit_trace_host_exceptions.log"))
        << "run " << run << ": a crash report was written";
  }
}

}  // namespace
