// What loading the shared library does to a process: trace name from the program, the pipe sink, box "BOX",
// level 3.
#include <gtest/gtest.h>

#include <string>

#include "cipc/trace.h"

namespace {

TEST(LibraryAttach, NamesTheTraceAfterTheProgram) {
  // The program is trace_attach_tests, cut to 12 characters.
  EXPECT_EQ(ZT_getDebugObject()->name(), "ipc-trace_attach:");
}

TEST(LibraryAttach, ConfiguresThePipeSinkAtLevelThree) {
  DBG::DBG_Client2* client = ZT_getDebugObject();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->box(), "BOX");
  EXPECT_EQ(client->mask(), 0x280Fu);
  auto* sink = dynamic_cast<DBG::ZT_LoggerBase*>(client->sink(0));
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(sink->kindName(), L"NamedPipe");
  EXPECT_EQ(client->sink(1), nullptr);
}

}  // namespace
