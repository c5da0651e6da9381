// Host callbacks that do what hosts do: poll again from inside, block for long, answer twice, close what their
// message came on, throw.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "platform/platform.h"
#include "transport_fixture.h"

using namespace transport_test;

namespace {

WireMessage numbered(uint32_t command, size_t payload) {
  WireMessage m;
  m.command = command;
  m.payload = pattern(payload, command);
  return m;
}

}  // namespace

// A callback that polls again (to wait for something else) gets the next messages of its own connection there;
// the message it is handling, header and payload, stays as it was handed out, also when the buffer must grow
// for a large one, and still names its connection.
TEST(MisbehavingCallbacks, NestedPollKeepsTheMessageBeingHandled) {
  std::string port = port_name("np");
  Recorder e;
  ASSERT_EQ(e.Create(port.c_str(), 1, 0, 4096, MODE_SYMSERVER), 0u);
  RawPeer peer(port, concat({numbered(1, 300), numbered(2, 200000), numbered(3, 100)}), 1 << 20, 0, 1000);
  bool compared = false;
  uint32_t peer_process = 0, nested_peer_process = 1;
  e.on_message = [&](ipc_hdr* h) -> uint32_t {
    if (h->command == 2) nested_peer_process = e.client_process_id(h);
    if (h->command != 1) return h->command == 2 ? E_ExitRequested : 0;
    Seen before = seen_of(h);
    peer_process = e.client_process_id(h);
    EXPECT_EQ(e.poll(5000), E_ExitRequested);
    Seen after = seen_of(h);
    EXPECT_EQ(e.client_process_id(h), peer_process);
    EXPECT_EQ(after.command, before.command);
    EXPECT_EQ(after.hash, before.hash);
    EXPECT_EQ(after.data_length, before.data_length);
    compared = true;
    return 0;
  };
  ASSERT_TRUE(poll_until(e, [&] { return e.messages.size() == 3; }));
  EXPECT_TRUE(compared);
  EXPECT_EQ(nested_peer_process, peer_process);
  EXPECT_EQ(e.messages[1].command, 2u);
  EXPECT_EQ(e.messages[2].command, 3u);
}

// With an idle time-out, a client whose bytes came while a callback kept the loop away for longer than that is
// served, not dropped for the loop's own silence.
TEST(MisbehavingCallbacks, ACallbackThatBlocksDropsNoClientThatSentMeanwhile) {
  constexpr uint32_t kIdleMs = 500;
  uint32_t before = Cipc::idle_timeout(kIdleMs);
  std::string port = port_name("bl");
  Recorder e;
  ASSERT_EQ(e.Create(port.c_str(), 2, 0, 4096, MODE_SYMSERVER), 0u);
  const std::string path = "\\\\.\\Pipe\\" + port;
  platform::Handle slow = platform::create_file(path.c_str(), platform::kGenericWrite, 0);
  platform::Handle busy = platform::create_file(path.c_str(), platform::kGenericWrite, 0);
  ASSERT_TRUE(platform::is_valid(slow) && platform::is_valid(busy));
  auto slow_bytes = numbered(5, 200).bytes();
  auto busy_bytes = numbered(6, 10).bytes();
  uint32_t written = 0;
  ASSERT_TRUE(platform::write_file(slow, slow_bytes.data(), 50, &written));  // the rest follows later
  ASSERT_TRUE(platform::write_file(busy, busy_bytes.data(), uint32_t(busy_bytes.size()), &written));
  e.on_message = [&](ipc_hdr* h) -> uint32_t {
    if (h->command != 6) return 0;
    // While this callback works, the slow client completes its message well within its time.
    EXPECT_TRUE(platform::write_file(slow, slow_bytes.data() + 50, uint32_t(slow_bytes.size() - 50), &written));
    platform::sleep_ms(3 * kIdleMs);
    return 0;
  };
  ASSERT_TRUE(poll_until(e, [&] { return e.messages.size() == 2; }, 10000));
  EXPECT_EQ(e.messages[1].command, 5u);
  EXPECT_TRUE(e.disconnects.empty());
  platform::close_handle(slow);
  platform::close_handle(busy);
  Cipc::idle_timeout(before);
}

