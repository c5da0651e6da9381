// The package version and the interface number are two numbers: the one set in CMake reaches the header and
// the loaded library; the interface number stays what it was.
#include <gtest/gtest.h>

#include <cstdio>

#include "cipc/cipc.h"
#include "cipc/ipc_c.h"
#include "cipc/version.h"

TEST(LibraryVersion, LoadedLibraryMatchesTheHeader) {
  EXPECT_STREQ(cipc_library_version(), CIPC_VERSION);
  char expected[32];
  std::snprintf(expected, sizeof expected, "%d.%d.%d", CIPC_VERSION_MAJOR, CIPC_VERSION_MINOR, CIPC_VERSION_PATCH);
  EXPECT_STREQ(CIPC_VERSION, expected);
}

TEST(LibraryVersion, InterfaceNumberIsSeparate) {
  EXPECT_EQ(Cipc::version(), 6u);
  EXPECT_EQ(ipc_version(), 6u);
}
