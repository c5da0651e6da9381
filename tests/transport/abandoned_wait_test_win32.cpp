// A host may register any waitable object as a user event, a mutex included. A mutex whose owner thread ended
// is reported by the wait as abandoned: the poll thread owns it then, exactly as if it had been signalled.
#include <gtest/gtest.h>

#include <thread>

#include <windows.h>

#include "transport_fixture.h"

using namespace transport_test;

TEST(PollDispatch, AbandonedMutexIsServedAsItsUserEvent) {
  Recorder e;
  ASSERT_EQ(e.Create(port_name("ab").c_str(), 1, 2, 1024, MODE_SYMSERVER), 0u);
  HANDLE quiet = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(e.add_user_event(quiet, 66), 0u);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  ASSERT_NE(mutex, nullptr);
  std::thread([&] { WaitForSingleObject(mutex, INFINITE); }).join();  // ends owning it
  ASSERT_EQ(e.add_user_event(mutex, 77), 0u);
  e.on_user_event = [&](uint32_t) {
    ReleaseMutex(mutex);
    return E_ExitRequested;
  };
  EXPECT_EQ(e.poll(2000), E_ExitRequested);
  EXPECT_EQ(e.user_events, std::vector<uint32_t>({77}));
  CloseHandle(mutex);
  CloseHandle(quiet);
}
