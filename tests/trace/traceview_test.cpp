// The trace viewer: how it splits what arrives, and the program itself serving several writers at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "cipc/debugprint.h"
#include "message_splitter.h"
#include "pipe_capture.h"
#include "viewer.h"
#include "platform/platform.h"
#include "temp_dir.h"
#include "trace/logger_named_pipe.h"

namespace {

using traceview::MessageSplitter;

std::vector<std::string> split(MessageSplitter::Mode mode, const std::vector<std::string>& chunks) {
  std::vector<std::string> out;
  MessageSplitter s(mode);
  auto emit = [&](const std::string& m) { out.push_back(m); };
  for (const auto& c : chunks) s.feed(c.data(), c.size(), emit);
  s.finish(emit);
  return out;
}

TEST(MessageSplitter, SplitsFromTable) {
  using V = std::vector<std::string>;
  const std::string Z(1, '\0');
  const struct {
    MessageSplitter::Mode mode;
    V chunks;
    V messages;
  } cases[] = {
      {MessageSplitter::kZeroTerminated, {"one\n" + Z + "two\n" + Z}, {"one", "two"}},
      {MessageSplitter::kZeroTerminated, {"on", "e\n" + Z + "tw", "o" + Z}, {"one", "two"}},
      {MessageSplitter::kZeroTerminated, {"last piece" + Z + Z}, {"last piece"}},
      {MessageSplitter::kZeroTerminated, {"unfinished"}, {"unfinished"}},
      {MessageSplitter::kLineBreaks, {"a\r", "\n", "b\n"}, {"a", "b"}},
      {MessageSplitter::kLineBreaks, {"a\n\nb"}, {"a", "", "b"}},
      {MessageSplitter::kLineBreaks, {"a\rb\n"}, {"a", "b"}},
      {MessageSplitter::kLineBreaks, {"no break"}, {"no break"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.mode, c.chunks), c.messages) << c.chunks[0];
}

TEST(MessageSplitter, OverlongMessageIsHandedOutInParts) {
  const std::string big(MessageSplitter::kMaxMessage + 10, 'x');
  const auto out = split(MessageSplitter::kZeroTerminated, {big + std::string(1, '\0')});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].size(), MessageSplitter::kMaxMessage);
  EXPECT_EQ(out[1].size(), 10u);
}

