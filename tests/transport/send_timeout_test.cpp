// A peer that stops reading: the send to it gives up after the write time-out and drops the connection, and
// while it waits the rest of the process sends and polls as usual (the transport lock is not held across it).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/platform.h"
#include "transport/records.h"
#include "transport_fixture.h"

using namespace transport_test;

TEST(SendTimeout, StalledReceiverTimesOutWhileOthersGoOn) {
  ASSERT_NE(Cipc::multithread(1), nullptr);
  uint32_t timeout_before = Cipc::send_timeout(2000);
  EXPECT_EQ(Cipc::send_timeout(), 2000u);
  {
    TraceCapture trace;
    std::string stalled_port = port_name("st"), healthy_port = port_name("sh");
    Recorder stalled, healthy;  // stalled is never polled
    ASSERT_EQ(stalled.Create(stalled_port.c_str(), 1, 0, 4096, MODE_SYMSERVER), 0u);
    ASSERT_EQ(healthy.Create(healthy_port.c_str(), 1, 0, 4096, MODE_SYMSERVER), 0u);
    Recorder to_stalled, to_healthy;
    ASSERT_EQ(to_stalled.Create("", 0, 0, 0, MODE_SENDONLY), 0u);
    ASSERT_EQ(to_healthy.Create("", 0, 0, 0, MODE_SENDONLY), 0u);

    std::vector<uint8_t> big = pattern(16 << 20);
    std::atomic<bool> stalled_done{false};
    uint32_t stalled_rc = 0;
    Cipc_outport* stalled_outport = nullptr;
    ASSERT_EQ(to_stalled.set_outport(nullptr, stalled_port.c_str(), &stalled_outport), 0u);
    std::thread stuck([&] {
      ipc_hdr h{};
      h.data = big.data();
      h.data_length = int32_t(big.size());
      stalled_rc = to_stalled.sendport(stalled_outport, &h);
      stalled_done = true;
    });
    platform::sleep_ms(300);  // the big write is blocked by now

    int served = 0;
    for (int i = 0; i < 5 && !stalled_done; ++i) {
      ipc_hdr h{};
      h.command = uint32_t(100 + i);
      ASSERT_EQ(to_healthy.send(nullptr, healthy_port.c_str(), &h), 0u);
      if (poll_until(healthy, [&] { return healthy.messages.size() == size_t(i + 1); }, 5000)) ++served;
    }
    EXPECT_FALSE(stalled_done) << "the time-out ended before the other endpoints were tried";
    EXPECT_GE(served, 1);
    stuck.join();
    EXPECT_EQ(stalled_rc, E_TimedOut);
    EXPECT_EQ(stalled_outport->is_open, 0);
    EXPECT_TRUE(trace.contains("connection dropped"));
  }
  Cipc::send_timeout(timeout_before);
  Cipc::multithread(0);
}

// An answer over a loose link to a client that never reads: the connection is that client's pipe instance, so
// the instance is disconnected too (the client must not take the rest of a cut message for a new one), and the
// instance serves the next client.
TEST(SendTimeout, LooseLinkAnswerThatTimesOutDisconnectsTheInstance) {
  uint32_t timeout_before = Cipc::send_timeout(300);
  {
    std::string port = port_name("sl");
    Recorder server;
    ASSERT_EQ(server.Create(port.c_str(), 1, 0, 4096, MODE_BIDISERVER), 0u);
    std::vector<uint8_t> big = pattern(16 << 20);
    std::vector<uint32_t> results;
    server.on_message = [&](ipc_hdr* h) {
      if (!(h->mode & WANTS_ANSWER)) return 0u;
      h->data = big.data();
      h->data_length = int32_t(big.size());
      results.push_back(server.reply(h));
      return 0u;
    };
    platform::Handle deaf = platform::create_file(("\\\\.\\Pipe\\" + port).c_str(),
                                                  platform::kGenericRead | platform::kGenericWrite, 0);
    ASSERT_TRUE(platform::is_valid(deaf));
    WireMessage question;
    question.mode = WANTS_ANSWER;
    question.node = "*--*\\\\.\\Pipe";
    // Questions behind the first, read with it: once the connection is dropped they are not served.
    auto bytes = concat(std::vector<WireMessage>(20, question));
    uint32_t written = 0;
    ASSERT_TRUE(platform::write_file(deaf, bytes.data(), uint32_t(bytes.size()), &written));
    ASSERT_TRUE(poll_until(server, [&] { return !results.empty(); }));
    EXPECT_EQ(results[0], E_TimedOut);
    EXPECT_TRUE(poll_until(server, [&] { return server.disconnects.size() == 1; }));
    EXPECT_EQ(results.size(), 1u) << "questions of the dropped connection were served";
    WireMessage next;
    next.command = 3;
    RawPeer peer(port, next.bytes());
    EXPECT_TRUE(poll_until(server, [&] { return server.messages.size() == 2; }));
    peer.wait();
    platform::close_handle(deaf);
  }
  Cipc::send_timeout(timeout_before);
}
