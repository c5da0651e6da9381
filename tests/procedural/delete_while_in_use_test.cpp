// ipc_delete while other threads of the host still use the handle: a thread that polls it, threads that send
// through it. The handle is dead at once; the endpoint goes when the last of those calls returns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cipc/ipc_c.h"
#include "platform/platform.h"
#include "procedural_endpoint.h"

namespace {

using procedural_test::make_header;

uint32_t keep_polling(ipc_hdr*) { return 0; }

// Switches the transport lock on for a test that uses endpoints from several threads.
class DeleteWhileInUse : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(ipc_multithread(1), nullptr); }
  void TearDown() override { ipc_multithread(0); }
};

TEST_F(DeleteWhileInUse, DeleteFromAnotherThreadEndsAnEndlessPollAndFreesThePort) {
  const std::string port = cipc_test::unique_name("ipcdelpoll");
  ipc_handle handle = nullptr;
  ASSERT_EQ(ipc_create(port.c_str(), 2, &handle), 0u);
  std::promise<uint32_t> polled;
  std::future<uint32_t> result = polled.get_future();
  std::thread poller([&] { polled.set_value(ipc_poll(handle, platform::kInfinite, keep_polling)); });
  // Deleting before the poll has started waiting shows the same: either way no message ever comes.
  platform::sleep_ms(100);

  ASSERT_EQ(ipc_delete(handle), 0u);
  const bool ended = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the poll went on serving a deleted endpoint";
  if (!ended) {  // a message ends the poll of a deleted endpoint, so the thread can be joined
    ipc_hdr wake = make_header(1);
    ipc_send(nullptr, port.c_str(), nullptr, &wake);
  }
  poller.join();
  EXPECT_EQ(result.get(), E_ExitRequested);

  // The endpoint is gone with its pipes: the name can be served again.
  ipc_handle again = nullptr;
  EXPECT_EQ(ipc_create(port.c_str(), 2, &again), 0u);
  ipc_delete(again);
}

TEST_F(DeleteWhileInUse, SendsOnOtherThreadsOutliveTheDelete) {
  procedural_test::Server receiver(4);
  ASSERT_EQ(receiver.created, 0u);
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    while (!stop) ipc_poll(receiver.handle, 20, keep_polling);
  });
  const std::string port = cipc_test::unique_name("ipcdelsend");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ipc_handle sender = nullptr;
    ASSERT_EQ(ipc_create(port.c_str(), 1, &sender), 0u);
    std::vector<std::thread> senders;
    std::vector<uint32_t> unexpected;
    std::mutex unexpected_lock;
    for (int t = 0; t < 2; ++t) {
      senders.emplace_back([&] {
        for (uint32_t i = 0;; ++i) {
          ipc_hdr h = make_header(i);
          uint32_t rc = ipc_send(nullptr, receiver.port.c_str(), sender, &h);
          if (rc == E_NullPointer) return;  // the handle is dead
          if (rc != 0) {
            std::lock_guard<std::mutex> hold(unexpected_lock);
            unexpected.push_back(rc);
          }
        }
      });
    }
    platform::sleep_ms(uint32_t(round % 4));
    ASSERT_EQ(ipc_delete(sender), 0u);
    for (std::thread& s : senders) s.join();
    EXPECT_TRUE(unexpected.empty()) << "first unexpected status " << (unexpected.empty() ? 0 : unexpected[0]);
    // The last send deleted the endpoint as it returned: its name is free again.
    ipc_handle again = nullptr;
    EXPECT_EQ(ipc_create(port.c_str(), 1, &again), 0u);
    ipc_delete(again);
  }
  stop = true;
  drain.join();
}

}  // namespace
