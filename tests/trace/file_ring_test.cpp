// Naming and rotation rules of the rotating trace file, from tables.
#include <gtest/gtest.h>

#include <map>

#include "trace/trace_file_ring.h"

namespace tf = DBG::tracefile;

namespace {

// A name that lookup does not know keeps its percent signs, and its closing sign does not open the
// next reference: "%NOPE%%A%" gives "%NOPE%x". A lone "%" and an empty "%%" also pass through
// unchanged.
TEST(TraceFileNames, ExpandEnvironmentReplacesKnownNamesOnly) {
  const std::map<std::wstring, std::wstring> env = {{L"TEMP", L"C:\\Temp"}, {L"A", L"x"}, {L"EMPTY", L""}};
  // The return value tells an unknown name from one set to an empty text: EMPTY yields true with
  // "", so "a%EMPTY%b" becomes "ab", while NOPE yields false and stays as written.
  auto lookup = [&](const std::wstring& name, std::wstring* value) {
    auto it = env.find(name);
    if (it == env.end()) return false;
    *value = it->second;
    return true;
  };
  const struct {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"%TEMP%\\trace\\srv.log", L"C:\\Temp\\trace\\srv.log"},
      {L"%NOPE%\\srv", L"%NOPE%\\srv"},
      {L"%NOPE%%A%", L"%NOPE%x"},
      {L"%A%%A%", L"xx"},
      {L"a%EMPTY%b", L"ab"},
      {L"100%", L"100%"},
      {L"%%", L"%%"},
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(tf::expandEnvironment(c.in, lookup), c.out) << c.in;
}

TEST(TraceFileNames, RingFilesFollowDirectoryPrefixAndName) {
  const struct {
    const wchar_t* path;
    const wchar_t* prefix;
    // Passed in rather than taken from the platform, so both path styles are tested on every
    // system. With '/' the backslashes inside a path are turned as well.
    wchar_t sep;
    const wchar_t* inUse;
  } cases[] = {
      {L"C:\\Logs\\srv.log", L"", L'\\', L"C:\\Logs\\srv_0.dtv"},
      {L"C:\\Logs\\srv", L"run1-", L'\\', L"C:\\Logs\\run1-srv_0.dtv"},
      {L"C:\\Logs\\", L"", L'\\', L"C:\\Logs\\_0.dtv"},
      {L"srv.log", L"", L'\\', L".\\srv_0.dtv"},
      {L"ipc-srv:", L"", L'\\', L".\\ipc-srv:_0.dtv"},
      {L"C:srv.log", L"", L'\\', L"C:\\srv_0.dtv"},
      {L"\\\\host\\share\\srv", L"", L'\\', L"\\\\host\\share\\srv_0.dtv"},
      {L"/var/log/app.trace.log", L"", L'/', L"/var/log/app.trace_0.dtv"},
      {L"/tmp/x\\trace\\srv.log", L"", L'/', L"/tmp/x/trace/srv_0.dtv"},
      {L"logs/srv", L"p-", L'/', L"logs/p-srv_0.dtv"},
  };
  for (const auto& c : cases) {
    const tf::PathParts parts = tf::splitPath(c.path);
    // The base ends in the underscore before the number: "logs/srv" with prefix "p-" gives
    // "logs/p-srv_", to which ringFile adds "0.dtv".
    const std::wstring base = tf::ringBase(tf::ringDirectory(parts, c.sep), c.prefix, parts.name, c.sep);
    EXPECT_EQ(tf::ringFile(base, 0), c.inUse) << c.path;
  }
  EXPECT_EQ(tf::ringFile(L"C:\\Logs\\run1-srv_", 12), L"C:\\Logs\\run1-srv_12.dtv");
}

// A ring described as number -> entry; numbers not listed are missing.
struct Ring {
  std::map<uint32_t, tf::RingEntry> files;
  // Replaces an earlier entry of the same number, so the order of chained calls matters:
  // numbered(1, 20, t - 100).file(7, t) leaves 7 as the newest.
  Ring& file(uint32_t n, int64_t mtime, uint64_t size = 10) {
    files[n] = {tf::RingEntry::kPresent, mtime, size};
    return *this;
  }
  Ring& numbered(uint32_t from, uint32_t to, int64_t mtime) {
    for (uint32_t n = from; n <= to; ++n) file(n, mtime);
    return *this;
  }
  // Changes the state alone; call file() first where the entry needs a time and size.
  Ring& state(uint32_t n, tf::RingEntry::State s) {
    files[n].state = s;
    return *this;
  }
  // With openSize -1 the size of entry 0 decides; otherwise openSize overrides it, so an entry of
  // 5000 with an open size of 10 continues.
  tf::RotationPlan plan(int64_t openSize = -1, uint32_t limit = 1000, uint32_t maxIndex = 20) const {
    return tf::planRotation(openSize, limit, maxIndex, [this](uint32_t n) {
      auto it = files.find(n);
      // A default entry stands for a missing file, which is how an empty Ring leads to
      // kStartFresh.
      return it == files.end() ? tf::RingEntry{} : it->second;
    });
  }
};

using P = tf::RotationPlan;

// The lowest free number wins, even in a gap. A full ring gives up the number after its newest
// file, 20 being followed by 1. On equal times the later number counts as newest (1 and 19 tied:
// target 20), except that 1 beats 20 when those two tie and the rest are older: target 2.
TEST(TraceFileRotation, PlansFromTable) {
  const int64_t t = 1700000000;
  const struct {
    const char* what;
    Ring ring;
    int64_t openSize;
    P::Action action;
    uint32_t target;
    // True in the rows where the ring is full, since the target then still holds an old file.
    bool deleteTarget;
  } cases[] = {
      {"no file yet", Ring(), -1, P::kStartFresh, 0, false},
      {"below the limit", Ring().file(0, t, 999), -1, P::kContinue, 0, false},
      {"exactly at the limit", Ring().file(0, t, 1000), -1, P::kMoveInto, 1, false},
      {"numbers 1-3 present", Ring().file(0, t, 5000).numbered(1, 3, t), -1, P::kMoveInto, 4, false},
      {"gap in the ring", Ring().file(0, t, 5000).file(1, t).file(3, t), -1, P::kMoveInto, 2, false},
      {"full ring, 7 newest", Ring().file(0, t, 5000).numbered(1, 20, t - 100).file(7, t), -1, P::kMoveInto, 8,
       true},
      {"full ring, 20 newest", Ring().file(0, t, 5000).numbered(1, 20, t - 100).file(20, t), -1, P::kMoveInto, 1,
       true},
      {"full ring, all equal", Ring().file(0, t, 5000).numbered(1, 20, t), -1, P::kMoveInto, 1, true},
      {"20 ties with newest 1", Ring().file(0, t, 5000).numbered(2, 19, t - 100).file(1, t).file(20, t), -1,
       P::kMoveInto, 2, true},
      {"a tie below the top: later number wins", Ring().file(0, t, 5000).numbered(2, 20, t - 100).file(1, t).file(19, t), -1,
       P::kMoveInto, 20, true},
      {"open stream past the limit", Ring().file(0, t, 0), 1001, P::kMoveInto, 1, false},
      {"open stream below the limit", Ring().file(0, t, 5000), 10, P::kContinue, 0, false},
      {"probe error", Ring().file(0, t, 5000).file(1, t).file(2, t).state(2, tf::RingEntry::kError), -1,
       P::kRestart, 0, false},
      {"never readable", Ring().file(0, t, 5000).state(0, tf::RingEntry::kUnreadable), -1, P::kRestart, 0, false},
  };
  for (const auto& c : cases) {
    const P plan = c.ring.plan(c.openSize);
    EXPECT_EQ(plan.action, c.action) << c.what;
    // Rows with other actions carry 0 and false merely as fillers, so their target is not
    // compared.
    if (c.action == P::kMoveInto) {
      EXPECT_EQ(plan.target, c.target) << c.what;
      EXPECT_EQ(plan.deleteTarget, c.deleteTarget) << c.what;
    }
  }
}

TEST(TraceFileRotation, SmallRingWrapsAfterNewest) {
  const int64_t t = 1700000000;
  // A ring of no numbered files keeps a file below the limit and moves a full one to number 1.
  EXPECT_EQ(Ring().file(0, t, 999).plan(-1, 1000, 0).action, P::kContinue);
  const P none = Ring().file(0, t, 5000).file(1, t - 5).plan(-1, 1000, 0);
  EXPECT_EQ(none.action, P::kMoveInto);
  EXPECT_EQ(none.target, 1u);
  EXPECT_EQ(Ring().file(0, t, 5000).file(1, t - 5).plan(-1, 1000, 1).target, 1u);
  // Number 2 is newest, so 3 is next; below, 3 is newest and the ring wraps to 1.
  EXPECT_EQ(Ring().file(0, t, 5000).numbered(1, 3, t - 5).file(2, t).plan(-1, 1000, 3).target, 3u);
  EXPECT_EQ(Ring().file(0, t, 5000).numbered(1, 3, t - 5).file(3, t).plan(-1, 1000, 3).target, 1u);
}

}  // namespace