// What a writer sends must not steer the terminal the viewer prints to: C0 controls, DEL and the C1 controls
// (U+0080 to U+009F, which terminals obey in their UTF-8 form too: U+009B is CSI) come out as the bytes' \xNN.
// Text stays as sent: the tab, UTF-8 beyond the C1 range, and the single bytes of an ANSI code page (what the
// sink sends on Windows) or broken UTF-8, which a UTF-8 terminal shows as a replacement character.
TEST(TraceView, PrintableEscapesEveryControl) {
  const struct {
    std::string message;
    std::string shown;
  } cases[] = {
      {"a\tb", "a\tb"},
      {"\x1b[2J\x07\x7f", "\\x1B[2J\\x07\\x7F"},
      {"csi \xc2\x9b" "31m red", "csi \\xC2\\x9B31m red"},
      {"\xc2\x80 \xc2\x9f", "\\xC2\\x80 \\xC2\\x9F"},
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac", "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac"},
      {"caf\xe9 \x9b \xc2", "caf\xe9 \x9b \xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(traceview::printable(c.message), c.shown) << c.message;
}

bool waitForPipe(const char* path) {
  for (int i = 0; i < 200; ++i) {
    if (platform::wait_named_pipe(path, 50)) return true;
    platform::sleep_ms(50);
  }
  return false;
}

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

// Other processes that load the library may trace to the viewer while a test runs: tests wait until the lines
// they sent have been printed, ignore the rest, and then stop the viewer.
std::vector<std::string> waitForOwnLines(const std::string& path, const std::vector<std::string>& wanted) {
  std::vector<std::string> own;
  for (int i = 0; i < 400; ++i) {
    own.clear();
    for (const std::string& l : readLines(path)) {
      auto inLine = [&](const std::string& w) { return l.find(w) != std::string::npos; };
      if (std::any_of(wanted.begin(), wanted.end(), inLine)) own.push_back(l);
    }
    if (own.size() >= wanted.size()) break;
    platform::sleep_ms(50);
  }
  return own;
}

TEST(TraceView, ServesManyWritersOnBothPipes) {
  cipc_test::TempDir dir("traceview");
  const std::string out = (dir.path() / "seen.txt").string();
  cipc_test::ChildProcess viewer;
  ASSERT_TRUE(viewer.start(cipc_test::helper_path("cipc-traceview"), {"--output", out}));
  ASSERT_TRUE(waitForPipe(kTracePipe));
  ASSERT_TRUE(waitForPipe(kPlainPipe));

  // Eight writers connected at the same time, each with its own connection.
  std::vector<std::unique_ptr<DBG::ZT_LoggerNamedPipe>> sinks;
  for (int i = 0; i < 8; ++i) {
    sinks.push_back(std::make_unique<DBG::ZT_LoggerNamedPipe>(L"NamedPipe"));
    sinks.back()->write(0, L"connect " + std::to_wstring(i) + L"\n", 1, true);  // system: not sent
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { sinks[i]->write(i, L"writer " + std::to_wstring(i) + L"\n", 77, false); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(DebugPrint("plain %s\n", "text"), 11);
  CloseDebugPrint();

  const std::string pid = std::to_string(platform::current_process_id());
  std::vector<std::string> wanted = {"Debug\tplain text"};
  for (int i = 0; i < 8; ++i) wanted.push_back(pid + "] writer " + std::to_string(i));
  auto lines = waitForOwnLines(out, wanted);
  viewer.kill();
  ASSERT_EQ(lines.size(), wanted.size());
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0], "Debug\tplain text");
  for (int i = 0; i < 8; ++i) {
    const std::string& l = lines[1 + i];
    EXPECT_EQ(l.rfind("DebugA1\t77\t[", 0), 0u) << l;
    EXPECT_NE(l.find(wanted[1 + i]), std::string::npos) << l;
  }
}

TEST(TraceView, ServesSeveralWritingProcessesAtOnce) {
  cipc_test::TempDir dir("traceview");
  const std::string out = (dir.path() / "seen.txt").string();
  cipc_test::ChildProcess viewer;
  ASSERT_TRUE(viewer.start(cipc_test::helper_path("cipc-traceview"), {"--pipe", "DebugA1", "-o", out}));
  ASSERT_TRUE(waitForPipe(kTracePipe));
  std::vector<std::unique_ptr<cipc_test::ChildProcess>> writers;
  for (int w = 0; w < 3; ++w) {
    writers.push_back(std::make_unique<cipc_test::ChildProcess>());
    ASSERT_TRUE(writers.back()->start(cipc_test::helper_path("trace_peer_writer"), {"w" + std::to_string(w), "20"}));
  }
  for (auto& w : writers) {
    int code = -1;
    ASSERT_TRUE(w->wait(20000, &code));
    EXPECT_EQ(code, 0);
  }
  std::vector<std::string> wanted;
  for (int w = 0; w < 3; ++w)
    for (int i = 0; i < 20; ++i) wanted.push_back("] w" + std::to_string(w) + " " + std::to_string(i));
  const auto lines = waitForOwnLines(out, wanted);
  viewer.kill();
  for (const std::string& text : wanted) {
    auto endsWithText = [&](const std::string& l) {
      return l.size() > text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0;
    };
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), endsWithText), 1) << text;
  }
}

// Two writers on two instances, one of them sending its message in two pieces with the other's whole message
// in between: the pieces come out joined, and apart from the other message.
TEST(TraceView, KeepsAWritersPiecesApartFromOtherWriters) {
  cipc_test::TempDir dir("traceview");
  const std::string out = (dir.path() / "seen.txt").string();
  cipc_test::ChildProcess viewer;
  ASSERT_TRUE(viewer.start(cipc_test::helper_path("cipc-traceview"), {"--pipe", "DebugA1", "-o", out}));
  ASSERT_TRUE(waitForPipe(kTracePipe));
  platform::Handle first = platform::create_file(kTracePipe, platform::kGenericWrite, 0);
  platform::Handle second = platform::create_file(kTracePipe, platform::kGenericWrite, 0);
  ASSERT_TRUE(platform::is_valid(first));
  ASSERT_TRUE(platform::is_valid(second));
  const std::string tag = "pieces-" + std::to_string(platform::current_process_id());
  auto send = [](platform::Handle h, const std::string& bytes) {
    uint32_t written = 0;
    return platform::write_file(h, bytes.data(), uint32_t(bytes.size()), &written) && written == bytes.size();
  };
  // The pauses let the viewer read each piece on its own.
  EXPECT_TRUE(send(first, tag + " begun"));
  platform::sleep_ms(300);
  EXPECT_TRUE(send(second, tag + " whole" + std::string(1, '\0')));
  platform::sleep_ms(300);
  EXPECT_TRUE(send(first, " and ended" + std::string(1, '\0')));
  platform::close_handle(first);
  platform::close_handle(second);

  const std::vector<std::string> wanted = {tag + " begun and ended", tag + " whole"};
  waitForOwnLines(out, wanted);
  viewer.kill();
  std::vector<std::string> lines;
  for (const std::string& l : readLines(out))
    if (l.find(tag) != std::string::npos) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, wanted);
}

