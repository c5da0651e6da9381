// The rotating trace file on disk: header, start and stop lines, continuing, rotating, naming, fallbacks.
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <filesystem>
#include <map>
#include <set>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <io.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "child_process.h"
#include "env_guard.h"
#include "platform/append_file.h"
#include "platform/platform.h"
#include "platform/process_lock.h"
#include "temp_dir.h"
#include "trace/logger_file.h"
#include "trace/sink_format.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kTime = 13000000000000ull;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  // Text mode on Windows stores CR LF; compare contents the same way on every platform.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out.push_back(text[i]);
  return out;
}

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

const std::string kRule(41, '#');


class FileSink : public ::testing::Test {
 protected:
  cipc_test::TempDir dir{"filesink"};
  fs::path at(const std::string& name) const { return dir.path() / name; }
  std::unique_ptr<DBG::ZT_LoggerFile> make(const std::string& name = "srv.log", const std::wstring& prefix = L"",
                                           uint32_t limit = 0x20000, uint32_t ring = 20) {
    return std::make_unique<DBG::ZT_LoggerFile>(L"File", at(name).wstring(), prefix, ring, limit);
  }
  static void line(DBG::ZT_LoggerFile& sink, uint32_t seq, const std::wstring& text) {
    sink.write(seq, text + L"\n", kTime, false);
  }
};

TEST_F(FileSink, FreshFileHasHeaderStartTraceAndStopLines) {
  auto sink = make();
  EXPECT_EQ(sink->kindName(), L"File");
  EXPECT_TRUE(sink->isReady());
  line(*sink, 7, L"hello");
  sink->write(8, L"system line\n", kTime, true);  // system lines are written too
  sink.reset();

  const auto l = lines(readFile(at("srv_0.dtv")));
  ASSERT_EQ(l.size(), 9u);
  EXPECT_EQ(l[0], "#DebugTrace_7.8");
  EXPECT_EQ(l[1], "# Previous file was: <unknown>");
  EXPECT_EQ(l[2].rfind("# Starttime: ", 0), 0u);
  EXPECT_EQ(l[2].size(), 13u + 24u);
  EXPECT_EQ(l[3], kRule);
  EXPECT_EQ(l[4] + "\n", DBG::fileTraceLine(7, kTime, platform::current_process_id(), L"hello\n"));
  EXPECT_EQ(l[5].substr(0, 9), "00000008\t");
  EXPECT_EQ(l[6], kRule);
  EXPECT_EQ(l[7].rfind("# Stop time: ", 0), 0u);
  EXPECT_EQ(l[7].size(), 13u + 24u);
  EXPECT_EQ(l[8], kRule);
}

TEST_F(FileSink, FileBelowLimitIsContinuedWithoutHeader) {
  const std::string old(999, 'x');
  writeFile(at("srv_0.dtv"), old + "\n");
  auto sink = make();
  line(*sink, 1, L"next run");
  sink.reset();
  const std::string text = readFile(at("srv_0.dtv"));
  ASSERT_EQ(text.rfind(old + "\n# Starttime: ", 0), 0u);
  EXPECT_EQ(text.find("#DebugTrace"), std::string::npos);
  EXPECT_NE(text.find("next run"), std::string::npos);
  EXPECT_FALSE(fs::exists(at("srv_1.dtv")));
}

TEST_F(FileSink, FullFileRotatesAtConstruction) {
  writeFile(at("srv_0.dtv"), std::string(4096, 'f'));
  auto sink = make("srv.log", L"", 4096);
  sink.reset();
  EXPECT_EQ(readFile(at("srv_1.dtv")), std::string(4096, 'f'));
  const auto l = lines(readFile(at("srv_0.dtv")));
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[0], "#DebugTrace_7.8");
  EXPECT_EQ(l[1], "# Previous file was: " + at("srv_1.dtv").string());
}

