// The receiving side against a peer that writes raw wire bytes: framing, buffer growth, header checks and
// the end of a connection.
#include <gtest/gtest.h>

#include "transport/records.h"
#include "transport_fixture.h"

using namespace transport_test;

namespace {

// Most tests here start a fresh server, give a RawPeer one prepared byte stream and poll the
// recording endpoint until the expected number of messages or disconnects is reached. What the
// endpoint saw is then compared with what was sent, by length, names and payload hash, and
// captured trace text shows which path the receiver took. The streams carry no separators, so
// message boundaries follow from the length field of each header alone. One server handles one
// connection unless more instances are asked for, and the buffer state of that connection is read
// directly from inport_element[0].
struct Server {
  std::string port = port_name("rx");
  Recorder e;
  explicit Server(uint32_t instances = 1, uint32_t mode = MODE_SYMSERVER) {
    // EXPECT rather than ASSERT, because the fatal gtest macros return from the function and
    // cannot be used in a constructor. A failed Create therefore marks the test as failed but lets
    // it run on.
    EXPECT_EQ(e.Create(port.c_str(), instances, 2, 4096, mode), 0u);
  }
};

}  // namespace

TEST(Receiving, BareHeaderAndExtensionOnly) {
  Server s;
  WireMessage bare;
  WireMessage ext_only;
  ext_only.has_extension = true;
  ext_only.extension = "hello";
  WireMessage five;
  five.has_extension = true;
  five.extension = "ext";
  five.payload = pattern(5);
  // The three messages form one stream of 104 + 136 + 141 = 381 bytes, so a wrong length for one
  // of them would shift the start of the next.
  RawPeer peer(s.port, concat({bare, ext_only, five}));
  ASSERT_TRUE(poll_until(s.e, [&] { return s.e.messages.size() == 3; }));
  const Seen& a = s.e.messages[0];
  EXPECT_EQ(a.length, 104u);
  EXPECT_FALSE(a.has_data);
  EXPECT_EQ(a.data_length, 0);
  EXPECT_EQ(a.node, "\\\\.\\Pipe");
  EXPECT_EQ(a.port, "PEER");
  const Seen& b = s.e.messages[1];
  // 104 header bytes plus 32 for the extension block. The block has a fixed size, however short
  // the text in it: "hello" and "ext" both take 32.
  EXPECT_EQ(b.length, 136u);
  EXPECT_TRUE(b.has_data);  // points just past the extension
  EXPECT_EQ(b.data_length, 0);
  EXPECT_EQ(b.extension, "hello");
  const Seen& c = s.e.messages[2];
  EXPECT_EQ(c.length, 141u);
  // The receiver takes the extension off the data: 141 - 104 - 32 = 5.
  EXPECT_EQ(c.data_length, 5);
  EXPECT_EQ(c.hash, fnv1a(pattern(5).data(), 5));
  EXPECT_EQ(s.e.debug_receives, 3);
  EXPECT_EQ(peer.wait(), 0);
}

TEST(Receiving, ThreeBytesAtATime) {
  Server s;
  TraceCapture trace;
  WireMessage m;
  // 104 + 40 = 144 bytes make 48 pieces of three. As 104 is not a multiple of three, the 35th
  // piece holds the last two header bytes and the first payload byte.
  m.payload = pattern(40);
  // Pauses long enough that the server reads most pieces on their own, even on a loaded machine.
  RawPeer peer(s.port, m.bytes(), 3, 20);
  ASSERT_TRUE(poll_until(s.e, [&] { return s.e.messages.size() == 1; }));
  EXPECT_EQ(s.e.messages[0].hash, fnv1a(m.payload.data(), 40));
  EXPECT_GE(trace.count("ipc_check_data: more data required for header"), 1);
  EXPECT_EQ(trace.count("new client at instance 0: \\\\.\\Pipe\\PEER"), 1);
  EXPECT_EQ(peer.wait(), 0);
}

TEST(Receiving, BufferGrowsToTheMessageAndIsCutBackAfterALargeOne) {
  Server s;
  TraceCapture trace;
  std::vector<WireMessage> ms(4);
  // The sizes are written as whole message lengths less the 104-byte header, so they can be
  // compared directly with the buffer sizes in the trace below.
  ms[0].payload = pattern(300 - 104);
  ms[1].payload = pattern(200 - 104, 2);
  ms[2].payload = pattern(3000000 - 104, 3);
  ms[3].payload = pattern(10, 4);
  RawPeer peer(s.port, concat(ms));
  ASSERT_TRUE(poll_until(s.e, [&] { return s.e.messages.size() == 4; }));
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(s.e.messages[i].hash, fnv1a(ms[i].payload.data(), ms[i].payload.size())) << i;
  // The buffer starts at 232 bytes, too small for the first message of 300, and grows to exactly
  // that length.
  EXPECT_EQ(trace.count("realloc [from 232 to 300]"), 1);
  EXPECT_EQ(trace.count("realloc [from 300 to"), 1);  // the 200-byte message needed none
  EXPECT_EQ(trace.count("realloc [from 3000000 to 2152]"), 1);
  // The last message, 114 bytes in all, fits the cut-back buffer, so the size stays where the cut
  // left it.
  EXPECT_EQ(s.e.inport_element[0].buffer_size, 2152);
}

