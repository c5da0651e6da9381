// configure and the debug object: which sink is installed, how names change, when the crash handler is asked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "cipc/trace.h"
#include "env_guard.h"
#include "temp_dir.h"
#include "trace/crash_handler_hook.h"
#include "trace/logger_named_pipe.h"

namespace {

// Yields null both for an empty slot and for a sink that is not a ZT_LoggerBase, so callers assert
// on the result before calling kindName().
DBG::ZT_LoggerBase* installed(int slot = 0) {
  return dynamic_cast<DBG::ZT_LoggerBase*>(DBG::DBG_Client2::instance().sink(slot));
}

// The client is one object for the whole process, so its state is restored on both sides of each
// test: before, against what other tests left behind, and after, for those that follow. TearDown
// runs before the members are destroyed, so the client is put back while the temporary folder
// still exists.
class Configure : public ::testing::Test {
 protected:
  void SetUp() override { client.restoreLoadState(); }
  void TearDown() override { client.restoreLoadState(); }
  DBG::DBG_Client2& client = DBG::DBG_Client2::instance();
  cipc_test::TempDir dir{"configure"};
  // The crash handler stays out of these tests unless one asks for it.
  EnvGuard noCrashHandler{"DEBUGTRACE_EXCEPTION_HANDLER", "OFF"};
};

TEST_F(Configure, EachKindInstallsExactlyOneSinkOfItsKind) {
  const std::wstring path = (dir.path() / "kinds").wstring();
  const struct {
    uint32_t kind;
    const wchar_t* name;
  } cases[] = {{3, L"NamedPipe"}, {1, L"WOStream"}, {2, L"OutputDebug"}, {0, L"File"}, {3, L"NamedPipe"}};
  // Nothing is reset between cases, so each configure has to replace the sink of the case before.
  // The pipe kind comes first and last to cover going back to a kind used earlier.
  for (const auto& c : cases) {
    client.configure("ipc-x:", c.kind, "BOX", path.c_str(), L"");
    ASSERT_NE(installed(), nullptr) << c.kind;
    EXPECT_EQ(installed()->kindName(), c.name);
    // A sink that was added rather than replaced would show up in one of these slots.
    for (int slot = 1; slot < DBG::DBG_Client2::kSinkSlots; ++slot) EXPECT_EQ(client.sink(slot), nullptr);
  }
}

TEST_F(Configure, PipeKindTwiceLeavesOneDisconnectedPipeSink) {
  client.configure("ipc-x:", 3, "BOX");
  client.configure("ipc-x:", 3, "BOX");
  auto* pipe = dynamic_cast<DBG::ZT_LoggerNamedPipe*>(client.sink(0));
  ASSERT_NE(pipe, nullptr);
  EXPECT_FALSE(pipe->connected());
  EXPECT_EQ(client.sink(1), nullptr);
}

TEST_F(Configure, UnknownKindKeepsTheSinkButTakesTheName) {
  client.configure("first", 1, "BOX");
  DBG::TraceSink* before = client.sink(0);
  client.configure("second", 7, "OTHER");
  // Comparing pointers shows that the very same sink object stayed, not a new one of the same
  // kind.
  EXPECT_EQ(client.sink(0), before);
  EXPECT_EQ(client.name(), "second");
  EXPECT_EQ(client.box(), "BOX");
}

TEST_F(Configure, NameAlwaysChangesBoxOnlyWhileEmpty) {
  // Kind 7 matches no sink, which leaves only the name and box rules under test. A null name reads
  // back as empty, and a null or empty box leaves the box open, so BOX1 is the first to stick and
  // BOX2 is ignored.
  client.configure(nullptr, 7, nullptr);
  EXPECT_EQ(client.name(), "");
  EXPECT_EQ(client.box(), "");
  client.configure("a", 7, "");
  EXPECT_EQ(client.box(), "");
  client.configure("b", 7, "BOX1");
  client.configure("c", 7, "BOX2");
  EXPECT_EQ(client.name(), "c");
  EXPECT_EQ(client.box(), "BOX1");
}

TEST_F(Configure, FileKindUsesPathAndPrefixOrElseTheName) {
  const std::wstring path = (dir.path() / "srv.log").wstring();
  // The prefix goes before the file name and the extension gives way to a number: srv.log with
  // run1- becomes run1-srv_0.dtv.
  client.configure("ignored", 0, "BOX", path.c_str(), L"run1-");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "run1-srv_0.dtv"));
  // Through slot 5 the path is empty, so the name is the path.
  const std::string name = (dir.path() / "byname").string();
  ZT_getDebugObject2()->configure(name.c_str(), 0, "BOX");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "byname_0.dtv"));
}

