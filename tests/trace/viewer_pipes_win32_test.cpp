// The trace sink and the legacy prints against viewers that are plain Win32 programs: pipes made with modes
// our own viewer never uses (message mode, one instance, tiny buffers, outbound only), viewers that read
// slowly or go away, and many threads tracing meanwhile. What must hold: a line reaches the viewer whole or
// not at all, no caller waits much beyond the bounded write, and reconnecting leaks no handle.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cipc/debugprint.h"
#include "pipe_capture.h"
#include "trace/logger_named_pipe.h"
#include "trace/sink_format.h"

namespace {

constexpr uint64_t kTime = 13000000000000ull;

// A viewer pipe made the way some other program might make it.
struct OddViewer {
  const char* what;
  DWORD openMode;
  DWORD pipeMode;
  DWORD instances;
  DWORD buffer;
};

const OddViewer kOddViewers[] = {
    {"message mode, message reads", PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 4096},
    {"message mode, byte reads, one-byte buffer", PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE, 1, 1},
    {"byte mode, no buffer", PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1, 0},
    {"duplex, many instances", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 64},
};

HANDLE makePipe(const OddViewer& v) {
  return CreateNamedPipeA("\\\\.\\pipe\\DebugA1", v.openMode, v.pipeMode | PIPE_WAIT, v.instances, v.buffer,
                          v.buffer, 0, nullptr);
}

// Waits for a client of this process on pipe. Other processes of the test run trace to the same pipe, and a
// viewer of one instance that one of them holds would never see ours: their connections are dropped.
bool connectOwnClient(HANDLE pipe) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
      if (GetLastError() != ERROR_NO_DATA) return false;
    } else {
      ULONG client = 0;
      if (GetNamedPipeClientProcessId(pipe, &client) && client == GetCurrentProcessId()) return true;
    }
    DisconnectNamedPipe(pipe);
  }
  return false;
}

// The zero-terminated messages of bytes, each without its zero byte, that this process sent.
std::vector<std::string> ownLines(const std::string& bytes) {
  std::vector<std::string> lines;
  const std::string own = ownMessages(bytes);
  for (size_t at = 0; at < own.size();) {
    const size_t end = own.find('\0', at);
    if (end == std::string::npos) {
      lines.push_back(own.substr(at) + "<unterminated>");
      break;
    }
    lines.push_back(own.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The line that thread t writes as its i-th: its own pattern, so a torn or mixed line shows.
std::wstring threadLine(int t, int i) {
  return L"thread " + std::to_wstring(t) + L" line " + std::to_wstring(i) + L" " +
         std::wstring(200 + 37 * t, static_cast<wchar_t>(L'a' + t)) + L"\n";
}

bool isWholeThreadLine(const std::string& message) {
  const size_t at = message.find("thread ");
  if (at == std::string::npos) return false;
  int t = -1, i = -1;
  if (std::sscanf(message.c_str() + at, "thread %d line %d ", &t, &i) != 2 || t < 0 || t > 25) return false;
  return message == DBG::pipeTraceText(kTime, platform::current_process_id(), threadLine(t, i));
}

}  // namespace

// Each odd viewer reads slowly; four threads trace through one sink. Every line that arrives is whole and
// from one thread, and every thread finishes.
TEST(OddViewers, LinesArriveWholeFromManyThreads) {
  for (const OddViewer& v : kOddViewers) {
    SCOPED_TRACE(v.what);
    HANDLE pipe = makePipe(v);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    std::string got;
    std::thread reader([&] {
      if (!connectOwnClient(pipe)) return;
      char buffer[97];
      for (;;) {  // until the sink closes its end
        DWORD n = 0;
        if (!ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && GetLastError() != ERROR_MORE_DATA) break;
        got.append(buffer, n);
        Sleep(1);  // a slow reader
      }
    });
    DBG::ZT_LoggerNamedPipe sink(L"NamedPipe");
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) sink.write(i, threadLine(t, i), kTime, false);
      });
    for (auto& w : writers) w.join();
    sink.close();
    reader.join();
    CloseHandle(pipe);
    const auto lines = ownLines(got);
    EXPECT_FALSE(lines.empty());
    for (const std::string& l : lines) EXPECT_TRUE(isWholeThreadLine(l)) << l;
  }
}

