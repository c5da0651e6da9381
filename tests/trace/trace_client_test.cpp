/*
 * Checks how the process-wide trace client turns a call into numbered lines, which levels its mask
 * and function table let through, and how it owns its sinks. A fixture resets the client and
 * installs a sink that records what it is given in a vector, so a test calls the client and then
 * reads that vector. Because the client outlives each test, its state is restored on both sides.
 * The last part runs in a child process, where threads end by cancellation or exit while they
 * trace into a log file.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "cipc/trace.h"
#include "platform/platform.h"
#include "temp_dir.h"
#include "trace/logger_file.h"
#include "trace/platform_reports.h"
#include "trace/trace_macro.h"

namespace {

struct Captured {
  uint32_t sequence;
  std::wstring line;
  uint64_t time;
  bool system;
};

// Owns neither pointer: both targets must outlive the sink. The vector is filled without a lock
// here. The optional counter goes up on destruction, which lets a test see when the client deletes
// a sink.
class CaptureSink : public DBG::TraceSink {
 public:
  CaptureSink(std::vector<Captured>* out, int* destroyed = nullptr) : out_(out), destroyed_(destroyed) {}
  ~CaptureSink() override {
    if (destroyed_) ++*destroyed_;
  }
  void write(uint32_t sequence, const std::wstring& line, uint64_t time, bool system) override {
    out_->push_back({sequence, line, time, system});
  }

 private:
  std::vector<Captured>* out_;
  int* destroyed_;
};

// The client is process-wide: every test starts from the load state with one capturing sink.
class TraceClient : public ::testing::Test {
 protected:
  DBG::DBG_Client2& client = DBG::DBG_Client2::instance();
  std::vector<Captured> lines;

  void SetUp() override {
    client.restoreLoadState();
    client.addSink(new CaptureSink(&lines));
  }
  // The installed sink points to this fixture's vector, so it must not stay with the client once
  // the test is over.
  void TearDown() override { client.restoreLoadState(); }

  // The text after the header of captured line i (the header ends with the level text).
  std::wstring messageOf(size_t i) const {
    const std::wstring& l = lines.at(i).line;
    // Skips the three characters of the first " : ", so "INFO    : m\n" yields "m\n" with its line
    // feed. The place before it must not contain that sequence, and a thread id, if shown, stays
    // in the result.
    return l.substr(l.find(L" : ") + 3);
  }
};

TEST_F(TraceClient, LineHeaderHasPlaceLineAndLevelInFixedFields) {
  client.setName("ipc-srv:");
  client.setBoxIfEmpty("BOX");
  client.trace(DBG::LEVEL_ERROR, "Cipc::poll", "pipe broken", "x/poll_loop.cpp", 812);
  ASSERT_EQ(lines.size(), 1u);
  // The place is right-aligned in 44 characters: "BOX/ipc-srv:" is 12, the colons 2 and
  // "Cipc::poll" 10, which leaves 20 spaces. The line number is padded to four. The function name
  // is used although a source file is given as well.
  EXPECT_EQ(lines[0].line, std::wstring(20, L' ') + L"BOX/ipc-srv:::Cipc::poll( 812), ERROR   : pipe broken\n");
  EXPECT_FALSE(lines[0].system);
}

TEST_F(TraceClient, OverlongFieldsAreWrittenWhole) {
  const std::string function(60, 'f');
  client.trace(DBG::LEVEL_INFO, function.c_str(), "m", nullptr, 123456);
  ASSERT_EQ(lines.size(), 1u);
  // Two colons and 60 letters exceed the 44 characters of the place field, so there is no padding
  // and no cut; the same holds for six digits in the four-character number field.
  EXPECT_EQ(lines[0].line, L"::" + std::wstring(60, L'f') + L"(123456), INFO    : m\n");
}

TEST_F(TraceClient, ThreadIdAppearsOnlyWithItsMaskBit) {
  client.showThreadId(true);
  client.trace(DBG::LEVEL_INFO, "f", "with", nullptr, 1);
  client.showThreadId(false);
  client.trace(DBG::LEVEL_INFO, "f", "without", nullptr, 1);
  ASSERT_EQ(lines.size(), 2u);
  const std::wstring& with = lines[0].line;
  size_t open = with.find(L"INFO    : [");
  ASSERT_NE(open, std::wstring::npos) << DBG::narrowText(with.c_str());
  size_t close = with.find(L"] with\n");
  ASSERT_NE(close, std::wstring::npos);
  // "INFO    : [" has 11 characters, so the difference is the width of the thread id field.
  EXPECT_GE(close - (open + 11), 5u);  // right-aligned in at least five characters
  EXPECT_EQ(lines[1].line.find(L'['), std::wstring::npos);
}

TEST_F(TraceClient, PlaceFallsBackToTheSourceFileTail) {
  // Both an empty and a null function name select the file. Its tail starts after the last slash,
  // backslash or colon, so "drive:file2.cpp" gives file2.cpp.
  client.trace(DBG::LEVEL_INFO, "", "a", "C:\\src/dir\\file.cpp", 7);
  client.trace(DBG::LEVEL_INFO, nullptr, "b", "drive:file2.cpp", 7);
  client.trace(DBG::LEVEL_INFO, nullptr, "c", nullptr, 7);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].line.find(L"::file.cpp(   7)"), std::wstring::npos);
  EXPECT_NE(lines[1].line.find(L"::file2.cpp(   7)"), std::wstring::npos);
  // With neither function nor file the place is just the two colons, padded with 42 spaces to 44
  // characters; the bracket is the 45th.
  EXPECT_EQ(lines[2].line.substr(0, 45), std::wstring(42, L' ') + L"::(");
}

// 0x0003 holds the FATAL and ERROR bits and prints FATAL. 0x0400 has no text of its own, so alone
// it prints UNKNOWN, while 0x0408 goes on to INFO.
TEST_F(TraceClient, LevelTextIsThatOfTheFirstBitInTableOrder) {
  const struct {
    uint32_t level;
    const wchar_t* text;
  } cases[] = {
      {0x0001, L"FATAL   : "}, {0x0003, L"FATAL   : "}, {0x0002, L"ERROR   : "}, {0x0004, L"WARNING : "},
      {0x0008, L"INFO    : "}, {0x0010, L"VERBOSE : "}, {0x0020, L"DEBUG   : "}, {0x0040, L"ENTER   : "},
      {0x0080, L"LEAVE   : "}, {0x0100, L"TEST    : "}, {0x0200, L"ORBREQ  : "}, {0x0800, L"SUCCESS : "},
      {0x1000, L"DBGDEV  : "}, {0x2000, L"SYSTEM  : "}, {0x0000, L"UNKNOWN : "}, {0x0400, L"UNKNOWN : "},
      {0x0408, L"INFO    : "}, {0x4000, L"UNKNOWN : "},
  };
  for (const auto& c : cases) {
    lines.clear();
    // trace() itself does not filter: DEBUG is inactive in the load state, yet it gives a line
    // here. Callers are expected to ask isActive() first, as CIPC_TRACE does.
    client.trace(c.level, "f", "x", nullptr, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].line.find(std::wstring(L"), ") + c.text + L"x\n"), std::wstring::npos)
        << "level 0x" << std::hex << c.level;
    EXPECT_EQ(lines[0].system, (c.level & 0x2000) != 0);
  }
}

TEST_F(TraceClient, GlobalMaskDecidesWithoutATable) {
  EXPECT_FALSE(client.isActive(DBG::LEVEL_DEBUG, "Cipc::poll"));
  EXPECT_TRUE(client.isActive(DBG::LEVEL_ERROR, "Cipc::poll"));
  EXPECT_TRUE(client.isActive(DBG::LEVEL_SYSTEM, nullptr));
  // 0x283F contains 0x0020, the DEBUG bit.
  client.setMask(0x283F);
  EXPECT_TRUE(client.isActive(DBG::LEVEL_DEBUG, "Cipc::poll"));
}

TEST_F(TraceClient, FunctionTableTriesTheLongestKeyFirst) {
  // A matching key's mask replaces the global one and is not added to it, so "Cipc" with DEBUG
  // alone switches ERROR off for Cipc::poll.
  client.setFunctionMask("Cipc", DBG::LEVEL_DEBUG);
  client.setFunctionMask("A::B", DBG::LEVEL_INFO);
  client.setFunctionMask("A", DBG::LEVEL_ERROR);
  EXPECT_TRUE(client.isActive(DBG::LEVEL_DEBUG, "Cipc::poll"));
  EXPECT_FALSE(client.isActive(DBG::LEVEL_ERROR, "Cipc::poll"));
  EXPECT_TRUE(client.isActive(DBG::LEVEL_ERROR, "ipc::open_inport"));  // no key applies: global mask
  EXPECT_FALSE(client.isActive(DBG::LEVEL_DEBUG, "ipc::open_inport"));
  // Both "A::B" and "A" fit this name. The longer key wins although "A" was set later, so INFO is
  // active and ERROR is not.
  EXPECT_TRUE(client.isActive(DBG::LEVEL_INFO, "A::B::C"));
  EXPECT_FALSE(client.isActive(DBG::LEVEL_ERROR, "A::B::C"));
  EXPECT_TRUE(client.isActive(DBG::LEVEL_ERROR, "A::X"));
  EXPECT_FALSE(client.isActive(DBG::LEVEL_DEBUG, "cipc::poll"));  // keys are case-sensitive
  // No key's mask contains SYSTEM, yet it passes for names with and without a key. The cast gives
  // the list one element type, which a bare nullptr would prevent.
  for (const char* name : {"Cipc::poll", "ipc::open_inport", "A::B::C", "", static_cast<const char*>(nullptr)})
    EXPECT_TRUE(client.isActive(DBG::LEVEL_SYSTEM, name)) << (name ? name : "(null)");
  client.reset();
  EXPECT_FALSE(client.isActive(DBG::LEVEL_DEBUG, "Cipc::poll"));  // reset deletes the table
}

TEST_F(TraceClient, SetMaskReplacesOnlyTheLevelBits) {
  client.setMask(0x28CF);
  // The result is the mask after the call. Bits 0x00C0 (ENTER and LEAVE) survive from the old
  // mask: 0x0807 | 0x00C0 = 0x08C7, while 0x2000 and 0x0008 go.
  EXPECT_EQ(client.setMask(0x0807), 0x08C7u);
  client.showThreadId(true);
  // showThreadId() set 0x0400, which survives too: 0x283F | 0x00C0 | 0x0400 = 0x2CFF. setMask()
  // can add these three bits but not clear them.
  EXPECT_EQ(client.setMask(0x283F), 0x2CFFu);
  EXPECT_EQ(client.setMask(0x10000), 0x04C0u | 0x10000u);
}

// "\r\n" counts as one break but "\n\r" as two. A break at the end of the text starts no further
// line, and an empty text still gives one empty line.
TEST_F(TraceClient, TextIsSplitAtEachKindOfLineBreak) {
  const struct {
    const char* text;
    std::vector<std::wstring> lines;
  } cases[] = {
      {"a\r\nb", {L"a", L"b"}},       {"a\n", {L"a"}},          {"a\n\nb", {L"a", L"", L"b"}},
      {"a\n\rb", {L"a", L"", L"b"}},  {"\n", {L""}},            {"", {L""}},
      {"a\r\n", {L"a"}},              {"a\rb\rc", {L"a", L"b", L"c"}}, {"plain", {L"plain"}},
  };
  for (const auto& c : cases) {
    lines.clear();
    client.trace(DBG::LEVEL_INFO, "f", c.text, nullptr, 1);
    std::vector<std::wstring> got;
    // Takes off the line feed that ends each captured line, so the table can list the bare texts.
    for (size_t i = 0; i < lines.size(); ++i) got.push_back(messageOf(i).substr(0, messageOf(i).size() - 1));
    EXPECT_EQ(got, c.lines) << "text: " << ::testing::PrintToString(std::string(c.text));
  }
}

TEST_F(TraceClient, LinesOfOneCallShareTheTimeAndCountOn) {
  client.trace(DBG::LEVEL_INFO, "f", "one\ntwo\nthree", nullptr, 1);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].sequence, lines[0].sequence + 1);
  EXPECT_EQ(lines[2].sequence, lines[0].sequence + 2);
  EXPECT_EQ(lines[0].time, lines[1].time);
  EXPECT_EQ(lines[0].time, lines[2].time);
  // lineNumber() is the number the next line will get, hence one above the last line written.
  EXPECT_EQ(DBG::lineNumber(), lines[2].sequence + 1);
  // Milliseconds since 1601: any date after 2020 is above 13.2e12.
  EXPECT_GT(lines[0].time, 13'200'000'000'000ull);
}

TEST_F(TraceClient, NullTextsAndMissingSinks) {
  // The two entry points differ on null: the wide one writes nothing, the narrow one writes an
  // empty line.
  client.traceWide(DBG::LEVEL_INFO, "f", nullptr, nullptr, 1);
  EXPECT_TRUE(lines.empty());
  client.trace(DBG::LEVEL_INFO, "f", nullptr, nullptr, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(messageOf(0), L"\n");

  client.removeSinks();
  const uint32_t before = DBG::lineNumber();
  client.trace(DBG::LEVEL_INFO, "f", "nobody listens", nullptr, 1);
  // Without a sink the call uses up no sequence number.
  EXPECT_EQ(DBG::lineNumber(), before);
}

TEST_F(TraceClient, SinkSlotsHoldTenAndAreDeletedByTheClient) {
  // Takes out the fixture's own sink so that all ten slots are free.
  client.removeSinks();
  int destroyed = 0;
  std::vector<Captured> sink_lines;
  // addSink() takes ownership even when it finds no slot: it deletes the eleventh sink at once, so
  // a caller must not use the pointer afterwards.
  for (int i = 0; i < 11; ++i) client.addSink(new CaptureSink(&sink_lines, &destroyed));
  EXPECT_EQ(destroyed, 1);  // the eleventh found no slot
  client.trace(DBG::LEVEL_INFO, "f", "x", nullptr, 1);
  EXPECT_EQ(sink_lines.size(), 10u);
  client.removeSinks();
  // The one refused earlier plus the ten removed now.
  EXPECT_EQ(destroyed, 11);
  EXPECT_EQ(client.sink(0), nullptr);
}

TEST_F(TraceClient, SetNamesNeedsBothNames) {
  client.setNames("app", "box1");
  // An empty or null name makes the call change nothing: "box2" and "app3" are not taken over,
  // even though each is valid by itself.
  client.setNames("", "box2");
  client.setNames("app3", nullptr);
  EXPECT_EQ(client.application(), "app");
  EXPECT_EQ(client.box(), "box1");
  client.trace(DBG::LEVEL_INFO, "f", "x", nullptr, 1);
  EXPECT_NE(lines.at(0).line.find(L"box1/app::::f("), std::wstring::npos);
}

TEST_F(TraceClient, ScopeWritesEnterAndLeaveFromTheGlobalMaskOnly) {
  {
    DBG::TraceScope scope("S::f", "file.cpp", 10);
  }
  EXPECT_TRUE(lines.empty());
  client.setMask(client.mask() | DBG::LEVEL_ENTER | DBG::LEVEL_LEAVE);
  // A mask of 0 for "S" would silence S::f if the table were asked, so the two scope lines below
  // show that it is not.
  client.setFunctionMask("S", 0);  // the table plays no part for ENTER/LEAVE
  {
    DBG::TraceScope scope("S::f", "file.cpp", 10);
    client.trace(DBG::LEVEL_INFO, "S::f", "body", nullptr, 11);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].line.find(L"S::f(  10), ENTER   : \n"), std::wstring::npos);
  // LEAVE repeats the line number given to the constructor, not the place where the scope ends.
  EXPECT_NE(lines[2].line.find(L"S::f(  10), LEAVE   : \n"), std::wstring::npos);
}

TEST_F(TraceClient, MacroFormatsNothingForAnInactiveLevel) {
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  // The text expression is evaluated after the level check, so count() does not run here. Side
  // effects in a trace text therefore depend on the mask.
  CIPC_TRACE(DBG::LEVEL_DEBUG, "Cipc::poll", "value " << count());
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(lines.empty());
  CIPC_TRACE(DBG::LEVEL_ERROR, "Cipc::poll", "value " << count() << " " << 1234567);
  EXPECT_EQ(evaluated, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(messageOf(0), L"value 1 1234567\n");
}

TEST(TextConversion, AsciiRoundTripsAndUnconvertibleBecomesQuestionMark) {
  EXPECT_EQ(DBG::widenText("abc xyz"), L"abc xyz");
  EXPECT_EQ(DBG::widenText(nullptr), L"");
  EXPECT_EQ(DBG::narrowText(L"abc"), "abc");
  EXPECT_EQ(DBG::narrowText(nullptr), "");
  // In the "C" locale a CJK character has no narrow form.
  EXPECT_EQ(DBG::narrowText(L"a\x4e2d" L"b"), "a?b");
}

}  // namespace

TEST_F(TraceClient, PlatformReportsBecomeLinesOfTheirLevel) {
  client.setMask(DBG::LEVEL_ERROR | DBG::LEVEL_WARNING);
  DBG::tracePlatformReports();
  platform::report(platform::ReportLevel::kWarning, "platform::connect_named_pipe", "refused a client");
  platform::report(platform::ReportLevel::kError, "platform::create_named_pipe", "name held");
  // Takes the report function out again, so the third report gives no line and two remain.
  platform::set_report_function(nullptr);
  platform::report(platform::ReportLevel::kError, "platform::create_named_pipe", "dropped");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].line.find(L"::platform::connect_named_pipe("), std::wstring::npos) << lines[0].line;
  EXPECT_NE(lines[0].line.find(L"WARNING : refused a client\n"), std::wstring::npos) << lines[0].line;
  EXPECT_NE(lines[1].line.find(L"ERROR   : name held\n"), std::wstring::npos) << lines[1].line;
}

#ifndef _WIN32
namespace {

// A file that cannot be opened reads as empty text, which the caller then reports as a missing
// line.
std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void* traceWhileCancelled(void*) {
  pthread_cancel(pthread_self());  // pending until the next cancellation point
  DBG::DBG_Client2::instance().trace(DBG::LEVEL_ERROR, "T::cancelled", "traced while cancelled", nullptr, 1);
  // The pending cancel ends the thread here. Reaching the return would mean the cancel had been
  // lost, and the joiner would see a null result.
  pthread_testcancel();
  return nullptr;
}

void* exitInsideScope(void*) {
  DBG::TraceScope scope("T::exiting", "file.cpp", 2);
  pthread_exit(nullptr);
}

// Runs in the child of the death test; its exit code says what went wrong.
[[noreturn]] void endThreadsThatTraceIntoAFile() {
  DBG::DBG_Client2& client = DBG::DBG_Client2::instance();
  cipc_test::TempDir dir("cancel");
  client.addSink(new DBG::ZT_LoggerFile(L"File", (dir.path() / "srv.log").wstring(), L"", 20, 0x20000));
  pthread_t thread;
  void* result = nullptr;
  pthread_create(&thread, nullptr, traceWhileCancelled, nullptr);
  pthread_join(thread, &result);
  pthread_create(&thread, nullptr, exitInsideScope, nullptr);
  pthread_join(thread, nullptr);
  // Deletes the file sink before the file is read, so the closing "# Stop time: " line can be
  // checked as well.
  client.removeSinks();
  const std::string text = fileText(dir.path() / "srv_0.dtv");
  // std::exit() does not run the destructors of local objects, so the directory has to be removed
  // by hand.
  std::filesystem::remove_all(dir.path());
  // The codes name the step that failed: 2 the cancel did not take effect, 3 the cancelled
  // thread's line is missing, 4 the LEAVE line is missing, 5 the file was not finished.
  if (result != PTHREAD_CANCELED) std::exit(2);
  if (text.find("ERROR   : traced while cancelled\n") == std::string::npos) std::exit(3);
  if (text.find("T::exiting(   2), LEAVE   : \n") == std::string::npos) std::exit(4);
  if (text.find("# Stop time: ") == std::string::npos) std::exit(5);
  std::exit(0);
}

// Host threads may end by pthread_cancel or pthread_exit with a trace call or scope on their stack. A cancel
// pending when a line reaches a sink's write() (a cancellation point) used to unwind into the sink's catch-all
// and end the whole process; the line is now finished and the cancel acts at the thread's next cancellation
// point. A thread leaving by pthread_exit inside a scope still writes its LEAVE line.
TEST_F(TraceClient, ThreadsEndingByCancelOrExitFinishTheirLines) {
  // Set before the child starts, because the LEAVE line it looks for is written only while that
  // bit is in the global mask.
  client.setMask(client.mask() | DBG::LEVEL_ENTER | DBG::LEVEL_LEAVE);
  EXPECT_EXIT(endThreadsThatTraceIntoAFile(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
#endif