// The write position is tested before each line: a line starting exactly at the limit stays, the next rotates.
TEST_F(FileSink, ExactlyAtLimitDoesNotRotate) {
  // Measure the size of a start block and of one trace line on this platform (text mode may add CRs).
  uint64_t opening = 0, oneLine = 0;
  {
    cipc_test::TempDir probe("filesink-probe");
    const fs::path p = probe.path() / "m_0.dtv";
    writeFile(p, "x");
    auto s = std::make_unique<DBG::ZT_LoggerFile>(L"File", (probe.path() / "m").wstring(), L"", 20, 1u << 30);
    opening = fs::file_size(p) - 1;
    line(*s, 1, L"0123456789");
    oneLine = fs::file_size(p) - 1 - opening;
  }
  writeFile(at("srv_0.dtv"), "x");
  const uint32_t limit = static_cast<uint32_t>(1 + opening + oneLine);
  auto sink = make("srv.log", L"", limit);
  line(*sink, 1, L"0123456789");
  ASSERT_EQ(fs::file_size(at("srv_0.dtv")), limit);
  line(*sink, 2, L"0123456789");
  EXPECT_FALSE(fs::exists(at("srv_1.dtv")));
  line(*sink, 3, L"0123456789");
  ASSERT_TRUE(fs::exists(at("srv_1.dtv")));
  sink.reset();
  EXPECT_NE(readFile(at("srv_1.dtv")).find("00000002\t"), std::string::npos);
  const std::string fresh = readFile(at("srv_0.dtv"));
  EXPECT_EQ(fresh.rfind("#DebugTrace_7.8\n", 0), 0u);
  EXPECT_NE(fresh.find("00000003\t"), std::string::npos);
  EXPECT_EQ(fresh.find("00000002\t"), std::string::npos);
  // A rotated-out file ends with its last trace line, without a stop line.
  EXPECT_EQ(readFile(at("srv_1.dtv")).find("# Stop time"), std::string::npos);
}

TEST_F(FileSink, FullRingReplacesTheFileAfterTheNewest) {
  const auto now = fs::file_time_type::clock::now();
  writeFile(at("srv_0.dtv"), std::string(200, 'z'));
  for (int n = 1; n <= 20; ++n) {
    writeFile(at("srv_" + std::to_string(n) + ".dtv"), "old " + std::to_string(n));
    fs::last_write_time(at("srv_" + std::to_string(n) + ".dtv"), now - std::chrono::hours(n == 7 ? 1 : 5));
  }
  auto sink = make("srv.log", L"", 100);
  sink.reset();
  EXPECT_EQ(readFile(at("srv_8.dtv")), std::string(200, 'z'));
  EXPECT_EQ(readFile(at("srv_7.dtv")), "old 7");
  EXPECT_EQ(readFile(at("srv_9.dtv")), "old 9");
  EXPECT_NE(readFile(at("srv_0.dtv")).find("# Previous file was: " + at("srv_8.dtv").string()), std::string::npos);
}

TEST_F(FileSink, NextFreeNumberTakesTheFullFile) {
  writeFile(at("srv_0.dtv"), std::string(200, 'z'));
  for (int n = 1; n <= 3; ++n) writeFile(at("srv_" + std::to_string(n) + ".dtv"), "old");
  make("srv.log", L"", 100).reset();
  EXPECT_EQ(readFile(at("srv_4.dtv")), std::string(200, 'z'));
  EXPECT_NE(readFile(at("srv_0.dtv")).find("# Previous file was: " + at("srv_4.dtv").string()), std::string::npos);
}

// When the full file cannot be moved into the ring it is kept and appended to, never truncated.
TEST_F(FileSink, FullFileThatCannotMoveIsKeptAndAppended) {
  const auto now = fs::file_time_type::clock::now();
  writeFile(at("srv_0.dtv"), std::string(200, 'z'));
  // Number 1 is a non-empty folder: it cannot be deleted nor replaced by a file.
  fs::create_directories(at("srv_1.dtv") / "blocker");
  writeFile(at("srv_2.dtv"), "newest");
  fs::last_write_time(at("srv_2.dtv"), now + std::chrono::hours(1));
  auto sink = make("srv.log", L"", 100, 2);
  line(*sink, 1, L"kept");
  line(*sink, 2, L"kept again");
  sink.reset();
  const std::string text = readFile(at("srv_0.dtv"));
  EXPECT_EQ(text.rfind(std::string(200, 'z'), 0), 0u);
  EXPECT_NE(text.find("kept again"), std::string::npos);
  EXPECT_EQ(readFile(at("srv_2.dtv")), "newest");
}