// Streams whose reads fill the buffer to its end, so that what comes next arrives past it: messages of the
// buffer's exact size back to back, small ones behind large ones, one ending within the bytes past the buffer,
// a cut-back between two. Every message arrives whole and in order.
TEST(Receiving, MessagesBehindAFullBufferArriveWholeInOrder) {
  // Whole message lengths, header included; 104 is a bare header with an empty payload.
  const std::vector<std::vector<size_t>> streams = {
      {65640, 65640, 65640, 65640},
      {70000, 150, 104, 3000, 70000, 200},
      {100000, 100001, 100002, 104, 104, 104},
      {3000000, 3000000, 120, 2152, 65536},
  };
  for (size_t k = 0; k < streams.size(); ++k) {
    // A new server for each stream, so that it begins with a buffer no earlier stream has
    // enlarged.
    Server s;
    std::vector<WireMessage> ms(streams[k].size());
    // The second argument differs per message, so that messages of equal length, such as the four
    // of 65640, can be told apart by hash and a swap shows up.
    for (size_t i = 0; i < ms.size(); ++i) ms[i].payload = pattern(streams[k][i] - 104, uint8_t(i + 1));
    RawPeer peer(s.port, concat(ms));
    ASSERT_TRUE(poll_until(s.e, [&] { return s.e.messages.size() == ms.size(); }, 30000)) << k;
    for (size_t i = 0; i < ms.size(); ++i) {
      EXPECT_EQ(s.e.messages[i].length, streams[k][i]) << k << "/" << i;
      // The recorder leaves the hash at 0 when there is no payload, whereas FNV-1a over zero bytes
      // would give its non-zero start value.
      const uint32_t hash = ms[i].payload.empty() ? 0 : fnv1a(ms[i].payload.data(), ms[i].payload.size());
      EXPECT_EQ(s.e.messages[i].hash, hash) << k << "/" << i;
    }
    EXPECT_EQ(peer.wait(), 0) << k;
  }
}

TEST(Receiving, TwentyMillionBytesReadWhole) {
  Server s;
  TraceCapture trace(0x280F);
  WireMessage m;
  m.payload = pattern(20000000 - 104, 9);
  RawPeer peer(s.port, m.bytes());
  ASSERT_TRUE(poll_until(s.e, [&] { return s.e.messages.size() == 1; }, 60000));
  EXPECT_EQ(s.e.messages[0].data_length, 20000000 - 104);
  EXPECT_EQ(s.e.messages[0].hash, fnv1a(m.payload.data(), m.payload.size()));
  EXPECT_TRUE(trace.contains("A very large packet (20000000 bytes) is being received"));
}

// Each of these ends the connection: nothing is delivered, the client is reported gone.
TEST(Receiving, BadHeadersEndTheConnection) {
  struct Bad {
    const char* name;
    WireMessage m;
    const char* trace;
  };
  std::vector<Bad> cases(6);
  cases[0] = {"magic 71002", {}, "ipc_header with bad magic (0x0001155A) received"};
  cases[0].m.magic = 71002;
  // One byte less than the header itself occupies.
  cases[1] = {"length 103", {}, "ipc_header with illegal length (103) received"};
  cases[1].m.length = 103;
  cases[2] = {"length 2^31", {}, "ipc_header with illegal length (-2147483648) received"};
  // The length is taken as a signed 32-bit number, so 2^31 turns into -2147483648 and is refused
  // as negative.
  cases[2].m.length = 0x80000000LL;
  cases[2].m.after_header = 0;
  cases[3] = {"short extension", {}, "ipc_header with extension but only 10 bytes"};
  cases[3].m.has_extension = true;
  // 114 - 104 leaves 10 bytes, fewer than the 32 an extension takes up.
  cases[3].m.length = 114;
  cases[3].m.after_header = 10;
  cases[4] = {"length 0xFFFFFFF0", {}, "ipc_header with illegal length (-16) received"};
  cases[4].m.length = 0xFFFFFFF0LL;
  cases[4].m.after_header = 0;
  cases[5] = {"peer dies mid-message", {}, "Error in switch block"};
  cases[5].m.payload = pattern(100);
  // The header announces 204 bytes, but only 50 of the 100 payload bytes follow. This header is
  // valid; the connection fails while the rest is awaited.
  cases[5].m.after_header = 50;
  for (auto& c : cases) {
    Server s;
    TraceCapture trace;
    RawPeer peer(s.port, c.m.bytes(), 1 << 20, 0, 300);
    ASSERT_TRUE(poll_until(s.e, [&] { return s.e.disconnects.size() == 1; })) << c.name;
    EXPECT_TRUE(s.e.messages.empty()) << c.name;
    EXPECT_TRUE(trace.contains(c.trace)) << c.name;
    EXPECT_EQ(s.e.inport_element[0].phase, CONNECTING) << c.name;  // ready for the next client
  }
}