TEST_F(Configure, TracedLinesReachTheStreamSink) {
  std::wstringstream captured;
  std::wstreambuf* old = std::wcerr.rdbuf(captured.rdbuf());
  client.configure("ipc-srv:", 1, "BOX");
  client.trace(DBG::LEVEL_ERROR, "Cipc::poll", "pipe broken", "x.cpp", 812);
  // The sink goes while the capture buffer is still in place. The old buffer must then be put back
  // before captured goes out of scope, or std::wcerr would keep a dangling pointer.
  client.removeSinks();
  std::wcerr.rdbuf(old);
  const std::wstring text = captured.str();
  // Only the part from the closing bracket on is matched. The name ends in a colon of its own, so
  // three stand before Cipc::poll, and 812 is padded to four places.
  EXPECT_NE(text.find(L"] " + std::wstring(20, L' ') + L"BOX/ipc-srv:::Cipc::poll( 812), ERROR   : pipe broken\n"),
            std::wstring::npos)
      << text;
}

TEST(CrashHandlerRule, OnlyOffInAnyCaseSwitchesItOff) {
  const struct {
    const char* value;
    bool wanted;
  } cases[] = {{nullptr, true}, {"", true}, {"0", true}, {"on", true}, {"offf", true}, {" off", true},
               {"off", false},  {"Off", false}, {"OFF", false}, {"oFf", false}};
  // A null value stands for an unset variable and is replaced in the message, since a null char
  // pointer must not be streamed.
  for (const auto& c : cases) EXPECT_EQ(DBG::crashHandlerWanted(c.value), c.wanted) << (c.value ? c.value : "unset");
}

TEST_F(Configure, EveryConfigureAsksForTheCrashHandlerUnlessOff) {
  cipc_test::TempDir reports("crash-reports");
  EnvGuard where("ZT_STD_LOGFILES", reports.str());
  const struct {
    const char* value;
    uint32_t installs;
  } cases[] = {{nullptr, 1}, {"", 1}, {"0", 1}, {"off", 0}, {"Off", 0}, {"OFF", 0}};
  for (const auto& c : cases) {
    // Overrides the fixture's OFF for this one case.
    EnvGuard rule("DEBUGTRACE_EXCEPTION_HANDLER", c.value);
    const uint32_t before = DBG::crashHandlerInstallCount();
    client.configure("ipc-x:", 7, "BOX");  // whatever the kind
    // The count runs on across the process, so only its growth during this configure is compared.
    EXPECT_EQ(DBG::crashHandlerInstallCount() - before, c.installs) << (c.value ? c.value : "unset");
  }
}

TEST_F(Configure, DebugObjectForwardsEverySlotToTheClient) {
  EXPECT_EQ(ZT_getDebugObject(), &client);
  DBG::IDebugObject* object = ZT_getDebugObject2();
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object, ZT_getDebugObject2());

  object->setNames("app", "box");
  // Equal addresses prove that the object hands out the client's own string and not a copy.
  EXPECT_EQ(&object->application(), &client.application());
  EXPECT_EQ(object->application(), "app");
  // The box was already set by setNames, so this one is not taken.
  object->configure("ipc-y:", 3, "ignored");
  EXPECT_EQ(&object->name(), &client.name());
  EXPECT_EQ(object->name(), "ipc-y:");
  EXPECT_EQ(client.box(), "box");
  const uint32_t set = object->setMask(0x283F);
  EXPECT_EQ(set, 0x283Fu);
  EXPECT_EQ(client.mask(), set);
  EXPECT_EQ(object->mask(), client.mask());
  object->showThreadId(true);
  EXPECT_TRUE(client.mask() & DBG::SHOW_THREAD_ID);
  object->showThreadId(false);
  // Read after the showThreadId calls, which change the mask, so that a difference could only come
  // from nop.
  const uint32_t mask = client.mask();
  object->nop();
  EXPECT_EQ(client.mask(), mask);
  EXPECT_NE(client.sink(0), nullptr);
  object->reset();
  EXPECT_EQ(client.sink(0), nullptr);
  // With the sink gone, nop must still be callable.
  object->nop();
}

}  // namespace
