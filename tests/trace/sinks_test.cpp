// The simple sinks: what the named-pipe sink sends to a viewer, and what the wide-stream sink writes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "pipe_capture.h"
#include "platform/platform.h"
#include "trace/logger_named_pipe.h"
#include "trace/logger_wostream.h"
#include "trace/sink_format.h"

namespace {

// A fixed time makes the expected texts exact. Its 14 digits count towards the prefix length that
// lineOfPipeSize() measures.
constexpr uint64_t kTime = 13000000000000ull;

// Pipe text pads the process id with spaces to five characters and carries no sequence number.
// Stream lines pad with zeros, the id to five digits and the sequence to eight, so 812 becomes
// [00812] and 42 becomes 00000042. Wider numbers are written whole.
TEST(SinkFormat, PrefixesOfPipeAndStreamLines) {
  EXPECT_EQ(DBG::pipeTraceText(kTime, 812, L"text\n"), "13000000000000\t[  812] text\n");
  EXPECT_EQ(DBG::pipeTraceText(1, 1234567, L"x\n"), "1\t[1234567] x\n");
  EXPECT_EQ(DBG::streamTraceLine(42, kTime, 812, L"text\n"), L"00000042\t13000000000000\t[00812] text\n");
  EXPECT_EQ(DBG::streamTraceLine(123456789, 2, 1234567, L"x\n"), L"123456789\t2\t[1234567] x\n");
}

// The pipe text of a line, with the zero byte that ends each message.
std::string message(const std::wstring& line) {
  std::string text = DBG::pipeTraceText(kTime, platform::current_process_id(), line);
  // c_str() ends in a zero character just past size(), so size() + 1 copies it into the string as
  // the message end.
  return std::string(text.c_str(), text.size() + 1);
}

// A finished line whose pipe text has exactly `size` characters.
std::wstring lineOfPipeSize(size_t size) {
  const size_t prefix = DBG::pipeTraceText(kTime, platform::current_process_id(), L"").size();
  // The 1 is the line feed. For process id 812 the prefix is 14 digits, a tab and "[  812] ", 23
  // characters, so size 1000 gives 976 x. A size below prefix + 1 would wrap the unsigned
  // subtraction.
  return std::wstring(size - prefix - 1, L'x') + L"\n";
}

TEST(NamedPipeSink, WithoutViewerLinesAreDroppedAndItStaysDisconnected) {
  DBG::ZT_LoggerNamedPipe sink(L"NamedPipe");
  sink.write(0, L"nobody listens\n", kTime, false);
  EXPECT_FALSE(sink.connected());
}

TEST(NamedPipeSink, SendsOneMessagePerLineAndSkipsSystemLines) {
  PipeCapture viewer({kTracePipe});
  ASSERT_TRUE(viewer.ok()) << viewer.error();
  auto sink = std::make_unique<DBG::ZT_LoggerNamedPipe>(L"NamedPipe");
  sink->write(1, L"first\n", kTime, false);
  EXPECT_TRUE(sink->connected());
  sink->write(2, L"system\n", kTime, true);
  sink->write(3, L"second\n", kTime, false);
  sink.reset();
  const std::string expected = message(L"first\n") + message(L"second\n");
  // Waits for enough bytes and not for equality, so a wrongly sent system line shows up as a
  // readable mismatch below and not as a timeout.
  ASSERT_TRUE(viewer.waitFor([&](const std::string& b, size_t) { return ownMessages(b).size() >= expected.size(); }));
  EXPECT_EQ(ownMessages(viewer.bytes()), expected);
}

TEST(NamedPipeSink, TextsAreCutAtThousandCharacters) {
  PipeCapture viewer({kTracePipe});
  ASSERT_TRUE(viewer.ok()) << viewer.error();
  auto sink = std::make_unique<DBG::ZT_LoggerNamedPipe>(L"NamedPipe");
  const std::wstring whole = lineOfPipeSize(1000);
  const std::wstring tooLong = lineOfPipeSize(1001);
  sink->write(1, whole, kTime, false);
  sink->write(2, tooLong, kTime, false);
  sink.reset();
  // 2002 is two messages of 1000 characters plus a zero byte each.
  ASSERT_TRUE(viewer.waitFor([](const std::string& b, size_t) { return ownMessages(b).size() >= 2002; }));
  const std::string got = ownMessages(viewer.bytes());
  ASSERT_EQ(got.size(), 1001u + 1001u);
  EXPECT_EQ(got.substr(0, 1001), message(whole));
  const std::string cut = message(tooLong);
  // The long text has 1001 characters, the last being its line feed, so the cut to 1000 removes
  // just that. In got the second message starts at 1001 and its last character is at 1001 + 999 =
  // 2000.
  EXPECT_EQ(got.substr(1001), cut.substr(0, 1000) + std::string(1, '\0'));
  EXPECT_EQ(got[999], '\n');   // the whole one keeps its line feed
  EXPECT_EQ(got[2000], 'x');   // the cut one loses it
}

TEST(NamedPipeSink, ReconnectsToAViewerThatStartsLater) {
  DBG::ZT_LoggerNamedPipe sink(L"NamedPipe");
  // Written before a viewer exists. The expected text below leaves it out: the sink drops such a
  // line and does not queue it for the next connection.
  sink.write(1, L"lost\n", kTime, false);
  PipeCapture viewer({kTracePipe});
  ASSERT_TRUE(viewer.ok()) << viewer.error();
  sink.write(2, L"after start\n", kTime, false);
  sink.close();
  const std::string expected = message(L"after start\n");
  ASSERT_TRUE(viewer.waitFor([&](const std::string& b, size_t) { return ownMessages(b).size() >= expected.size(); }));
  EXPECT_EQ(ownMessages(viewer.bytes()), expected);
}

TEST(NamedPipeSink, ReconnectsAfterTheViewerWentAway) {
  DBG::ZT_LoggerNamedPipe sink(L"NamedPipe");
  {
    // The inner block ends this viewer, and with it the connection, while the sink lives on and
    // still holds its end.
    PipeCapture first({kTracePipe});
    ASSERT_TRUE(first.ok()) << first.error();
    sink.write(1, L"to the first\n", kTime, false);
    ASSERT_TRUE(first.waitFor([](const std::string& b, size_t) { return !ownMessages(b).empty(); }));
  }
  PipeCapture second({kTracePipe});
  ASSERT_TRUE(second.ok()) << second.error();
  // Lines written while the old connection is found broken are dropped; a later one reaches the new viewer.
  for (uint32_t i = 0; i < 10 && ownMessages(second.bytes()).empty(); ++i) {
    sink.write(2 + i, L"to the second\n", kTime, false);
    // The result is ignored because the loop condition checks the buffer again; the 200 ms just
    // space the attempts, ten at most.
    second.waitFor([](const std::string& b, size_t) { return !ownMessages(b).empty(); }, 0, 200);
  }
  const std::string expected = message(L"to the second\n");
  // Several copies may have arrived by now, so only the first is compared. The sequence number is
  // not part of the pipe text, so it does not matter which attempt got through.
  EXPECT_EQ(ownMessages(second.bytes()).substr(0, expected.size()), expected);
}

// A viewer that takes the connection and then never reads (a paused terminal, a stopped process): once the
// pipe is full a line waits a bounded time, and the lines after it are dropped without waiting.
TEST(NamedPipeSink, ViewerThatStopsReadingDoesNotStallTheWriter) {
  StalledViewer viewer(kTracePipe);
  ASSERT_TRUE(viewer.ok()) << platform::get_last_error();
  DBG::ZT_LoggerNamedPipe sink(L"NamedPipe");
  const std::wstring line = lineOfPipeSize(1000);
  // Runs on its own thread so that a stalled sink makes the wait below time out and does not hang
  // the test.
  auto writer = std::async(std::launch::async, [&] {
    for (uint32_t i = 0; i < 4000; ++i) sink.write(i, line, kTime, false);  // 4 MB, far beyond any pipe buffer
  });
  // Taken before the viewer closes, since closing releases a blocked write and would let a stalled
  // writer look finished.
  const bool finished = writer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Has to precede writer.wait(), which would otherwise have no bound if a write were still
  // blocked.
  viewer.close();
  writer.wait();
  EXPECT_TRUE(finished) << "the sink waited for a reader that never reads";
  EXPECT_FALSE(sink.connected());
}

TEST(WOStreamSink, WritesPrefixedLinesIncludingSystemLines) {
  std::wostringstream target;
  DBG::ZT_LoggerWOStream sink(L"WOStream", target);
  sink.write(42, L"one\n", kTime, false);
  sink.write(43, L"two\n", kTime, true);
  const uint32_t pid = platform::current_process_id();
  EXPECT_EQ(target.str(), DBG::streamTraceLine(42, kTime, pid, L"one\n") + DBG::streamTraceLine(43, kTime, pid, L"two\n"));
  EXPECT_EQ(sink.kindName(), L"WOStream");
}

TEST(WOStreamSink, StreamWithoutBufferDropsLines) {
  // A stream built on a null buffer has badbit set from the start, so the sink meets a target that
  // cannot take output.
  std::wostream broken(nullptr);
  DBG::ZT_LoggerWOStream sink(L"WOStream", broken);
  sink.write(1, L"dropped\n", kTime, false);  // must neither crash nor throw
  EXPECT_TRUE(broken.bad());
}

#ifndef _WIN32
// A sink on std::wcerr leaves glibc's stderr byte-oriented: the host's own fprintf(stderr) and std::cerr
// lines still appear, in order with the sink's.
TEST(WOStreamSink, HostKeepsWritingToStandardError) {
  // Text already buffered goes to the real stderr, not into the captured file.
  std::fflush(stderr);
  FILE* captured = std::tmpfile();
  ASSERT_NE(captured, nullptr);
  const int saved = dup(2);
  // Redirects at descriptor level, so the sink, fprintf and std::cerr all end up in one file and
  // their order can be compared.
  dup2(fileno(captured), 2);
  {
    DBG::ZT_LoggerWOStream sink(L"WOStream", std::wcerr);
    sink.write(1, L"first trace line\n", kTime, false);
    std::fprintf(stderr, "host fprintf line\n");
    std::fflush(stderr);
    std::cerr << "host cerr line" << std::endl;
    sink.write(2, L"second trace line\n", kTime, false);
  }
  std::fflush(stderr);
  // Mode 0 asks for the orientation without setting it: negative is byte-oriented, zero undecided,
  // positive wide.
  const int orientation = fwide(stderr, 0);
  dup2(saved, 2);
  close(saved);
  std::string text(4096, '\0');
  // Descriptor 2 shared its file offset with captured, so the writes left it at the end of the
  // text.
  std::rewind(captured);
  text.resize(std::fread(&text[0], 1, text.size(), captured));
  std::fclose(captured);
  EXPECT_LE(orientation, 0) << "stderr became wide-oriented";
  const size_t first = text.find("first trace line"), host = text.find("host fprintf line"),
               cerr = text.find("host cerr line"), second = text.find("second trace line");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(host, std::string::npos) << text;
  ASSERT_NE(cerr, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, host);
  EXPECT_LT(host, cerr);
  EXPECT_LT(cerr, second);
}
#endif

TEST(WOStreamSink, LinesOfManyThreadsStayWhole) {
  std::wostringstream target;
  DBG::ZT_LoggerWOStream sink(L"WOStream", target);
  const std::wstring body(200, L'a');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (uint32_t i = 0; i < 200; ++i) sink.write(i, body + L"\n", kTime, false);
    });
  for (auto& t : threads) t.join();
  std::wistringstream in(target.str());
  size_t count = 0;
  for (std::wstring l; std::getline(in, l); ++count) {
    ASSERT_GE(l.size(), body.size());
    EXPECT_EQ(l.substr(l.size() - body.size()), body);
    // Sequences stay below 200 and are padded to eight digits, so 7 gives 00000007 and the first
    // tab is at index 8. Together with the tail check, this exposes lines that mixed.
    EXPECT_EQ(l.find(L'\t'), 8u);
  }
  EXPECT_EQ(count, 8u * 200u);
}

}  // namespace
