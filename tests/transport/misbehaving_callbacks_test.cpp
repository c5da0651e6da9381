// Host callbacks that do what hosts do: poll again from inside, block for long.
#include <gtest/gtest.h>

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
  uint32_t before = Cipc::idle_timeout(300);
  std::string port = port_name("bl");
  Recorder e;
  ASSERT_EQ(e.Create(port.c_str(), 2, 0, 4096, MODE_SYMSERVER), 0u);
  platform::Handle slow = platform::create_file(("\\\\.\\Pipe\\" + port).c_str(), platform::kGenericWrite, 0);
  ASSERT_TRUE(platform::is_valid(slow));
  auto slow_bytes = numbered(5, 200).bytes();
  uint32_t written = 0;
  ASSERT_TRUE(platform::write_file(slow, slow_bytes.data(), 50, &written));
  for (int i = 0; i < 5; ++i) e.poll(20);  // the first bytes are read; the rest is awaited
  e.on_message = [&](ipc_hdr* h) -> uint32_t {
    if (h->command != 6) return 0;
    // While this callback works, the slow client completes its message well within its time.
    EXPECT_TRUE(platform::write_file(slow, slow_bytes.data() + 50, uint32_t(slow_bytes.size() - 50), &written));
    platform::sleep_ms(900);
    return 0;
  };
  RawPeer fast(port, numbered(6, 10).bytes(), 1 << 20, 0, 2000);
  ASSERT_TRUE(poll_until(e, [&] { return e.messages.size() == 2; }, 10000));
  EXPECT_EQ(e.messages[1].command, 5u);
  EXPECT_TRUE(e.disconnects.empty());
  platform::close_handle(slow);
  Cipc::idle_timeout(before);
}