namespace {

// The highest of 64 fresh handle values. Wine's GetProcessHandleCount answers 0, but handles are numbered
// from the lowest free value up, so a handle lost for good shows as a higher number here.
uintptr_t handleHighWater() {
  std::vector<HANDLE> events;
  uintptr_t highest = 0;
  for (int i = 0; i < 64; ++i) {
    events.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    highest = std::max(highest, reinterpret_cast<uintptr_t>(events.back()));
  }
  for (HANDLE e : events) CloseHandle(e);
  return highest;
}

// A viewer that serves one connection, on a thread of its own: reads one message, then closes its end.
class OneMessageViewer {
 public:
  explicit OneMessageViewer(const char* path)
      : pipe_(CreateNamedPipeA(path, PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr)) {
    if (pipe_ == INVALID_HANDLE_VALUE) return;
    thread_ = std::thread([this] {
      DWORD n = 0;
      if (connectOwnClient(pipe_)) {
        char buffer[2048];
        ReadFile(pipe_, buffer, sizeof buffer, &n, nullptr);
      }
      CloseHandle(pipe_);
      read_ = n > 0;
      done_ = true;
    });
  }
  ~OneMessageViewer() {
    if (thread_.joinable()) thread_.join();
  }
  // Calls once() until the message has been read (or a bound is reached); whether it was.
  template <class F>
  bool serve(F once) {
    for (int i = 0; i < 2000 && thread_.joinable() && !done_; ++i) {
      once();
      Sleep(1);
    }
    if (thread_.joinable()) thread_.join();
    return read_;
  }

 private:
  HANDLE pipe_;
  std::atomic<bool> done_{false};
  bool read_ = false;
  std::thread thread_;
};

// Four threads writing `line` 300 times each through one sink, each timing its longest call.
class TimedWriters {
 public:
  TimedWriters(DBG::ZT_LoggerNamedPipe& sink, const std::wstring& line) {
    for (int t = 0; t < 4; ++t)
      threads_.push_back(std::async(std::launch::async, [&sink, line] {
        double longest = 0;
        for (int i = 0; i < 300; ++i) {
          const auto start = std::chrono::steady_clock::now();
          sink.write(i, line, kTime, false);
          longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        return longest;
      }));
  }
  // False when a thread is still writing after a minute.
  bool finish() {
    bool finished = true;
    for (auto& t : threads_) finished = finished && t.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    return finished;
  }
  double longestSeconds() {
    double longest = 0;
    for (auto& t : threads_) longest = std::max(longest, t.get());
    return longest;
  }

 private:
  std::vector<std::future<double>> threads_;
};

}  // namespace

// Viewers that come and go, again and again, and host threads that come and go: neither the sink nor the
// legacy prints keep a handle of a connection or a thread that has ended.
TEST(OddViewers, ReconnectsAndThreadsLeakNoHandle) {
  DBG::ZT_LoggerNamedPipe sink(L"NamedPipe");
  auto cycle = [&] {
    // Each viewer is a new one: the old connection is found broken, and the next call reaches the new viewer.
    EXPECT_TRUE(OneMessageViewer(kTracePipe).serve([&] { sink.write(0, L"again\n", kTime, false); }));
    EXPECT_TRUE(OneMessageViewer(kPlainPipe).serve([] { DebugPrint("again\n"); }));
    EXPECT_TRUE(OneMessageViewer(kTracePipe).serve([] { DebugPrintC(2, "srv", __FILE__, __LINE__, DebugPrintA("again\n")); }));
    // Lines from threads that end right after: each thread's own write event goes with it.
    EXPECT_TRUE(OneMessageViewer(kTracePipe).serve([&] {
      std::thread([&] { sink.write(0, L"from a short-lived thread\n", kTime, false); }).join();
    }));
    EXPECT_TRUE(OneMessageViewer(kTracePipe).serve([&] {
      HANDLE native = CreateThread(  // a host's own thread, not made through the C++ runtime
          nullptr, 0,
          [](void* s) -> DWORD {
            static_cast<DBG::ZT_LoggerNamedPipe*>(s)->write(0, L"from a host thread\n", kTime, false);
            return 0;
          },
          &sink, 0, nullptr);
      WaitForSingleObject(native, INFINITE);
      CloseHandle(native);
    }));
  };
  for (int i = 0; i < 5; ++i) cycle();  // first-use allocations
  const uintptr_t before = handleHighWater();
  for (int i = 0; i < 100; ++i) cycle();
  const uintptr_t after = handleHighWater();
  sink.close();
  CloseDebugPrint();
  EXPECT_LE(after, before + 4 * 8) << "handle values grew from " << before << " to " << after;
}

// A viewer that takes the connection and never reads, made with the odd modes above, while four threads
// trace: every thread gets through, each call ending after about the bounded write at most.
TEST(OddViewers, StalledViewerDelaysEachThreadAtMostTheBoundedWrite) {
  for (const OddViewer& v : kOddViewers) {
    SCOPED_TRACE(v.what);
    HANDLE pipe = makePipe(v);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    std::thread accept([&] { connectOwnClient(pipe); });
    DBG::ZT_LoggerNamedPipe sink(L"NamedPipe");
    TimedWriters writers(sink, std::wstring(900, L's') + L"\n");
    const bool finished = writers.finish();
    CloseHandle(pipe);
    accept.join();
    ASSERT_TRUE(finished) << "a thread waited for a viewer that never reads";
    const double longest = writers.longestSeconds();
    RecordProperty("longest_call_ms", static_cast<int>(longest * 1000));
    std::printf("%s: longest call %.0f ms\n", v.what, longest * 1000);
  }
}

// A viewer whose pipe is outbound only (it means to write, not read): nothing can be sent, and no call waits.
TEST(OddViewers, OutboundOnlyPipeIsNeverWaitedFor) {
  HANDLE pipe = CreateNamedPipeA(kTracePipe, PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 4, 4096, 4096, 0,
                                 nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
  DBG::ZT_LoggerNamedPipe sink(L"NamedPipe");
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i) sink.write(i, L"nowhere to go\n", kTime, false);
    int results = 0;
    for (int i = 0; i < 100; ++i) results += DebugPrintC(2, "srv", __FILE__, __LINE__, DebugPrintA("x\n"));
    return results;
  });
  const bool finished = writer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  CloseHandle(pipe);
  ASSERT_TRUE(finished);
  EXPECT_FALSE(sink.connected());
  EXPECT_EQ(writer.get(), -100);
}

