// Windows side of the crash tests: the module lists agree and hold the executable first; the translator
// cannot be installed with g++.
#include <gtest/gtest.h>

#include "cipc/crash.h"
#include "crash/win32/crash_win32.h"
#include "crash_test_platform.h"

namespace crash_test {

std::string childModuleName() { return "crash_child.exe"; }

bool crashChildrenSupported() { return true; }

// A clobbered stack pointer gives Wine no stack to dispatch the exception on: no handler of the process runs.
std::vector<std::string> clobberedModes() { return {"clobbered_frame"}; }

// Writing the dump takes long enough under Wine for a second child to fail meanwhile.
std::string slowReportMode() { return "threads_dump"; }

}  // namespace crash_test

namespace {

TEST(CrashWin32, ModuleListsHoldTheExecutableFirst) {
  std::list<ModuleRecord> psapi, toolhelp;
  ASSERT_TRUE(MemLeakCheck::listModulesPsapi(stdout, &psapi, GetCurrentProcess()));
  ASSERT_TRUE(MemLeakCheck::listModulesToolhelp(GetCurrentProcessId(), &toolhelp));
  EXPECT_EQ(psapi.front().moduleName, "crash_tests.exe");
  EXPECT_EQ(toolhelp.front().moduleName, "crash_tests.exe");
  EXPECT_EQ(psapi.front().loadAddress, reinterpret_cast<uint64_t>(GetModuleHandleA(nullptr)));
  EXPECT_EQ(psapi.front().loadAddress, toolhelp.front().loadAddress);
  EXPECT_EQ(psapi.front().imageSize, toolhelp.front().imageSize);
  // psapi lists psapi.dll too, which it loads itself: every toolhelp module must be in its list.
  for (const ModuleRecord& t : toolhelp) {
    bool found = false;
    for (const ModuleRecord& p : psapi) found = found || (p.loadAddress == t.loadAddress && p.moduleName == t.moduleName);
    EXPECT_TRUE(found) << t.moduleName;
  }
}

TEST(CrashWin32, NoTranslatorWithThisToolchain) { EXPECT_FALSE(DBG::installSETranslator()); }

}  // namespace
