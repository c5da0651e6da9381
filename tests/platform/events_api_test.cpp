// The host-facing waitable objects and thread messages (cipc/events.h) seen through the platform wait.
#include <gtest/gtest.h>

#include "cipc/events.h"
#include "platform_fixture.h"

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace platform_test;
using namespace platform;

TEST(EventsApi, EventsAndMessagesReachTheWait) {
  ipc_waitable event = nullptr;
  ASSERT_EQ(ipc_event_create(0, &event), 0u);
  ASSERT_NE(event, nullptr);
  Handle h = event;
  EXPECT_EQ(wait_for_single_object(h, 0), kWaitTimeout);
  EXPECT_EQ(ipc_event_set(event), 0u);
  EXPECT_EQ(msg_wait_for_multiple_objects(1, &h, 0, kQsAllInput), 0u);
  EXPECT_EQ(ipc_event_reset(event), 0u);

  Message m;
  while (peek_message(&m, true)) {
  }
  EXPECT_EQ(ipc_current_thread_id(), current_thread_id());
  EXPECT_EQ(ipc_post_thread_message(ipc_current_thread_id(), 0x0401, 3, 4), 0u);
  EXPECT_EQ(msg_wait_for_multiple_objects(1, &h, 1000, kQsAllInput), 1u);
  ASSERT_TRUE(peek_message(&m, true));
  EXPECT_EQ(m.message, 0x0401u);

  EXPECT_EQ(ipc_waitable_close(event), 0u);
  EXPECT_EQ(ipc_event_set(event), kErrorInvalidHandle);
  EXPECT_EQ(ipc_event_create(1, nullptr), kErrorInvalidParameter);
}

TEST(EventsApi, DescriptorBecomesWaitable) {
  ipc_waitable w = nullptr;
#ifdef _WIN32
  EXPECT_EQ(ipc_waitable_from_fd(0, &w), kErrorNotSupported);
  EXPECT_EQ(w, nullptr);
#else
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(ipc_waitable_from_fd(fds[0], &w), 0u);
  Owned other(create_event(false));
  Handle h[2] = {other.get(), w};
  EXPECT_EQ(msg_wait_for_multiple_objects(2, h, 0, 0), kWaitTimeout);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_EQ(msg_wait_for_multiple_objects(2, h, 1000, 0), 1u);
  close(fds[0]);  // the host closed its descriptor too early: the wait fails rather than spinning
  EXPECT_EQ(msg_wait_for_multiple_objects(2, h, 1000, 0), kWaitFailed);
  EXPECT_EQ(get_last_error(), kErrorInvalidHandle);
  EXPECT_EQ(ipc_waitable_close(w), 0u);
  close(fds[1]);

  // A descriptor that is not open is refused at once, not by every later wait of the host's poll.
  w = &fds;
  EXPECT_EQ(ipc_waitable_from_fd(fds[0], &w), kErrorInvalidHandle);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(ipc_waitable_from_fd(-1, &w), kErrorInvalidParameter);
#endif
}

// A thread that stops reading its queue: its posters get a clear error at the quota instead of growing the
// queue until memory runs out, and nothing already queued is lost or reordered.
TEST(EventsApi, AQueueNobodyReadsStopsAtItsQuota) {
  if (kWindows) GTEST_SKIP() << "the quota is the system's (Wine has none)";
  constexpr uint32_t kQuota = 10000;
  Message m;
  while (peek_message(&m, true)) {
  }
  const uint32_t me = ipc_current_thread_id();
  uint32_t posted = 0, rc = 0;
  while (posted <= kQuota && (rc = ipc_post_thread_message(me, 0x0400, posted, 0)) == 0) ++posted;
  EXPECT_EQ(posted, kQuota);
  EXPECT_EQ(rc, kErrorNotEnoughQuota);
  ASSERT_TRUE(peek_message(&m, true));
  EXPECT_EQ(m.wparam, 0u);
  EXPECT_EQ(ipc_post_thread_message(me, 0x0400, kQuota, 0), 0u);  // room for one again
  uint32_t expected = 1;
  while (peek_message(&m, true) && m.wparam == expected) ++expected;
  EXPECT_EQ(expected, kQuota + 1);
}
