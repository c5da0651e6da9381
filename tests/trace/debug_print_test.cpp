// The legacy print functions: how texts are cut into pipe messages, the headers, the mask, and what a viewer
// receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>

#ifndef _WIN32
#include <pthread.h>
#include <unistd.h>
#endif

#include "cipc/debugprint.h"
#include "pipe_capture.h"
#include "platform/platform.h"
#include "trace/debug_print_pieces.h"

namespace dp = DBG::debugprint;

namespace {

using Pieces = std::vector<std::string>;
const std::string Z(1, '\0');

std::string chars(size_t n, char c = 'x') { return std::string(n, c); }

TEST(DebugPrintPieces, PlainPiecesFromTable) {
  const struct {
    std::string text;
    Pieces pieces;
  } cases[] = {
      {"a\r\nb", {"a\r", "\n", "b"}},
      {chars(600), {chars(250), "\n", chars(250), "\n", chars(100)}},
      {chars(250), {chars(250)}},
      {chars(251) + "\n", {chars(250), "\n", "x\n"}},
      {"", {""}},
      {"abc\n", {"abc\n"}},
      {"a\n\nb", {"a\n", "\n", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(dp::plainPieces(c.text), c.pieces) << c.text.size();
}

TEST(DebugPrintPieces, LevelPiecesFromTable) {
  const struct {
    std::string text;
    Pieces pieces;
  } cases[] = {
      {chars(300), {chars(120), chars(120), chars(60) + Z}},
      {"abc\n", {"abc\n"}},
      {"a\nb", {"a\n", "b" + Z}},
      {"", {Z}},
      {chars(120), {chars(120)}},
      {chars(130) + "\n", {chars(120), chars(10) + "\n"}},
      {"a\r\n", {"a\r", "\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(dp::levelPieces(c.text), c.pieces) << c.text.size();
}

TEST(DebugPrintPieces, HeaderNamesModuleFileLineAndLevel) {
  EXPECT_EQ(dp::levelHeader(123, 812, 2, "srv", "c:\\src\\ipc.x", 42),
            "123\t[812] " + std::string(42, ' ') + "srv::ipc.x::42(  42), ERROR   : ");
  const struct {
    int level;
    const char* text;
  } levels[] = {{1, "FATAL   : "}, {2, "ERROR   : "},   {3, "WARNING : "},   {4, "VERBOSE : "},
                {5, "DEBUG   : "}, {7, "UNKNOWN : "},  {0, "UNKNOWN : "},   {0x10002, "ERROR   : "}};
  for (const auto& l : levels) {
    const std::string h = dp::levelHeader(1, 2, l.level, "m", "f", 3);
    EXPECT_EQ(h.substr(h.size() - 10), l.text) << l.level;
  }
  EXPECT_NE(dp::levelHeader(1, 2, 1, "srv: worker", "a/b.cpp", 7).find(" srv::b.cpp::7(   7)"), std::string::npos);
  EXPECT_NE(dp::levelHeader(1, 2, 1, "srv worker", "a:b.cpp", 7).find(" srv::b.cpp::"), std::string::npos);
  EXPECT_NE(dp::levelHeader(1, 2, 1, chars(150, 'm').c_str(), "f", 7).find(" " + chars(100, 'm') + "::f::"),
            std::string::npos);
  EXPECT_EQ(dp::levelHeader(1, 2, 1, nullptr, nullptr, 7), "1\t[2] " + std::string(45, ' ') + "::::7(   7), FATAL   : ");
}

TEST(DebugPrint, MaskAndCheck) {
  EXPECT_EQ(DebugMask(0), -13);
  EXPECT_EQ(DebugCheck(3), 1);
  EXPECT_EQ(DebugCheck(4), 0);
  EXPECT_EQ(DebugCheck(0x13), 1);  // only the low four bits count
  EXPECT_EQ(DebugMask(5), 5);
  EXPECT_EQ(DebugMask(0), 5);
  EXPECT_EQ(DebugCheck(5), 1);
  EXPECT_EQ(DebugCheck(6), 0);
  DebugMask(-13);
}

TEST(DebugPrint, WithoutViewerEveryPrintFails) {
  EXPECT_EQ(CloseDebugPrint(), -1);  // nothing open
  EXPECT_EQ(DebugPrint("nobody %d", 1), -1);
  EXPECT_EQ(DebugPrintC(2, "srv", __FILE__, __LINE__, DebugPrintA("nobody %d", 2)), -1);  // text freed anyway
  EXPECT_EQ(DebugPrintC(2, "srv", __FILE__, __LINE__, nullptr), -1);
  EXPECT_EQ(CloseDebugPrint(), -1);
}

TEST(DebugPrint, FormatIntoAThousandBytes) {
  char* text = DebugPrintA("%s-%d", "abc", 42);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "abc-42");
  std::free(text);
  text = DebugPrintA("%s", chars(1500).c_str());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::strlen(text), 999u);
  std::free(text);
}

// Legacy hosts size their integers with the Windows run-time's prefixes I64, I32 and I: a print gives the same
// bytes on every platform, and a prefix outside a conversion stays text.
TEST(DebugPrint, WindowsSizePrefixesFormatAlike) {
  auto A = [](char* text) {
    const std::string copy = text ? text : "(no memory)";
    std::free(text);
    return copy;
  };
  const uint64_t big = 0x100000005ull;
  const struct {
    std::string text, expected;
  } cases[] = {
      {A(DebugPrintA("%I64u|%I64d|%I64X", big, int64_t(-2), big)), "4294967301|-2|100000005"},
      {A(DebugPrintA("%012I64x|%-6I64u|%.3I64d", big, uint64_t(7), int64_t(5))), "000100000005|7     |005"},
      {A(DebugPrintA("%I32d|%I32u|%5I32x", -3, 4000000000u, 255u)), "-3|4000000000|   ff"},
      {A(DebugPrintA("%Iu|%Id|%IX", size_t(big), ptrdiff_t(-4), size_t(255))), "4294967301|-4|FF"},
      {A(DebugPrintA("%%I64u %s I64 %%%I64u", "I64u", uint64_t(9))), "%I64u I64u I64 %9"},
      {A(DebugPrintA("%llu|%zu|%d", 1ull, size_t(2), 3)), "1|2|3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(DebugPrint, ViewerReceivesPlainTextAndLevelMessages) {
  PipeCapture viewer({kPlainPipe, kTracePipe});
  ASSERT_TRUE(viewer.ok()) << viewer.error();

  EXPECT_EQ(DebugPrint("a\r\n%s", "b"), 4);
  EXPECT_EQ(DebugPrint("%s", chars(1200).c_str()), -1);  // cut at 999, still sent
  const std::string plain = "a\r\nb" + chars(250) + "\n" + chars(250) + "\n" + chars(250) + "\n" + chars(249);
  EXPECT_TRUE(viewer.waitFor([&](const std::string& b, size_t) { return b.size() >= plain.size(); }, 0));
  EXPECT_EQ(viewer.bytes(0), plain);

  EXPECT_EQ(DebugPrintC(2, "srv: worker", "c:\\src\\ipc.x", 42, DebugPrintA("%s", chars(300).c_str())), 0);
  EXPECT_EQ(DebugPrintC(3, "srv", "ipc.x", 43, DebugPrintA("ends in a break\n")), 0);
  EXPECT_EQ(CloseDebugPrint(), 1);
  EXPECT_EQ(CloseDebugPrint(), -1);
  // Messages are header, piece, zero byte; the last piece of a text without a break brings a second zero.
  auto ownCount = [](const std::string& b) {
    const std::string own = ownMessages(b);
    return std::count(own.begin(), own.end(), '\0');
  };
  ASSERT_TRUE(viewer.waitFor([&](const std::string& b, size_t) { return ownCount(b) >= 4; }, 1));
  const std::string own = ownMessages(viewer.bytes(1));
  std::vector<std::string> parts;
  for (size_t at = 0; at < own.size();) {
    const size_t end = own.find('\0', at);
    parts.push_back(own.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(parts.size(), 4u) << own;  // 120, 120, 60 and the text with its line break
  const std::string pid = "[" + std::to_string(platform::current_process_id()) + "] ";
  const std::string place = std::string(42, ' ') + "srv::ipc.x::42(  42), ERROR   : ";
  const std::string header = parts[0].substr(0, parts[0].size() - 120);
  EXPECT_NE(header.find("\t" + pid + place), std::string::npos) << header;
  EXPECT_EQ(parts[0], header + chars(120));
  EXPECT_EQ(parts[1], header + chars(120));
  EXPECT_EQ(parts[2], header + chars(60));
  EXPECT_NE(viewer.bytes(1).find(parts[2] + Z + Z), std::string::npos);
  EXPECT_NE(parts[3].find(std::string(42, ' ') + "srv::ipc.x::43(  43), WARNING : ends in a break\n"),
            std::string::npos);
  EXPECT_EQ(viewer.bytes(1).find(parts[3] + Z + Z), std::string::npos);  // a line break brings one zero only
}

#ifndef _WIN32
void* printWhileCancelled(void*) {
  pthread_cancel(pthread_self());  // pending until the next cancellation point
  DebugPrint("plain while cancelled\n");
  DebugPrintC(2, "srv", "ipc.x", 1, DebugPrintA("level while cancelled\n"));
  pthread_testcancel();
  return nullptr;
}

// Runs in the child of the death test; its exit code says what went wrong.
[[noreturn]] void printFromACancelledThread() {
  int code = 0;
  {
    PipeCapture viewer({kPlainPipe, kTracePipe});
    if (!viewer.ok()) _exit(2);
    DebugPrint("connects\n");  // so that the cancelled thread's prints go straight to their writes
    DebugPrintC(2, "srv", "ipc.x", 1, DebugPrintA("connects\n"));
    pthread_t thread;
    void* result = nullptr;
    pthread_create(&thread, nullptr, printWhileCancelled, nullptr);
    pthread_join(thread, &result);
    CloseDebugPrint();
    auto holds = [](const char* text) {
      return [text](const std::string& b, size_t) { return b.find(text) != std::string::npos; };
    };
    if (result != PTHREAD_CANCELED) code = 3;
    else if (!viewer.waitFor(holds("plain while cancelled\n"), 0)) code = 4;
    else if (!viewer.waitFor(holds("level while cancelled\n"), 1)) code = 5;
  }
  _exit(code);
}

// A cancel pending when a print reaches its pipe write (a cancellation point) used to unwind into the print's
// catch-all and end the process; the print now finishes and the cancel acts at the next cancellation point.
// (Before the stalled viewer below, whose pause a death test's child would inherit.)
TEST(DebugPrint, CancelledThreadFinishesItsPrint) {
  EXPECT_EXIT(printFromACancelledThread(), ::testing::ExitedWithCode(0), "");
}
#endif

// A viewer that stops reading: once a pipe is full a print fails after a bounded wait, and the prints after it
// fail at once instead of waiting again.
TEST(DebugPrint, ViewerThatStopsReadingDoesNotStallThePrinter) {
  StalledViewer plainViewer(kPlainPipe);
  StalledViewer levelViewer(kTracePipe);
  ASSERT_TRUE(plainViewer.ok() && levelViewer.ok()) << platform::get_last_error();
  const std::string text = chars(900, 'p');
  auto printer = std::async(std::launch::async, [&] {
    int plainFailures = 0, levelFailures = 0;
    for (int i = 0; i < 4000; ++i) {  // about 4 MB to each pipe, far beyond any pipe buffer
      plainFailures += DebugPrint("%s", text.c_str()) == -1;
      levelFailures += DebugPrintC(2, "srv", __FILE__, __LINE__, DebugPrintA("%s", text.c_str())) != 0;
    }
    return plainFailures > 0 && levelFailures > 0;
  });
  const bool finished = printer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  plainViewer.close();
  levelViewer.close();
  EXPECT_TRUE(printer.get());
  EXPECT_TRUE(finished) << "a print waited for a reader that never reads";
  CloseDebugPrint();
}

}  // namespace