// A nested poll may end the connection of the message being handled and accept the next client on that
// instance: an answer to the held message then does not reach the newcomer, and its sender is no longer known.
TEST(MisbehavingCallbacks, AnswerAfterANestedPollNeverReachesTheNextClientOfTheInstance) {
  std::string port = port_name("nc");
  Recorder server;
  ASSERT_EQ(server.Create(port.c_str(), 1, 0, 4096, MODE_BIDISERVER), 0u);
  auto first = std::make_unique<Recorder>();
  Recorder second;
  ASSERT_EQ(first->Create(port_name("nca").c_str(), 1, 0, 0, MODE_CLIENTONLY), 0u);
  ASSERT_EQ(second.Create(port_name("ncb").c_str(), 1, 0, 0, MODE_CLIENTONLY), 0u);
  auto ask = [&](Recorder& asker, uint32_t command) {
    ipc_hdr q{};
    q.mode = WANTS_ANSWER;
    q.command = command;
    return asker.send(nullptr, port.c_str(), &q);
  };
  uint32_t late_reply = 0, late_process = 1;
  server.on_message = [&](ipc_hdr* h) -> uint32_t {
    if (h->command == 2) return server.reply(h) == 0 ? E_ExitRequested : 0;
    first.reset();  // the asker goes away while its question is handled; the next client takes the instance
    EXPECT_TRUE(poll_until(server, [&] { return server.disconnects.size() == 1; }));
    EXPECT_EQ(ask(second, 2), 0u);
    EXPECT_TRUE(poll_until(server, [&] { return server.messages.size() == 2; }));
    late_reply = server.reply(h);
    late_process = server.client_process_id(h);
    return 0;
  };
  ASSERT_EQ(ask(*first, 1), 0u);
  ASSERT_TRUE(poll_until(server, [&] { return server.messages.size() == 2; }));
  EXPECT_NE(late_reply, 0u);
  EXPECT_EQ(late_process, 0u);
  ASSERT_TRUE(poll_until(second, [&] { return !second.messages.empty(); }));
  for (int i = 0; i < 5; ++i) second.poll(20);
  ASSERT_EQ(second.messages.size(), 1u);
  EXPECT_EQ(second.messages[0].command, 2u);
}

// What a callback may do to the connection its message came on: answer twice, forget the sender, close every
// outport, return a status nobody knows. The connection goes on; every question gets both answers.
TEST(MisbehavingCallbacks, AnsweringTwiceThenClosingEverythingKeepsTheConnection) {
  std::string port = port_name("x1");
  Recorder server;
  ASSERT_EQ(server.Create(port.c_str(), 2, 0, 4096, MODE_BIDISERVER), 0u);
  std::vector<uint32_t> results;
  server.on_message = [&](ipc_hdr* h) -> uint32_t {
    results.push_back(server.reply(h));
    results.push_back(server.reply(h));
    results.push_back(server.forget(h));
    results.push_back(server.close_all_outports(1));
    return 0x12345678;  // an odd status: traced, the loop goes on
  };
  Recorder asker;
  ASSERT_EQ(asker.Create(port_name("x1a").c_str(), 2, 0, 0, MODE_CLIENTONLY), 0u);
  for (int round = 0; round < 3; ++round) {
    ipc_hdr q{};
    q.mode = WANTS_ANSWER;
    q.command = 100 + round;
    ASSERT_EQ(asker.send(nullptr, port.c_str(), &q), 0u);
    ASSERT_TRUE(poll_until(server, [&] { return server.messages.size() == size_t(round + 1); }));
    ASSERT_TRUE(poll_until(asker, [&] { return asker.messages.size() == size_t(2 * (round + 1)); }));
  }
  for (uint32_t rc : results) EXPECT_EQ(rc, 0u);
  EXPECT_TRUE(server.disconnects.empty());
}

// A client-only endpoint whose callback gives up the outport the answer came on and asks again from inside.
TEST(MisbehavingCallbacks, ClientOnlyCallbackForgetsItsServerAndAsksAgain) {
  std::string port = port_name("x4");
  Recorder server;
  ASSERT_EQ(server.Create(port.c_str(), 2, 0, 4096, MODE_BIDISERVER), 0u);
  server.on_message = [&](ipc_hdr* h) -> uint32_t { return server.reply(h); };
  Recorder asker;
  ASSERT_EQ(asker.Create(port_name("x4a").c_str(), 1, 0, 0, MODE_CLIENTONLY), 0u);
  std::vector<uint32_t> results;
  asker.on_message = [&](ipc_hdr* h) -> uint32_t {
    results.push_back(asker.forget(h));
    if (asker.messages.size() < 3) {
      ipc_hdr q{};
      q.mode = WANTS_ANSWER;
      q.command = uint32_t(100 + asker.messages.size());
      results.push_back(asker.send(nullptr, port.c_str(), &q));
    }
    return 0;
  };
  ipc_hdr q{};
  q.mode = WANTS_ANSWER;
  q.command = 100;
  ASSERT_EQ(asker.send(nullptr, port.c_str(), &q), 0u);
  for (int i = 0; i < 1000 && asker.messages.size() < 3; ++i) {
    server.poll(10);
    asker.poll(10);
  }
  EXPECT_EQ(asker.messages.size(), 3u);
  for (uint32_t rc : results) EXPECT_EQ(rc, 0u);
}

// A disconnect report that throws: the only instance listens again and serves the next clients.
TEST(MisbehavingCallbacks, ThrowingDisconnectReportLeavesTheInstanceServing) {
  std::string port = port_name("x5");
  Recorder server;
  ASSERT_EQ(server.Create(port.c_str(), 1, 0, 4096, MODE_SYMSERVER), 0u);
  server.on_disconnect = []() -> uint32_t { throw std::runtime_error("x"); };
  for (int i = 0; i < 3; ++i) {
    WireMessage m;
    m.command = uint32_t(i);
    RawPeer peer(port, m.bytes());
    ASSERT_TRUE(poll_until(server, [&] { return server.messages.size() == size_t(i + 1); }));
    ASSERT_TRUE(poll_until(server, [&] { return server.disconnects.size() == size_t(i + 1); }));
    peer.wait();
  }
}