// Whether this system tells that a file open here was deleted meanwhile (Wine does not mark it pending).
bool tellsDeletedOpenFiles(const fs::path& scratch) {
  const int fd = platform::open_append_file(scratch.wstring(), false);
  if (fd < 0) return false;
  std::error_code ec;
  fs::remove(scratch, ec);
  const bool told = platform::append_file_removed(fd);
#ifdef _WIN32
  _close(fd);
#else
  ::close(fd);
#endif
  return told;
}

// Deleting the file in use (by hand, or a clean-up tool) loses no later line: a fresh file takes them. On
// Windows the deleted file keeps its name while open and went with every later line when the sink closed it.
TEST_F(FileSink, FileDeletedWhileOpenIsStartedAgain) {
  if (!tellsDeletedOpenFiles(at("scratch.txt"))) GTEST_SKIP() << "this system does not tell deleted open files";
  auto sink = make();
  line(*sink, 1, L"before");
  ASSERT_TRUE(fs::remove(at("srv_0.dtv")));
  line(*sink, 2, L"after");
  sink.reset();
  const auto l = lines(readFile(at("srv_0.dtv")));
  ASSERT_GE(l.size(), 5u);
  EXPECT_EQ(l[0], "#DebugTrace_7.8");
  EXPECT_EQ(l[4] + "\n", DBG::fileTraceLine(2, kTime, platform::current_process_id(), L"after\n"));
}

