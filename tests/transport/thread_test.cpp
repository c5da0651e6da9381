// With the transport lock on and a callback protection installed, a second thread sends through the endpoint
// while the poll thread waits. Run under the linux-tsan preset.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/platform.h"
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

// A client-only endpoint whose poll thread waits: an outport that a second thread opens under the callback
// protection is read by that same wait, without anything else waking it.
TEST(TransportThreads, OutportOpenedByAnotherThreadIsWaitedOnAtOnce) {
  ASSERT_NE(Cipc::multithread(1), nullptr);
  CipcLock protection;
  Recorder first, second, client;
  std::string first_port = port_name("tw1"), second_port = port_name("tw2");
  ASSERT_EQ(first.Create(first_port.c_str(), 1, 0, 4096, MODE_BIDISERVER), 0u);
  ASSERT_EQ(second.Create(second_port.c_str(), 1, 0, 4096, MODE_BIDISERVER), 0u);
  second.on_message = [&](ipc_hdr* h) { return second.reply(h); };
  ASSERT_EQ(client.Create(port_name("twc").c_str(), 2, 0, 0, MODE_CLIENTONLY), 0u);
  client.callback_protection = &protection;
  Cipc_outport* o = nullptr;
  ASSERT_EQ(client.set_outport(nullptr, first_port.c_str(), &o), 0u);  // so the client can poll

  std::atomic<bool> answered{false};
  uint32_t poll_rc = 0;
  std::thread poller([&] {
    protection.enter();
    ipc_hdr* place = nullptr;
    poll_rc = client.poll(20000, &place);
    answered = place && (place->mode & IS_ANSWER);
    protection.leave();
  });
  platform::sleep_ms(200);  // the poll thread waits by now
  protection.enter();
  ASSERT_EQ(client.set_outport(nullptr, second_port.c_str(), &o), 0u);
  ipc_hdr q{};
  q.mode = WANTS_ANSWER;
  ASSERT_EQ(client.sendport(o, &q), 0u);
  protection.leave();
  ASSERT_TRUE(poll_until(second, [&] { return second.messages.size() == 1; }));
  for (int i = 0; i < 500 && !answered; ++i) platform::sleep_ms(10);
  EXPECT_TRUE(answered) << "the answer sat unread in the running wait";
  poller.join();
  EXPECT_EQ(poll_rc, 0u);
  Cipc::multithread(0);
}

// Sends by name from two threads while a third deletes the outport record they use: each send goes out whole
// or fails with a status, and a record is freed only once no send holds it any more (run under ASan). The
// server is another process: one in this process would recycle its instances on a poll thread that the
// senders' opens keep waiting behind the transport lock.
TEST(TransportThreads, DeletingAnOutportWhileOtherThreadsSendToIt) {
  ASSERT_NE(Cipc::multithread(1), nullptr);
  const std::string port = port_name("td");
  cipc_test::TempDir dir("td");
  const std::string log = (dir.path() / "server.log").string();
  cipc_test::ChildProcess peer;
  ASSERT_TRUE(peer.start(cipc_test::helper_path("transport_peer"),
                         {"server", port, std::to_string(MODE_SYMSERVER), "8", log}));
  const std::string path = "\\\\.\\Pipe\\" + port;
  for (int i = 0; i < 500 && !platform::wait_named_pipe(path.c_str(), 10); ++i) platform::sleep_ms(10);
  Cipc sender("", 0, 0, 0, MODE_SENDONLY);
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  auto send_loop = [&] {
    for (int i = 0; i < 100; ++i) {
      ipc_hdr h{};
      h.command = 5;
      const uint32_t rc = sender.send(nullptr, port.c_str(), &h);
      if (rc == 0) ++sent;
      EXPECT_TRUE(rc == 0 || rc == E_NoSuchObject || rc == 232 || rc == 109) << std::hex << rc;
    }
  };
  std::thread a(send_loop), b(send_loop);
  std::thread deleter([&] {
    while (!stop) {
      sender.close_outport(nullptr, port.c_str(), 1);
      std::this_thread::yield();
    }
  });
  a.join();
  b.join();
  stop = true;
  deleter.join();
  EXPECT_GT(sent.load(), 0);
  // Every send that reported success arrives. The connections differ, so nothing orders them: the peer is
  // asked to end only once it has logged them all (or the wait gives up).
  auto logged = [&] {
    std::ifstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind("msg 5 ", 0) == 0;
    return n;
  };
  for (int i = 0; i < 1000 && logged() < sent.load(); ++i) platform::sleep_ms(10);
  EXPECT_EQ(logged(), sent.load());
  ipc_hdr last{};
  last.command = 999;  // ends the peer
  ASSERT_EQ(sender.send(nullptr, port.c_str(), &last), 0u);
  int code = -1;
  EXPECT_TRUE(peer.wait(30000, &code));
  Cipc::multithread(0);
}