TEST(Receiving, ClientGoneIsReportedOnceThenNextClientIsServed) {
  // With a single instance, the second client can only be served if the first one's instance was
  // made ready again.
  Server s;
  WireMessage first;
  first.port = "FIRST";
  RawPeer one(s.port, first.bytes());
  ASSERT_TRUE(poll_until(s.e, [&] { return s.e.disconnects.size() == 1; }));
  EXPECT_EQ(s.e.disconnects[0], "\\\\.\\Pipe|FIRST");
  ASSERT_EQ(s.e.messages.size(), 1u);
  WireMessage second;
  second.port = "SECOND";
  RawPeer two(s.port, second.bytes());
  ASSERT_TRUE(poll_until(s.e, [&] { return s.e.disconnects.size() == 2; }));
  ASSERT_EQ(s.e.messages.size(), 2u);
  EXPECT_EQ(s.e.messages[1].port, "SECOND");
  EXPECT_EQ(s.e.disconnects[1], "\\\\.\\Pipe|SECOND");
  // Polls on after the expected reports, to catch a disconnect that is reported a second time.
  s.e.poll(100);
  EXPECT_EQ(s.e.disconnects.size(), 2u);
}

TEST(Receiving, FirstMessageWithoutSourceNodeIsWarned) {
  Server s;
  TraceCapture trace;
  WireMessage m;
  m.node = "";
  RawPeer peer(s.port, concat({m, m}));
  ASSERT_TRUE(poll_until(s.e, [&] { return s.e.messages.size() == 2; }));
  // Both messages are delivered in spite of the empty node, and the warning is counted for the two
  // of them, not just once per connection.
  EXPECT_EQ(trace.count("received with source_node NOT set"), 2);
}

TEST(Receiving, TeardownWithClientsConnectedAndReadsPending) {
  std::string port = port_name("td");
  auto e = std::make_unique<Recorder>();
  // Three instances for two peers: one is left waiting for a connection when the endpoint is
  // destroyed.
  ASSERT_EQ(e->Create(port.c_str(), 3, 0, 1024, MODE_BIDISERVER), 0u);
  WireMessage m;
  m.payload = pattern(50);
  auto bytes = m.bytes();
  bytes.resize(bytes.size() - 20);  // the rest never comes: the read stays pending
  RawPeer peer(port, bytes, 1 << 20, 0, 3000);
  RawPeer idle(port, {}, 1, 0, 3000);
  poll_until(*e, [&] { return e->inport_element[0].phase == READING && e->inport_element[1].phase == READING; }, 5000);
  EXPECT_TRUE(e->messages.empty());
  e.reset();  // cancels the pending reads and connect; ASan checks that nothing leaks
  EXPECT_EQ(peer.wait(), 0);
}

// The buffer follows the bytes that arrived, not the length a header announces.
TEST(Receiving, AnnouncedLengthReservesNothingUntilTheBytesCome) {
  Server s;
  WireMessage m;
  // Just below 2^31, so still positive as a signed 32-bit value and not refused like the lengths
  // in BadHeadersEndTheConnection.
  m.length = 0x7FFFFFF0;
  m.payload = pattern(1000);
  RawPeer peer(s.port, m.bytes(), 1 << 20, 0, 1500);
  // 1104 bytes are really sent, so a count above 1000 means that the header and most of the
  // payload are in.
  ASSERT_TRUE(poll_until(s.e, [&] { return s.e.inport_element[0].received > 1000u; }, 10000));
  EXPECT_LT(s.e.inport_element[0].buffer_size, 1 << 20);
  EXPECT_TRUE(s.e.messages.empty());
  peer.wait();
}

TEST(Receiving, MessagesAboveTheReceiveLimitEndTheConnection) {
  // The limit is shared by the whole process. Setting it returns the previous value, which must be
  // put back at the end or later tests would run with 1000.
  uint32_t before = Cipc::max_message_size(1000);
  EXPECT_EQ(Cipc::max_message_size(), 1000u);
  {
    Server s;
    TraceCapture trace;
    WireMessage fits, too_big;
    fits.payload = pattern(1000 - 104);
    too_big.payload = pattern(1001 - 104);
    too_big.command = 9;
    // The limit counts the header and is inclusive: 1000 passes, 1001 does not. The last message
    // would fit, but it lies behind the refused one and is lost with the connection.
    RawPeer peer(s.port, concat({fits, too_big, fits}));
    ASSERT_TRUE(poll_until(s.e, [&] { return s.e.disconnects.size() == 1; }));
    ASSERT_EQ(s.e.messages.size(), 1u);
    EXPECT_EQ(s.e.messages[0].length, 1000u);
    EXPECT_TRUE(trace.contains("message of 1001 bytes from \\\\.\\Pipe\\PEER is above the limit of 1000 bytes"));
    peer.wait();
  }
  Cipc::max_message_size(before);
}