TEST(TraceView, OnePipeOnlyPrintsUnlabelledLines) {
  cipc_test::TempDir dir("traceview");
  const std::string out = (dir.path() / "seen.txt").string();
  cipc_test::ChildProcess viewer;
  ASSERT_TRUE(viewer.start(cipc_test::helper_path("cipc-traceview"), {"--pipe", "Debug", "-n", "2", "-o", out}));
  ASSERT_TRUE(waitForPipe(kPlainPipe));
  EXPECT_FALSE(platform::wait_named_pipe(kTracePipe, 50));
  // A writer's terminal controls are printed, not obeyed.
  EXPECT_EQ(DebugPrint("first\r\n\x1b]0;title\x07\x1b[2Jsecond\tthird\x7f\n"), 35);
  int code = -1;
  ASSERT_TRUE(viewer.wait(20000, &code));
  EXPECT_EQ(code, 0);
  CloseDebugPrint();
  EXPECT_EQ(readLines(out), (std::vector<std::string>{"first", "\\x1B]0;title\\x07\\x1B[2Jsecond\tthird\\x7F"}));
}

// Writers that do not follow the format: thousands of connections that come and go (some write a piece
// without its end, some nothing), a line that never ends, and one that never stops sending. The viewer keeps
// serving, and a well-formed line sent after them is printed.
TEST(TraceView, OutlastsHostileWriters) {
  cipc_test::TempDir dir("traceview");
  const std::string out = (dir.path() / "seen.txt").string();
  cipc_test::ChildProcess viewer;
  ASSERT_TRUE(viewer.start(cipc_test::helper_path("cipc-traceview"), {"--pipe", "DebugA1", "-o", out}));
  ASSERT_TRUE(waitForPipe(kTracePipe));
  const std::string tag = "hostile-" + std::to_string(platform::current_process_id());
  auto send = [](platform::Handle h, const std::string& bytes) {
    uint32_t written = 0;
    return platform::write_file(h, bytes.data(), uint32_t(bytes.size()), &written, 5000) && written == bytes.size();
  };
  auto connect = [] {
    for (int i = 0; i < 200; ++i) {
      platform::Handle h = platform::create_file(kTracePipe, platform::kGenericWrite, platform::kFileFlagOverlapped);
      if (platform::is_valid(h)) return h;
      platform::wait_named_pipe(kTracePipe, 50);
    }
    return platform::kInvalidHandle;
  };
  std::atomic<bool> flooding{true};
  std::thread flood([&] {  // never stops sending, one connection
    platform::Handle h = connect();
    const std::string chunk(4096, 'f');
    while (flooding && platform::is_valid(h) && send(h, chunk)) {
    }
    platform::close_handle(h);
  });
  int opened = 0;
  for (int i = 0; i < 2000; ++i) {
    platform::Handle h = connect();
    if (!platform::is_valid(h)) continue;
    ++opened;
    if (i % 3 == 1) send(h, "\x01garbage \xff\xfe without end");
    if (i == 1000) send(h, std::string(1 << 20, 'n'));  // a line that never ends
    platform::close_handle(h);
  }
  flooding = false;
  flood.join();
  EXPECT_EQ(opened, 2000);
  platform::Handle last = connect();
  ASSERT_TRUE(platform::is_valid(last));
  EXPECT_TRUE(send(last, tag + " still served" + std::string(1, '\0')));
  platform::close_handle(last);
  const auto lines = waitForOwnLines(out, {tag + " still served"});
  int code = -1;
  EXPECT_FALSE(viewer.wait(0, &code)) << "the viewer ended with " << code;
  viewer.kill();
  EXPECT_EQ(lines, std::vector<std::string>{tag + " still served"});
}

TEST(TraceView, RefusesBadOptions) {
  EXPECT_EQ(cipc_test::run_child(cipc_test::helper_path("cipc-traceview"), {"--pipe", "nope"}), 2);
  EXPECT_EQ(cipc_test::run_child(cipc_test::helper_path("cipc-traceview"), {"--count", "x"}), 2);
}

}  // namespace
