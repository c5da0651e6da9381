// The one wait over events and the thread's queue: lowest signalled position, queue input as the count,
// time-outs, wake-ups from other threads, limits and stale handles, waits repeated over objects that come and
// go (and across a fork); and the queue itself.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <thread>
#include <vector>

#include "platform_fixture.h"

using namespace platform_test;
using namespace platform;

namespace {

constexpr uint32_t kUserMessage = 0x0400 + 7;

std::vector<Owned> events(size_t n) {
  std::vector<Owned> v;
  for (size_t i = 0; i < n; ++i) v.emplace_back(create_event(false));
  return v;
}

std::vector<Handle> handles(const std::vector<Owned>& v) {
  std::vector<Handle> h;
  for (const Owned& o : v) h.push_back(o.get());
  return h;
}

void drain_queue() {
  Message m;
  while (peek_message(&m, true)) {
  }
}

}  // namespace

TEST(Wait, LowestSignalledPositionWinsAndHandlesBeatQueueInput) {
  drain_queue();
  std::vector<Owned> ev = events(63);
  std::vector<Handle> h = handles(ev);
  const auto count = static_cast<uint32_t>(h.size());
  set_event(h[40]);
  set_event(h[7]);
  EXPECT_EQ(msg_wait_for_multiple_objects(count, h.data(), 0, kQsAllInput), 7u);
  reset_event(h[7]);
  EXPECT_EQ(msg_wait_for_multiple_objects(count, h.data(), 0, kQsAllInput), 40u);

  ASSERT_TRUE(post_thread_message(current_thread_id(), kUserMessage, 1, 2));
  EXPECT_EQ(msg_wait_for_multiple_objects(count, h.data(), 0, kQsAllInput), 40u) << "a handle wins over input";
  reset_event(h[40]);
  EXPECT_EQ(msg_wait_for_multiple_objects(count, h.data(), 0, kQsAllInput), count) << "queue input is the count";
  EXPECT_EQ(msg_wait_for_multiple_objects(count, h.data(), 0, 0), kWaitTimeout) << "mask 0 ignores the queue";
  drain_queue();
  EXPECT_EQ(msg_wait_for_multiple_objects(count, h.data(), 0, kQsAllInput), kWaitTimeout);
}

// A read whose bytes are there ranks by its event's position, ahead of an event that is set already (on Linux
// the read is carried out inside the wait, which must look at it first); behind such an event it cannot win.
TEST(Wait, AReadWithItsBytesThereRanksByItsPosition) {
  Connection c("rank");
  ASSERT_TRUE(c.connected);
  Owned set(create_event(true));
  char buffer[8];
  ASSERT_FALSE(read_file_later(c.pipe.get(), buffer, sizeof buffer, &c.op.ov));
  ASSERT_EQ(get_last_error(), kErrorIoPending);
  ASSERT_TRUE(write_text(c.peer.get(), "ab"));
  sleep_ms(50);  // the bytes are in the pipe before the wait looks
  const Handle set_behind[] = {set.get(), c.op.event.get()};
  EXPECT_EQ(msg_wait_for_multiple_objects(2, set_behind, 0, 0), 0u);
  const Handle read_first[] = {c.op.event.get(), set.get()};
  EXPECT_EQ(msg_wait_for_multiple_objects(2, read_first, 5000, 0), 0u);
  uint32_t n = 0;
  ASSERT_TRUE(get_overlapped_result(c.pipe.get(), &c.op.ov, &n)) << get_last_error();
  EXPECT_EQ(std::string(buffer, n), "ab");
}

TEST(Wait, TimeOutsAreKept) {
  Owned e(create_event(false));
  Handle h = e.get();
  uint64_t start = tick_ms();
  EXPECT_EQ(msg_wait_for_multiple_objects(1, &h, 0, kQsAllInput), kWaitTimeout);
  EXPECT_LT(tick_ms() - start, 50u) << "time-out 0 returns at once";
  start = tick_ms();
  EXPECT_EQ(msg_wait_for_multiple_objects(1, &h, 120, kQsAllInput), kWaitTimeout);
  const uint64_t waited = tick_ms() - start;
  EXPECT_GE(waited, 100u);
  EXPECT_LT(waited, 2000u);
}

