// With the transport lock on and a callback protection installed, a second thread sends through the endpoint
// while the poll thread waits. Run under the linux-tsan preset.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "transport_fixture.h"

using namespace transport_test;

namespace {

class Counting : public Cipc {
 public:
  std::atomic<int> received{0};
  uint32_t callback(ipc_hdr* h) override {
    ++received;
    // Answers from the poll thread go out through the same outport table the other thread uses.
    return h->mode & WANTS_ANSWER ? acknowledge(h, 0) : 0;
  }
  uint32_t report_disconnect(const char*, const char*, Cipc_outport*) override { return 0; }
};

}  // namespace

TEST(TransportThreads, SecondThreadSendsWhilePollThreadWaits) {
  ASSERT_NE(Cipc::multithread(1), nullptr);
  CipcLock protection;
  Counting server, client;
  std::string server_port = port_name("ts"), client_port = port_name("tc");
  // Pipe buffers that hold all the traffic: a thread blocked in a write while it holds the shared protection
  // would otherwise wait for a poll thread that waits for the protection.
  ASSERT_EQ(server.Create(server_port.c_str(), 2, 0, 65536, MODE_BIDISERVER), 0u);
  ASSERT_EQ(client.Create(client_port.c_str(), 2, 0, 65536, MODE_BIDISERVER), 0u);
  server.callback_protection = &protection;
  client.callback_protection = &protection;

  constexpr int kMessages = 100;
  std::atomic<bool> stop{false};
  auto poller = [&](Cipc* e) {
    protection.enter();
    while (!stop) e->poll(20);
    protection.leave();
  };
  std::thread server_thread(poller, &server);
  std::thread client_thread(poller, &client);
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) {
      ipc_hdr h{};
      h.command = uint32_t(i);
      h.mode = i % 2 ? WANTS_ANSWER : 0;
      protection.enter();
      EXPECT_EQ(client.send(nullptr, server_port.c_str(), &h), 0u);
      protection.leave();
      std::this_thread::yield();
    }
  });
  sender.join();
  for (int i = 0; i < 500 && (server.received < kMessages || client.received < kMessages / 2); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  server_thread.join();
  client_thread.join();
  EXPECT_EQ(server.received, kMessages);
  EXPECT_EQ(client.received, kMessages / 2);
  Cipc::multithread(0);
}
