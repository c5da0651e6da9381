// Identity, clocks, environment and the recursive lock.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "platform_fixture.h"

using namespace platform_test;
using namespace platform;

// The moment lies 26 hours into 1980, so the year stays 1980 even in zones far west of UTC. A
// length of 24 also rules out the newline that C's ctime appends.
TEST(System, CtimeTextHasTheFixedShape) {
  const std::string text = ctime_text(315626635);  // 1980-01-02 02:03:55 UTC
  EXPECT_EQ(text.size(), 24u) << text;
  EXPECT_TRUE(std::regex_match(text, std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} [0-3][0-9] "
                                                "[0-2][0-9]:[0-5][0-9]:[0-5][0-9] 1980")))
      << text;
  EXPECT_EQ(text.substr(14), "03:55 1980") << "whole-hour and half-hour zones keep minutes and seconds";
}

TEST(System, LocalClockAgreesWithTheCalendarWithinAZoneOffset) {
  constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
  const int64_t local = static_cast<int64_t>(local_time_ms_since_1601() / 1000) - kSecondsFrom1601To1970;
  // Local time is at most 14 hours from UTC; the 5 extra seconds allow for the two clocks being
  // read one after the other.
  EXPECT_LE(std::llabs(local - time_seconds()), 14 * 3600 + 5);
  const uint64_t t0 = tick_ms();
  sleep_ms(30);
  // Asks for 25 of the 30 ms slept, as the tick may advance in coarse steps.
  EXPECT_GE(tick_ms() - t0, 25u);
}

TEST(System, EnvironmentSetGetRemove) {
  const std::string name = cipc_test::unique_name("CIPC_PLATFORM_VAR_");
  std::string value;
  EXPECT_FALSE(get_env(name.c_str(), &value));
  ASSERT_TRUE(set_env(name.c_str(), "a value"));
  ASSERT_TRUE(get_env(name.c_str(), &value));
  EXPECT_EQ(value, "a value");
  // Much longer than the first value, so a result cut to a small buffer or to the old length would
  // show.
  const std::string big(1000, 'x');
  ASSERT_TRUE(set_env(name.c_str(), big.c_str()));
  ASSERT_TRUE(get_env(name.c_str(), &value));
  EXPECT_EQ(value, big);
  ASSERT_TRUE(set_env(name.c_str(), nullptr));
  EXPECT_FALSE(get_env(name.c_str(), &value));
}

TEST(System, IdentityValues) {
  const std::string name = computer_name();
  EXPECT_FALSE(name.empty());
  EXPECT_LE(name.size(), 15u);
  EXPECT_EQ(name.find('.'), std::string::npos);
  EXPECT_NE(current_process_id(), 0u);
  uint32_t other = 0;
  // The join comes before the comparison, so the id is written by then and no longer shared.
  std::thread([&] { other = current_thread_id(); }).join();
  EXPECT_NE(other, current_thread_id());
  uint32_t version = 0;
  EXPECT_TRUE(pipe_servers_supported(&version));
  EXPECT_EQ(version & 0x80000000u, 0u);
}

TEST(System, RecursiveLockIsRecursiveAndExclusive) {
  RecursiveLock lock;
  lock.enter();
  ASSERT_TRUE(lock.try_enter());
  // Starts as true so that the check below passes only if the other thread really tried and was
  // refused.
  bool other_got_it = true;
  std::thread([&] { other_got_it = lock.try_enter(); }).join();
  EXPECT_FALSE(other_got_it);
  // One leave for enter and one for try_enter: the lock is free to others only after both.
  lock.leave();
  lock.leave();
  std::thread([&] {
    other_got_it = lock.try_enter();
    // The thread that took the lock must also give it back, before it ends and the lock is
    // destroyed.
    if (other_got_it) lock.leave();
  }).join();
  EXPECT_TRUE(other_got_it);
}