// Trace names beyond ASCII: a name the locale knows names its file with the host's own bytes; one it cannot
// convert still gets a working sink. Neither may throw out of the constructor (and so out of configure).
TEST_F(FileSink, NamesBeyondAsciiNameTheirFilesWithoutThrowing) {
#ifdef _WIN32
  // Wine names files through its host's locale: without a UTF-8 one it creates none beyond ASCII.
  if (!std::ofstream(dir.path() / fs::path(L"probe\u00e4")))
    GTEST_SKIP() << "this system cannot name files beyond ASCII";
#endif
  const char* const before = std::setlocale(LC_CTYPE, nullptr);
  const std::string saved = before ? before : "C";
#ifndef _WIN32
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
#endif
  const std::wstring folder = dir.path().wstring() + L"/";
  const wchar_t unconvertible[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
  auto make = [](const std::wstring& path) {
    return std::make_unique<DBG::ZT_LoggerFile>(L"File", path, L"", 20, 0x20000);
  };
  std::unique_ptr<DBG::ZT_LoggerFile> named, odd;
  EXPECT_NO_THROW(named = make(folder + L"tr\u00e4ce.log"));
  EXPECT_NO_THROW(odd = make(folder + unconvertible));
  if (named) line(*named, 1, L"named");
  if (odd) line(*odd, 1, L"odd");
  named.reset();
  odd.reset();
  std::setlocale(LC_CTYPE, saved.c_str());

  EXPECT_NE(readFile(dir.path() / fs::path(u8"tr\u00e4ce_0.dtv")).find("named"), std::string::npos);
#ifndef _WIN32
  EXPECT_NE(readFile(at("a?b_0.dtv")).find("odd"), std::string::npos);
#endif
}

TEST_F(FileSink, TempReferenceIsExpandedAndFolderCreated) {
  EnvGuard temp("TEMP", dir.str());
  {
    DBG::ZT_LoggerFile sink(L"File", L"%TEMP%\\trace\\srv.log", L"run1-", 20, 0x20000);
    line(sink, 1, L"x");
  }
  EXPECT_TRUE(fs::exists(at("trace") / "run1-srv_0.dtv"));
}

TEST_F(FileSink, UncreatableFolderFallsBackToTemp) {
  cipc_test::TempDir temp("filesink-temp");
  EnvGuard env("TEMP", temp.str());
  {
    DBG::ZT_LoggerFile sink(L"File", (dir.path() / "no" / "such" / "srv").wstring(), L"", 20, 0x20000);
    line(sink, 1, L"into temp");
  }
  EXPECT_NE(readFile(temp.path() / "srv_0.dtv").find("into temp"), std::string::npos);
}

TEST_F(FileSink, UnusableFolderAndTempLeaveTheSinkFailed) {
  EnvGuard env("TEMP", (dir.path() / "missing-temp").string());
  {
    DBG::ZT_LoggerFile sink(L"File", (dir.path() / "no" / "such" / "srv").wstring(), L"", 20, 0x20000);
    line(sink, 1, L"dropped");  // no crash, nothing written
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Eight threads writing through rotations: every line lands whole in exactly one file of the ring.
TEST_F(FileSink, LinesOfManyThreadsStayWholeAcrossRotations) {
  const std::wstring body(100, L'b');
  {
    auto sink = make("srv.log", L"", 8192, 20);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (uint32_t i = 0; i < 100; ++i) line(*sink, i, body);
      });
    for (auto& t : threads) t.join();
  }
  size_t traced = 0;
  for (int n = 0; n <= 20; ++n) {
    const fs::path p = at("srv_" + std::to_string(n) + ".dtv");
    if (!fs::exists(p)) continue;
    for (const std::string& l : lines(readFile(p))) {
      if (l.empty() || l[0] == '#') continue;
      ++traced;
      EXPECT_EQ(l.size() + 1, DBG::fileTraceLine(0, kTime, platform::current_process_id(), body + L"\n").size()) << l;
      EXPECT_EQ(l.substr(l.size() - body.size()), std::string(body.size(), 'b'));
    }
  }
  EXPECT_EQ(traced, 800u);
  EXPECT_TRUE(fs::exists(at("srv_5.dtv")));
}

size_t countPrefix(const std::vector<std::string>& l, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& x : l) n += x.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// A sink started on the file that another sink (here of the same process, as during a reconfiguration)
// writes after a rotation: neither writes over the other's lines.
TEST_F(FileSink, TwoSinksOnOneFileAfterARotationKeepEachOthersLines) {
  auto old = make("srv.log", L"", 2048);
  uint32_t seq = 0;
  while (!fs::exists(at("srv_1.dtv"))) line(*old, seq++, L"old sink line");
  auto fresh = make("srv.log", L"", 2048);
  line(*old, seq++, L"old after");
  old.reset();  // its stop block
  line(*fresh, 1000, L"new sink line");
  fresh.reset();

  const auto l = lines(readFile(at("srv_0.dtv")));
  EXPECT_EQ(countPrefix(l, "#DebugTrace_7.8"), 1u);
  EXPECT_EQ(countPrefix(l, "# Starttime: "), 2u);
  EXPECT_EQ(countPrefix(l, "# Stop time: "), 2u);
  size_t oldLines = 0, newLines = 0;
  for (const std::string& x : l) {
    oldLines += x.find("old after") != std::string::npos ? 1 : 0;
    newLines += x.find("new sink line") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(oldLines, 1u);
  EXPECT_EQ(newLines, 1u);
}

// Two processes with one trace name, both rotating at the limit: every line of each lands whole in exactly
// one file of the ring, every file starts with its header, and both processes' start and stop lines stay.
TEST_F(FileSink, ProcessesSharingATraceNameLoseNoLineAcrossRotations) {
  constexpr int kCount = 1500;
  const std::string path = at("srv.log").string();
  cipc_test::ChildProcess a, b;
  const std::string writer = cipc_test::helper_path("trace_file_writer");
  ASSERT_TRUE(a.start(writer, {path, "A", std::to_string(kCount), "16384", "20"}));
  ASSERT_TRUE(b.start(writer, {path, "B", std::to_string(kCount), "16384", "20"}));
  int codeA = -1, codeB = -1;
  ASSERT_TRUE(a.wait(60000, &codeA));
  ASSERT_TRUE(b.wait(60000, &codeB));
  EXPECT_EQ(codeA, 0);
  EXPECT_EQ(codeB, 0);

  std::map<std::string, std::multiset<int>> seen;
  size_t files = 0, starts = 0, stops = 0;
  for (int n = 0; n <= 20; ++n) {
    const fs::path p = at("srv_" + std::to_string(n) + ".dtv");
    if (!fs::exists(p)) continue;
    ++files;
    const auto l = lines(readFile(p));
    ASSERT_FALSE(l.empty()) << p;
    EXPECT_EQ(l[0], "#DebugTrace_7.8") << p;
    starts += countPrefix(l, "# Starttime: ");
    stops += countPrefix(l, "# Stop time: ");
    for (const std::string& x : l) {
      if (x.empty() || x[0] == '#') continue;
      const size_t text = x.find("] ");
      ASSERT_NE(text, std::string::npos) << x;
      std::istringstream in(x.substr(text + 2));
      std::string tag, dots;
      int index = -1;
      in >> tag >> index >> dots;
      EXPECT_EQ(dots, std::string(40, '.')) << x;
      seen[tag].insert(index);
    }
  }
  EXPECT_GT(files, 5u);
  EXPECT_EQ(starts, files + 1);  // every file's own start line, and the second process's in the file it joined
  EXPECT_EQ(stops, 2u);
  for (const std::string tag : {"A", "B"}) {
    std::multiset<int> all;
    for (int i = 0; i < kCount; ++i) all.insert(i);
    EXPECT_TRUE(seen[tag] == all) << tag << ": " << seen[tag].size() << " lines";
  }
  EXPECT_EQ(seen.size(), 2u);
}

// Holds the lock of a ring on a thread of its own, as another process sharing the trace name would (a
// mutex is the thread's own on Windows, so the holder must not be the thread that writes).
class RingLockHolder {
 public:
  explicit RingLockHolder(const fs::path& lockFile) {
    thread_ = std::thread([this, lockFile] {
      platform::ProcessLock lock(lockFile.wstring());
      lock.lock(UINT32_MAX);
      held_.set_value(lock.valid());
      release_.get_future().wait();
      lock.unlock();
    });
    valid_ = held_.get_future().get();
  }
  ~RingLockHolder() { release(); }
  bool valid() const { return valid_; }
  // Returns once the lock is free.
  void release() {
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<bool> held_;
  std::promise<void> release_;
  bool valid_ = false;
  std::thread thread_;
};

// Another copy of the program keeps the ring's lock (stopped in a debugger, suspended): this one goes on
// tracing instead of stopping with it. Its lines land in the file in use, past the limit, since rotating
// needs the lock; once the lock is free again the next line rotates.
TEST_F(FileSink, RingLockKeptByAnotherProcessStopsNoLine) {
  RingLockHolder holder(at("srv_.lock"));
  ASSERT_TRUE(holder.valid());
  std::unique_ptr<DBG::ZT_LoggerFile> sink;
  constexpr uint32_t kLimit = 2048;
  auto traced = std::async(std::launch::async, [&] {
    sink = make("srv.log", L"", kLimit);
    for (uint32_t i = 0; i < 60; ++i) line(*sink, i, L"while held " + std::wstring(80, L'.'));
  });
  if (traced.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    holder.release();  // lets the blocked writer end
    traced.wait();
    FAIL() << "tracing waited for the ring's lock without bound";
  }
  EXPECT_FALSE(fs::exists(at("srv_1.dtv")));
  const std::string held = readFile(at("srv_0.dtv"));
  EXPECT_GT(held.size(), 2 * kLimit);
  EXPECT_EQ(countPrefix(lines(held), "000000"), 60u);

  holder.release();
  line(*sink, 60, L"after release");
  sink.reset();
  ASSERT_TRUE(fs::exists(at("srv_1.dtv")));
  EXPECT_EQ(readFile(at("srv_1.dtv")), held);
  const auto fresh = lines(readFile(at("srv_0.dtv")));
  ASSERT_GE(fresh.size(), 2u);
  EXPECT_EQ(fresh[1], "# Previous file was: " + at("srv_1.dtv").string());
  EXPECT_EQ(countPrefix(fresh, "00000060\t"), 1u);
}

#ifndef _WIN32
// A server that forks its workers after configuring the trace: parent and child share the open lock file,
// which is what a flock belongs to, so the child took the ring's lock while the parent held it (and freed
// the parent's when it let go); both then rotated at once and overwrote each other's files.
TEST(RingLockAfterFork, ParentAndChildExcludeEachOther) {
  cipc_test::TempDir dir("forklock");
  platform::ProcessLock lock((dir.path() / "srv_.lock").wstring());
  ASSERT_TRUE(lock.valid());
  auto inChild = [&](auto&& body) {
    const pid_t child = fork();
    if (child == 0) _exit(body() ? 0 : 1);
    int status = -1;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  ASSERT_TRUE(lock.lock(0));
  EXPECT_TRUE(inChild([&] { return !lock.lock(0); })) << "the child got the lock the parent holds";
  EXPECT_TRUE(inChild([&] {
    lock.unlock();  // not the child's to free
    return true;
  }));
  platform::ProcessLock other((dir.path() / "srv_.lock").wstring());
  EXPECT_FALSE(other.lock(0)) << "a child freed the parent's lock";
  lock.unlock();
  EXPECT_TRUE(inChild([&] { return lock.lock(0); })) << "the child cannot take the lock once it is free";
}

// Tells whether the client deleted it.
class DeletionFlag : public DBG::TraceSink {
 public:
  explicit DeletionFlag(bool* deleted) : deleted_(deleted) {}
  ~DeletionFlag() override { *deleted_ = true; }
  void write(uint32_t, const std::wstring&, uint64_t, bool) override {}

 private:
  bool* deleted_;
};

// A server that forks while another of its threads is inside a trace line (held up here by the ring's lock,
// as by a stalled process): the child has only the forking thread, so the sink's lock stayed taken there and
// the child's first line hung for ever; and that line counted as still being written, so the child's exit
// kept its sinks. fork() now waits for the line, and the child starts with free locks and no line in flight.
TEST(TraceAfterFork, ChildTracesWhileAThreadOfTheParentWasInALine) {
  cipc_test::TempDir dir("forktrace");
  DBG::DBG_Client2& client = DBG::DBG_Client2::instance();
  client.restoreLoadState();
  bool flagDeleted = false;
  client.addSink(new DBG::ZT_LoggerFile(L"File", (dir.path() / "srv.log").wstring(), L"", 20, 0x20000));
  client.addSink(new DeletionFlag(&flagDeleted));
  RingLockHolder holder(dir.path() / "srv_.lock");
  std::thread parentLine([&] { client.trace(DBG::LEVEL_ERROR, "T::parent", "held up", nullptr, 1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // well inside its wait of a second
  const pid_t child = fork();
  if (child == 0) {
    alarm(20);  // a child that hangs ends by SIGALRM
    client.trace(DBG::LEVEL_ERROR, "T::child", "from the child", nullptr, 2);
    client.removeSinks();
    _exit(flagDeleted ? 0 : 3);
  }
  int status = -1;
  waitpid(child, &status, 0);
  parentLine.join();
  holder.release();
  client.restoreLoadState();
  EXPECT_TRUE(WIFEXITED(status)) << "the child hung (signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << "the child's sinks were kept at its end";
  const std::string text = readFile(dir.path() / "srv_0.dtv");
  EXPECT_NE(text.find("ERROR   : from the child\n"), std::string::npos);
  EXPECT_NE(text.find("ERROR   : held up\n"), std::string::npos);
}
#endif

TEST(FileSinkFormat, TraceLineCarriesSequenceTimeAndProcessId) {
  EXPECT_EQ(DBG::fileTraceLine(42, kTime, 812, L"text\n"), "00000042\t13000000000000\t[  812] text\n");
  EXPECT_EQ(DBG::fileTraceLine(123456789, 5, 1234567, L"x\n"), "123456789\t5\t[1234567] x\n");
}

}  // namespace
