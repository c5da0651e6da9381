// Loading the shared library installs the crash handler (its report folder comes from ZT_STD_LOGFILES, set by
// the test).
#include <gtest/gtest.h>

#include <string>

#include "cipc/crash.h"

namespace {

TEST(LibraryAttach, InstallsTheCrashHandler) { EXPECT_NE(std::string(UnhandledException::logPath()), ""); }

}  // namespace