TEST(Wait, EventSetOrMessagePostedByAnotherThreadWakesTheWait) {
  drain_queue();
  std::vector<Owned> ev = events(3);
  std::vector<Handle> h = handles(ev);
  std::thread setter([&] {
    sleep_ms(50);
    set_event(h[2]);
  });
  EXPECT_EQ(msg_wait_for_multiple_objects(3, h.data(), kInfinite, kQsAllInput), 2u);
  setter.join();
  reset_event(h[2]);

  const uint32_t me = current_thread_id();
  std::thread poster([&] {
    sleep_ms(50);
    EXPECT_TRUE(post_thread_message(me, kUserMessage, 42, -5));
  });
  EXPECT_EQ(msg_wait_for_multiple_objects(3, h.data(), 5000, kQsAllInput), 3u);
  poster.join();
  Message m;
  ASSERT_TRUE(peek_message(&m, true));
  EXPECT_EQ(m.message, kUserMessage);
  EXPECT_EQ(m.wparam, 42u);
  EXPECT_EQ(m.lparam, -5);
  EXPECT_EQ(m.hwnd, nullptr);
}

// Sets h[1] from another thread while the calling thread waits over h: true when the set woke the wait
// (a wait that misses it would still return 1 at its time-out, from the event's state).
bool set_wakes_wait(Handle* h) {
  std::thread setter([&] {
    sleep_ms(20);
    set_event(h[1]);
  });
  const uint64_t start = tick_ms();
  const uint32_t woke = msg_wait_for_multiple_objects(2, h, 20000, 0);
  const uint64_t waited = tick_ms() - start;
  setter.join();
  reset_event(h[1]);
  return woke == 1 && waited < 10000;
}

// A loop waits over the same objects again and again, and may keep what it waits on between waits: an object
// closed, and one made in its place (on posix it gets the same descriptor number), must still wake the wait.
// Also when the thread's peers turn busy and idle in between, which changes what the waits keep.
TEST(Wait, ARepeatedWaitIsWokenByAnObjectMadeInPlaceOfAClosedOne) {
  Owned first(create_event(false)), second(create_event(false));
  Handle h[2] = {first.get(), second.get()};
  for (int round = 0; round < 8; ++round) {
    if (round >= 4) expect_busy_peers(round % 2 == 1);  // turns busy before the close, idle after it
    for (int i = 0; i < 3; ++i) ASSERT_EQ(msg_wait_for_multiple_objects(2, h, 1, 0), kWaitTimeout);
    second.reset();  // closed first, so that the new one may take its place
    second = Owned(create_event(false));
    h[1] = second.get();
    if (round >= 4) expect_busy_peers(round % 2 == 0);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(msg_wait_for_multiple_objects(2, h, 1, 0), kWaitTimeout);
    ASSERT_TRUE(set_wakes_wait(h)) << "round " << round;
  }
  expect_busy_peers(false);
}

#ifndef _WIN32
// A child made by fork() that waits over objects of its own leaves the waits of its parent as they were.
TEST(Wait, AForkedChildLeavesItsParentsWaitAlone) {
  Owned first(create_event(false)), second(create_event(false));
  Handle h[2] = {first.get(), second.get()};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(msg_wait_for_multiple_objects(2, h, 1, 0), kWaitTimeout);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Handle own = create_event(false);
    bool ok = true;
    for (int i = 0; i < 3; ++i) ok = ok && msg_wait_for_multiple_objects(1, &own, 1, 0) == kWaitTimeout;
    set_event(own);
    ok = ok && msg_wait_for_multiple_objects(1, &own, 1000, 0) == kWaitObject0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(set_wakes_wait(h));
}
#endif

TEST(Wait, LimitsAndBadHandlesFail) {
  std::vector<Owned> ev = events(64);
  std::vector<Handle> h = handles(ev);
  EXPECT_EQ(msg_wait_for_multiple_objects(64, h.data(), 0, kQsAllInput), kWaitFailed);
  EXPECT_EQ(get_last_error(), kErrorInvalidParameter);

  Handle stale = h[0];
  ASSERT_TRUE(close_handle(ev[0].release()));
  EXPECT_FALSE(set_event(stale));
  EXPECT_EQ(get_last_error(), kErrorInvalidHandle);
  EXPECT_FALSE(close_handle(stale));
  EXPECT_EQ(get_last_error(), kErrorInvalidHandle);
  if (kWindows) return;  // Wine answers this wait with 258 (Windows: WAIT_FAILED and 6)
  EXPECT_EQ(msg_wait_for_multiple_objects(1, &stale, 0, kQsAllInput), kWaitFailed);
  EXPECT_EQ(get_last_error(), kErrorInvalidHandle);
}

