// Clients that stall: one that stops in the middle of a header keeps nobody else waiting, and with
// Cipc::idle_timeout a connection that sends nothing, or stops mid-message, gives its instance back.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "transport_fixture.h"

using namespace transport_test;

namespace {

std::vector<uint8_t> half_header() {
  auto bytes = WireMessage{}.bytes();
  bytes.resize(52);
  return bytes;
}

}  // namespace

TEST(IdleConnections, ClientStalledMidHeaderDoesNotHoldOthers) {
  std::string port = port_name("id");
  Recorder server;
  ASSERT_EQ(server.Create(port.c_str(), 2, 0, 4096, MODE_SYMSERVER), 0u);
  RawPeer stalled(port, half_header(), 1 << 20, 0, 2000);
  for (int i = 0; i < 10; ++i) server.poll(20);
  WireMessage m;
  m.command = 8;
  m.port = "OTHER";
  RawPeer other(port, m.bytes(), 1 << 20, 0, 0);
  ASSERT_TRUE(poll_until(server, [&] { return server.messages.size() == 1; }));
  EXPECT_EQ(server.messages[0].command, 8u);
  EXPECT_TRUE(stalled.running());
  // Gone at the latest when it closes.
  EXPECT_TRUE(poll_until(server, [&] { return server.disconnects.size() == 2; }));
  EXPECT_EQ(stalled.wait(), 0);
  EXPECT_EQ(other.wait(), 0);
}

TEST(IdleConnections, IdleTimeoutDropsSilentAndStalledConnections) {
  uint32_t before = Cipc::idle_timeout(300);
  EXPECT_EQ(Cipc::idle_timeout(), 300u);
  struct Case {
    const char* name;
    std::vector<uint8_t> sent;
  };
  for (const Case& c : {Case{"nothing sent", {}}, Case{"half a header", half_header()}}) {
    SCOPED_TRACE(c.name);
    TraceCapture trace;
    std::string port = port_name("it");
    Recorder server;
    ASSERT_EQ(server.Create(port.c_str(), 1, 0, 4096, MODE_SYMSERVER), 0u);
    platform::Handle idle = platform::create_file(("\\\\.\\Pipe\\" + port).c_str(), platform::kGenericWrite, 0);
    ASSERT_TRUE(platform::is_valid(idle));
    uint32_t written = 0;
    if (!c.sent.empty()) {
      ASSERT_TRUE(platform::write_file(idle, c.sent.data(), uint32_t(c.sent.size()), &written));
    }
    ASSERT_TRUE(poll_until(server, [&] { return server.disconnects.size() == 1; }, 10000));
    EXPECT_TRUE(trace.contains("idle for 300 ms - dropped"));
    // The only instance serves the next client.
    WireMessage m;
    m.command = 9;
    RawPeer next(port, m.bytes());
    EXPECT_TRUE(poll_until(server, [&] { return server.messages.size() == 1; }));
    next.wait();
    platform::close_handle(idle);
  }
  Cipc::idle_timeout(before);
}
