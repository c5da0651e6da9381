// A host that loads the DLL at run time and frees it goes on as if it had never loaded it: its threads that
// used the library still end, and its own exceptions still reach its own handlers.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"

namespace {

TEST(LibraryUnload, HostGoesOnAfterFreeLibrary) {
  for (const char* which : {"thread_exit", "throw_after"}) {
    cipc_test::ChildProcess child;
    ASSERT_TRUE(child.start(cipc_test::helper_path("unload_host"), {which})) << which;
    int code = -1;
    if (!child.wait(60000, &code)) {
      ADD_FAILURE() << which << ": the host never ended";
      continue;
    }
    EXPECT_EQ(code, 0) << which;
  }
}

}  // namespace