TEST(Wait, StaleHandleNeverReachesTheObjectThatReusedItsSlot) {
  if (kWindows) GTEST_SKIP() << "Windows reuses handle values; the emulation's generations are its own";
  Handle old = create_event(false);
  ASSERT_TRUE(close_handle(old));
  Owned fresh(create_event(false));
  EXPECT_NE(fresh.get(), old);
  EXPECT_FALSE(set_event(old));
  EXPECT_EQ(get_last_error(), kErrorInvalidHandle);
  EXPECT_FALSE(read_file(old, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(get_last_error(), kErrorInvalidHandle);
}

TEST(Queue, PeekKeepsOrderAndRemoves) {
  drain_queue();
  const uint32_t me = current_thread_id();
  ASSERT_TRUE(post_thread_message(me, kUserMessage, 1, 0));
  ASSERT_TRUE(post_thread_message(me, kUserMessage + 1, 2, 0));
  Message m;
  ASSERT_TRUE(peek_message(&m, false));
  EXPECT_EQ(m.wparam, 1u);
  ASSERT_TRUE(peek_message(&m, true));
  EXPECT_EQ(m.wparam, 1u);
  translate_message(&m);
  dispatch_message(&m);  // a thread message has no window: nothing to do
  ASSERT_TRUE(peek_message(&m, true));
  EXPECT_EQ(m.message, kUserMessage + 1);
  EXPECT_FALSE(peek_message(&m, true));
}

// A message the thread has looked at and left in its queue (a host's own PeekMessage without removing, or a
// nested message loop that took only some) is still queue input: the wait must not sleep on it.
TEST(Queue, AMessageLookedAtAndLeftQueuedStillWakesTheWait) {
  drain_queue();
  Owned never(create_event(false));
  Handle h = never.get();
  ASSERT_TRUE(post_thread_message(current_thread_id(), kUserMessage, 3, 0));
  Message m;
  ASSERT_TRUE(peek_message(&m, false));
  EXPECT_EQ(msg_wait_for_multiple_objects(1, &h, 5000, kQsAllInput), 1u);
  EXPECT_EQ(msg_wait_for_multiple_objects(0, nullptr, 5000, kQsAllInput), 0u);
  drain_queue();
}

TEST(Queue, PostingToAThreadWithoutQueueGives1444) {
  Owned done(create_event(false));
  uint32_t id = 0;
  Owned started(create_event(false));
  std::thread quiet([&] {
    id = current_thread_id();
    set_event(started.get());
    wait_for_single_object(done.get(), kInfinite);  // alive, but never looks at a queue
  });
  ASSERT_TRUE(started.valid() && wait_for_single_object(started.get(), 5000) == kWaitObject0);
  EXPECT_FALSE(post_thread_message(id, kUserMessage, 0, 0));
  EXPECT_EQ(get_last_error(), kErrorInvalidThreadId);
  set_event(done.get());
  quiet.join();
}

#ifndef _WIN32
// A forked child's thread is a new thread of a new process: its own id, and a queue that holds neither the
// parent's messages nor shares its wake-ups; what it posts to itself wakes its own wait.
TEST(Queue, AForkedChildHasAQueueOfItsOwn) {
  drain_queue();
  const uint32_t parent_id = current_thread_id();
  ASSERT_TRUE(post_thread_message(parent_id, kUserMessage, 1, 0));  // left queued across the fork
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failed = 0;
    if (current_thread_id() != static_cast<uint32_t>(getpid())) failed |= 1;
    if (msg_wait_for_multiple_objects(0, nullptr, 0, kQsAllInput) != kWaitTimeout) failed |= 2;
    if (!post_thread_message(current_thread_id(), kUserMessage, 2, 0)) failed |= 4;
    Message m;
    if (msg_wait_for_multiple_objects(0, nullptr, 5000, kQsAllInput) != 0 || !peek_message(&m, true) || m.wparam != 2)
      failed |= 8;
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: id, 2: parent's message, 4: post, 8: own message";
  EXPECT_EQ(msg_wait_for_multiple_objects(0, nullptr, 0, kQsAllInput), 0u);
  Message m;
  ASSERT_TRUE(peek_message(&m, true));
  EXPECT_EQ(m.wparam, 1u);
}
#endif