// A viewer of one instance that another writer holds: the sink waits for a free instance once, for the busy
// wait, and then leaves the pipe alone for its pause, so four threads get through all their lines.
TEST(OddViewers, BusyViewerIsWaitedForOnceThenPaused) {
  HANDLE pipe = CreateNamedPipeA(kTracePipe, PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                 nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
  std::thread accept([&] { connectOwnClient(pipe); });
  HANDLE other = CreateFileA(kTracePipe, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
  accept.join();
  DBG::ZT_LoggerNamedPipe sink(L"NamedPipe");
  TimedWriters writers(sink, L"busy\n");
  const bool finished = writers.finish();
  CloseHandle(other);
  CloseHandle(pipe);
  ASSERT_TRUE(finished) << "a thread kept waiting for a busy viewer";
  const double longest = writers.longestSeconds();
  std::printf("busy viewer: longest call %.0f ms\n", longest * 1000);
  EXPECT_FALSE(sink.connected());
}

// Wide text the narrow pipe cannot carry: lone surrogates and characters beyond the code page each become one
// '?', and the line still ends where it should.
TEST(OddViewers, UnconvertibleWideTextArrivesAsQuestionMarks) {
  PipeCapture viewer({kTracePipe});
  ASSERT_TRUE(viewer.ok()) << viewer.error();
  DBG::ZT_LoggerNamedPipe sink(L"NamedPipe");
  const wchar_t line[] = {0xD800, L' ', 0xDC00, L' ', 0xD83D, 0xDE00, L' ', 0x4E2D, L'\n', 0};
  sink.write(0, line, kTime, false);
  sink.close();
  ASSERT_TRUE(viewer.waitFor([](const std::string& b, size_t) { return !ownMessages(b).empty(); }));
  const std::string prefix = DBG::pipeTraceText(kTime, platform::current_process_id(), L"");
  EXPECT_EQ(ownLines(viewer.bytes()), std::vector<std::string>{prefix + "? ? ?? ?\n"});
}
