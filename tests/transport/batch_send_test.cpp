// Batched sends, and the receiver's read-ahead that takes many messages per read.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "transport_fixture.h"

using namespace transport_test;

namespace {

struct Ends {
  std::string port = port_name("bt");
  Recorder server, client;
  Ends() {
    EXPECT_EQ(server.Create(port.c_str(), 2, 0, 4096, MODE_BIDISERVER), 0u);
    EXPECT_EQ(client.Create(port_name("bc").c_str(), 1, 0, 0, MODE_CLIENTONLY), 0u);
  }
};

}  // namespace

// Sizes around the copy limit and a batch beyond one write's bound: every message arrives whole, in order.
TEST(BatchSend, MessagesArriveInOrderWithTheirPayloads) {
  Ends e;
  const size_t sizes[] = {0, 1, 1000, 1024, 1025, 70000, 3 << 20, 2 << 20, 5, 0};
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<ipc_hdr> headers(std::size(sizes) * 3);
  std::vector<ipc_hdr*> pointers;
  for (size_t i = 0; i < headers.size(); ++i) payloads.push_back(pattern(sizes[i % std::size(sizes)], uint32_t(i)));
  for (size_t i = 0; i < headers.size(); ++i) {
    headers[i].command = uint32_t(100 + i);
    headers[i].data = payloads[i].empty() ? nullptr : payloads[i].data();
    headers[i].data_length = int32_t(payloads[i].size());
    pointers.push_back(&headers[i]);
  }
  // The batch is larger than a pipe holds: the server reads in a thread of its own meanwhile.
  ASSERT_NE(Cipc::multithread(1), nullptr);
  std::thread reader([&] { poll_until(e.server, [&] { return e.server.messages.size() == headers.size(); }, 60000); });
  uint32_t sent = 0;
  EXPECT_EQ(e.client.send_batch(nullptr, e.port.c_str(), pointers.data(), uint32_t(pointers.size()), &sent), 0u);
  reader.join();
  Cipc::multithread(0);
  EXPECT_EQ(sent, pointers.size());
  EXPECT_EQ(e.client.debug_sends.size(), pointers.size());
  EXPECT_EQ(headers[2].length, 1104u);
  EXPECT_EQ(headers[2].magic, uint32_t(CIPC_HEADER_MAGIC));
  ASSERT_EQ(e.server.messages.size(), headers.size());
  for (size_t i = 0; i < headers.size(); ++i) {
    const Seen& s = e.server.messages[i];
    EXPECT_EQ(s.command, 100 + i) << i;
    EXPECT_EQ(size_t(s.data_length), payloads[i].size()) << i;
    EXPECT_EQ(s.hash, payloads[i].empty() ? 0u : fnv1a(payloads[i].data(), payloads[i].size())) << i;
    EXPECT_EQ(s.port, e.client.port_name) << i;
  }
}

TEST(BatchSend, RefusesBadInputBeforeWritingAnything) {
  Ends e;
  std::vector<uint8_t> bytes = pattern(10);
  ipc_hdr good{}, negative{};
  good.data = bytes.data();
  good.data_length = 10;
  negative.data = bytes.data();
  negative.data_length = -1;
  ipc_hdr* with_null[] = {&good, nullptr};
  ipc_hdr* with_bad_length[] = {&good, &negative};
  uint32_t sent = 99;
  EXPECT_EQ(e.client.send_batch(nullptr, e.port.c_str(), nullptr, 2, &sent), uint32_t(E_NullPointer));
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(e.client.send_batch(nullptr, e.port.c_str(), with_null, 2, &sent), uint32_t(E_NullPointer));
  EXPECT_EQ(e.client.send_batch(nullptr, e.port.c_str(), with_bad_length, 2, &sent), uint32_t(E_OutOfRange));
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(e.client.sendport_batch(nullptr, with_null, 1), uint32_t(E_NullPointer));
  EXPECT_EQ(e.client.send_batch(nullptr, e.port.c_str(), with_null, 0, &sent), 0u);  // nothing to send
  EXPECT_NE(e.client.send_batch(nullptr, (e.port + "x").c_str(), with_bad_length, 1, &sent), 0u);  // no such pipe
  e.server.poll(200);
  EXPECT_TRUE(e.server.messages.empty());
}

// A message handed to the caller stays intact until the next poll, though the messages behind it were read
// into the same buffer with it.
TEST(ReadAhead, CallersMessageStaysIntactWhileTheNextOnesAreBuffered) {
  Recorder s;
  std::string port = port_name("ra");
  ASSERT_EQ(s.Create(port.c_str(), 1, 0, 4096, MODE_SYMSERVER), 0u);
  std::vector<WireMessage> ms(200);
  for (size_t i = 0; i < ms.size(); ++i) {
    ms[i].command = uint32_t(i);
    ms[i].payload = pattern(i % 7 == 0 ? 3000 : i % 50, uint32_t(i));
  }
  RawPeer peer(port, concat(ms));  // one write: the reads take many messages each
  for (size_t i = 0; i < ms.size(); ++i) {
    ipc_hdr* got = nullptr;
    for (int tries = 0; tries < 400 && !got; ++tries) s.poll(50, &got);
    ASSERT_NE(got, nullptr) << i;
    EXPECT_EQ(got->command, i);
    ASSERT_EQ(size_t(got->data_length), ms[i].payload.size()) << i;
    if (got->data_length) EXPECT_EQ(fnv1a(got->data, ms[i].payload.size()), fnv1a(ms[i].payload.data(), ms[i].payload.size())) << i;
  }
  EXPECT_EQ(peer.wait(), 0);
}
