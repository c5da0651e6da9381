// WaitNamedPipe: a free instance, a busy one, a missing pipe.
#include <gtest/gtest.h>

#include <vector>

#include "platform_fixture.h"

using namespace platform_test;
using namespace platform;

TEST(WaitNamedPipe, FreeBusyAndMissing) {
  const std::string path = unique_pipe("wnp");
  Owned pipe = server(path);
  Op op;
  ASSERT_FALSE(connect_named_pipe(pipe.get(), &op.ov));
  EXPECT_TRUE(wait_named_pipe(path.c_str(), 1000)) << get_last_error();

  Owned c = client(path);
  ASSERT_TRUE(c.valid());
  ASSERT_TRUE(op.wait());
  const uint64_t start = tick_ms();
  const bool free_again = wait_named_pipe(path.c_str(), 200);
  if (kWindows) {
    EXPECT_FALSE(free_again);
    EXPECT_EQ(get_last_error(), kErrorSemTimeout);
    EXPECT_GE(tick_ms() - start, 150u);
  } else {
    // By design: a busy client waits in the listen backlog, so an existing pipe always counts as free.
    EXPECT_TRUE(free_again);
    EXPECT_LT(tick_ms() - start, 100u);
  }

  const uint64_t missing_start = tick_ms();
  EXPECT_FALSE(wait_named_pipe(unique_pipe("wnp-missing").c_str(), 5000));
  EXPECT_EQ(get_last_error(), kErrorFileNotFound);
  EXPECT_LT(tick_ms() - missing_start, 1000u) << "a missing pipe is reported at once";
}

TEST(WaitNamedPipe, BusyClientIsServedWhenAnInstanceFrees) {
  Connection c("backlog");
  ASSERT_TRUE(c.connected);
  Owned& pipe = c.pipe;
  Op& op = c.op;
  Owned second = client(c.path);
  if (kWindows) {
    EXPECT_FALSE(second.valid());
    EXPECT_EQ(get_last_error(), kErrorPipeBusy);
    return;
  }
  // By design: the emulation queues the second client in the backlog; the freed instance accepts it.
  ASSERT_TRUE(second.valid()) << get_last_error();
  ASSERT_TRUE(write_text(second.get(), "queued"));
  ASSERT_TRUE(disconnect_named_pipe(pipe.get()));
  ASSERT_TRUE(accept_client(pipe.get(), op));
  char buffer[16];
  uint32_t n = 0;
  ASSERT_TRUE(read_file(pipe.get(), buffer, sizeof buffer, &n, &op.ov));
  EXPECT_EQ(std::string(buffer, n), "queued");
}

TEST(WaitNamedPipe, FullBacklogIsBusyUntilAClientIsTaken) {
  if (kWindows) GTEST_SKIP() << "Linux only: the emulation's listen backlog";
  // A local process that floods the pipe's listen backlog makes every open fail with 231. The wait must then
  // wait (121 after its time-out) rather than report a free pipe, or open-wait-open loops spin.
  const std::string path = unique_pipe("flood");
  Owned pipe = server(path);
  ASSERT_TRUE(pipe.valid());
  std::vector<Owned> flood;
  for (;;) {
    Owned c = client(path, kGenericWrite);
    if (!c.valid()) break;
    flood.push_back(std::move(c));
  }
  if (get_last_error() == 4) GTEST_SKIP() << "too few descriptors to fill the backlog (" << flood.size() << ")";
  ASSERT_EQ(get_last_error(), kErrorPipeBusy) << "after " << flood.size() << " clients";

  const uint64_t start = tick_ms();
  EXPECT_FALSE(wait_named_pipe(path.c_str(), 200));
  EXPECT_EQ(get_last_error(), kErrorSemTimeout);
  EXPECT_GE(tick_ms() - start, 150u);

  Op op;
  ASSERT_TRUE(accept_client(pipe.get(), op)) << "the instance takes the oldest queued client";
  EXPECT_TRUE(wait_named_pipe(path.c_str(), 1000)) << get_last_error();
  Owned next = client(path, kGenericWrite);
  EXPECT_TRUE(next.valid()) << get_last_error();
}