namespace {

// Holds its poll thread in the first message's callback until released: the pipe then fills up behind it.
class Stalling : public Cipc {
 public:
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> received{0};
  uint32_t callback(ipc_hdr*) override {
    if (received++ == 0) released.wait();
    return 0;
  }
};

}  // namespace

// One thread's write is held up by a reader that takes nothing; a second thread sends through the same outport
// and must wait for it. That wait must leave the transport lock to the rest of the process: here a third thread
// that needs it before it lets the reader go on (as a poll loop's disconnect handling would need it).
TEST(TransportThreads, ASecondWriterWaitingForAStalledOneHoldsUpNobodyElse) {
  ASSERT_NE(Cipc::multithread(1), nullptr);
  const uint32_t timeout_before = Cipc::send_timeout(5000);  // the stall, were it there, ends the first write
  Stalling reader;
  std::string port = port_name("tw");
  ASSERT_EQ(reader.Create(port.c_str(), 2, 0, 4096, MODE_SYMSERVER), 0u);
  std::atomic<bool> stop{false};
  std::thread poll_thread([&] {
    while (!stop) reader.poll(20);
  });
  Cipc sender("", 0, 0, 0, MODE_SENDONLY);
  std::vector<char> large(8 << 20, 'x');
  uint32_t first = ~0u, second = ~0u;
  std::thread first_writer([&] {
    ipc_hdr small{};
    ASSERT_EQ(sender.send(nullptr, port.c_str(), &small), 0u);  // the reader stops in its callback
    ipc_hdr h{};
    h.data = large.data();
    h.data_length = int32_t(large.size());
    first = sender.send(nullptr, port.c_str(), &h);  // fills the pipe, then waits
  });
  platform::sleep_ms(300);
  std::thread second_writer([&] {
    ipc_hdr h{};
    second = sender.send(nullptr, port.c_str(), &h);
  });
  platform::sleep_ms(300);
  Cipc elsewhere("", 0, 0, 0, MODE_SENDONLY);
  elsewhere.find_outport(nullptr, "anything");  // takes the transport lock
  reader.release.set_value();
  first_writer.join();
  second_writer.join();
  EXPECT_EQ(first, 0u) << "the first write was held up until it timed out";
  EXPECT_EQ(second, 0u);
  for (int i = 0; i < 500 && reader.received < 3; ++i) platform::sleep_ms(10);
  EXPECT_EQ(reader.received, 3);
  stop = true;
  poll_thread.join();
  Cipc::send_timeout(timeout_before);
  Cipc::multithread(0);
}

// Windows ends a thread's pending I/O with the thread. An endpoint made on one thread and polled from others
// that each end (with the next read pending) must keep its client and every message.
TEST(TransportThreads, ThreadsThatMakeOrPollAnEndpointAndEndLoseNoClient) {
  const std::string port = port_name("tend");
  Recorder e;
  uint32_t created = 1;
  std::thread([&] { created = e.Create(port.c_str(), 2, 0, 4096, MODE_SYMSERVER); }).join();
  ASSERT_EQ(created, 0u);
  platform::Handle client = platform::create_file(("\\\\.\\Pipe\\" + port).c_str(), platform::kGenericWrite, 0);
  ASSERT_TRUE(platform::is_valid(client));
  for (size_t i = 0; i < 3; ++i) {
    WireMessage m;
    m.command = uint32_t(100 + i);
    const auto bytes = m.bytes();
    uint32_t written = 0;
    ASSERT_TRUE(platform::write_file(client, bytes.data(), uint32_t(bytes.size()), &written)) << i;
    std::thread([&] { poll_until(e, [&] { return e.messages.size() > i; }, 10000); }).join();
    ASSERT_EQ(e.messages.size(), i + 1);
    EXPECT_EQ(e.messages[i].command, 100 + i);
  }
  EXPECT_TRUE(e.disconnects.empty()) << e.disconnects.front();
  platform::close_handle(client);
}
