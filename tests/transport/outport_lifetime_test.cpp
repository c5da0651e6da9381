// Outports over the life of a host: records the host obtained with set_outport and deletes while sends use
// them or from its own callbacks, peers that go and come back, and names that reach this machine.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "platform/platform.h"
#include "temp_dir.h"
#include "transport/records.h"
#include "transport_fixture.h"

using namespace transport_test;

namespace {

// A sender whose record is deleted by another thread between the end of a message's write and the report of
// that message: the report (and everything behind it in the send) must still see a live record.
class DeletedMidSend : public Cipc {
 public:
  DeletedMidSend() : Cipc("", 0, 0, 0, MODE_SENDONLY) {}
  std::string port;
  std::string reported;
  uint32_t deleted = 1;
  uint32_t debug_send(ipc_hdr*, const char* node, const char* outport_port) override {
    std::thread deleter([&] { deleted = close_outport(nullptr, port.c_str(), 1); });
    deleter.join();
    reported = std::string(node) + "\\" + outport_port;
    return 0;
  }
};

// A server that answers each asker through a record of its own (set_outport) and deletes that record, twice,
// from the report of the asker's disconnect.
class AnswersThroughItsOwnRecords : public Cipc {
 public:
  int answered = 0, reports = 0;
  std::vector<uint32_t> deletes;
  uint32_t callback(ipc_hdr* h) override {
    Cipc_outport* o = nullptr;
    if (set_outport(h->source_node, h->source_port, &o) != 0) return 0;
    ipc_hdr answer{};
    answer.command = h->command;
    answer.mode = IS_ANSWER;
    if (sendport(o, &answer) == 0) ++answered;
    return 0;
  }
  uint32_t report_disconnect(const char* node, const char* port, Cipc_outport*) override {
    ++reports;
    if (!port[0]) return 0;
    deletes.push_back(close_outport(node, port, 1));
    deletes.push_back(close_outport(node, port, 1));
    return 0;
  }
};

// A server that answers by name and, when an asker goes away, sends to many ports that are not there (each
// leaves a closed record of the library's own behind) before it looks at the outport it was handed.
class NotifiesOnDisconnect : public Cipc {
 public:
  std::string base;
  std::string reported_port, handed_port;
  uint32_t callback(ipc_hdr* h) override { return reply(h); }
  uint32_t report_disconnect(const char*, const char* port, Cipc_outport* outport) override {
    if (!outport) return 0;
    for (int i = 0; i < 80; ++i) {
      ipc_hdr h{};
      send(nullptr, (base + std::to_string(i)).c_str(), &h);
    }
    reported_port = port;
    handed_port = outport->port;
    return 0;
  }
};

size_t open_descriptors() {
#if defined(__linux__)
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) n += (void(entry), 1);
  return n;
#else
  return 0;
#endif
}

// The commands of the messages a peer process has logged.
std::vector<uint32_t> logged_commands(const std::filesystem::path& log) {
  std::vector<uint32_t> commands;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("msg ", 0) == 0) commands.push_back(uint32_t(std::stoul(line.substr(4))));
  return commands;
}

int list_length(const Cipc& e) {
  int n = 0;
  for (Cipc_outport* o = e.outports; o; o = o->next) ++n;
  return n;
}

}  // namespace

// Many askers, each under a name of its own and gone after its answer: the server's table and its descriptors
// end where they were after the first few, and every delete (a second one included) is a plain success.
TEST(OutportLifetime, RecordsDeletedFromTheDisconnectReportOfManyAskers) {
  AnswersThroughItsOwnRecords server;
  std::string port = port_name("ma");
  ASSERT_EQ(server.Create(port.c_str(), 2, 0, 4096, MODE_SYMSERVER), 0u);
  constexpr int kAskers = 40;
  size_t warm = 0;
  for (int i = 0; i < kAskers; ++i) {
    {
      Recorder asker;
      std::string asker_port = port_name("mq" + std::to_string(i));
      ASSERT_EQ(asker.Create(asker_port.c_str(), 1, 0, 1024, MODE_BIDISERVER), 0u);
      ipc_hdr h{};
      h.command = uint32_t(100 + i);
      h.mode = WANTS_ANSWER;
      ASSERT_EQ(asker.send(nullptr, port.c_str(), &h), 0u);
      ASSERT_TRUE(poll_until(server, [&] { return server.answered == i + 1; })) << i;
      ASSERT_TRUE(poll_until(asker, [&] { return asker.messages.size() == 1; })) << i;
      EXPECT_EQ(asker.messages[0].command, uint32_t(100 + i));
    }
    ASSERT_TRUE(poll_until(server, [&] { return server.reports == i + 1; })) << i;
    EXPECT_EQ(list_length(server), 0) << i;
    if (i == 8) warm = open_descriptors();
  }
  EXPECT_EQ(open_descriptors(), warm);
  EXPECT_EQ(server.deletes, std::vector<uint32_t>(2 * kAskers, 0u));
}

TEST(OutportLifetime, HostsRecordDeletedByAnotherThreadWhileItsSendEnds) {
  ASSERT_NE(Cipc::multithread(1), nullptr);
  Recorder server;
  std::string port = port_name("dm");
  ASSERT_EQ(server.Create(port.c_str(), 2, 0, 4096, MODE_SYMSERVER), 0u);
  {
    DeletedMidSend sender;
    sender.port = port;
    Cipc_outport* o = nullptr;
    ASSERT_EQ(sender.set_outport(nullptr, port.c_str(), &o), 0u);
    ipc_hdr h{};
    h.command = 41;
    EXPECT_EQ(sender.sendport(o, &h), 0u);
    EXPECT_EQ(sender.deleted, 0u);
    EXPECT_EQ(sender.reported, "\\\\.\\Pipe\\" + port);
    EXPECT_EQ(sender.outports, nullptr);
    EXPECT_EQ(sender.find_outport(nullptr, port.c_str()), nullptr);
    ASSERT_TRUE(poll_until(server, [&] { return server.messages.size() == 1; }));
    EXPECT_EQ(server.messages[0].command, 41u);
  }
  Cipc::multithread(0);
}

// The outport handed to report_disconnect stays valid for the whole call, even when the call makes so many
// records that the closed ones of the library's own are swept.
TEST(OutportLifetime, OutportHandedToTheDisconnectReportOutlivesASweepInIt) {
  NotifiesOnDisconnect server;
  std::string port = port_name("hs");
  server.base = port_name("hg").substr(0, 24) + ".";
  ASSERT_EQ(server.Create(port.c_str(), 2, 0, 4096, MODE_SYMSERVER), 0u);
  std::string asker_port = port_name("ha");
  {
    Recorder asker;
    ASSERT_EQ(asker.Create(asker_port.c_str(), 1, 0, 1024, MODE_BIDISERVER), 0u);
    ipc_hdr h{};
    h.mode = WANTS_ANSWER;
    ASSERT_EQ(asker.send(nullptr, port.c_str(), &h), 0u);
    ASSERT_TRUE(poll_until(asker, [&] {
      server.poll(10);
      return asker.messages.size() == 1;
    }));
  }
  ASSERT_TRUE(poll_until(server, [&] { return !server.reported_port.empty(); }));
  EXPECT_EQ(server.handed_port, asker_port);
  EXPECT_EQ(server.reported_port, asker_port);
}

// A sender that sends once to each of many servers, each gone after its message: nothing ever writes to those
// connections again, yet the table and the descriptors hold only the last few of them. (Windows cannot ask a
// write-only pipe handle whether its server has gone: there they stay open, as before.)
TEST(OutportLifetime, ConnectionsToPeersThatEndedAreGivenUp) {
  Cipc sender("", 0, 0, 0, MODE_SENDONLY);
  constexpr int kPeers = 100;
  size_t before = open_descriptors();
  std::string last;
  for (int i = 0; i < kPeers; ++i) {
    Recorder peer;
    last = port_name("pe" + std::to_string(i));
    ASSERT_EQ(peer.Create(last.c_str(), 1, 0, 1024, MODE_SYMSERVER), 0u);
    ipc_hdr h{};
    ASSERT_EQ(sender.send(nullptr, last.c_str(), &h), 0u);
    ASSERT_TRUE(poll_until(peer, [&] { return peer.messages.size() == 1; })) << i;
  }
#if !defined(_WIN32)
  EXPECT_LT(list_length(sender), 70);
  EXPECT_LT(open_descriptors(), before + 70);
#else
  (void)before;
#endif
  // A name whose server comes back is reached again.
  Recorder again;
  ASSERT_EQ(again.Create(last.c_str(), 1, 0, 1024, MODE_SYMSERVER), 0u);
  ipc_hdr h{};
  h.command = 77;
  EXPECT_EQ(sender.send(nullptr, last.c_str(), &h), 0u);
  ASSERT_TRUE(poll_until(again, [&] { return again.messages.size() == 1; }));
  EXPECT_EQ(again.messages[0].command, 77u);
}

// A second copy of a server is started while the first serves, and the first is killed while messages flow to
// it through one outport: each send after the kill either fails with a status or reaches the second copy.
TEST(OutportLifetime, ServerReplacedByASecondCopyWhileMessagesFlow) {
  std::string port = port_name("sc");
  cipc_test::TempDir dir("sc");
  std::filesystem::path first_log = dir.path() / "first.log", second_log = dir.path() / "second.log";
  cipc_test::ChildProcess first, second;
  ASSERT_TRUE(first.start(cipc_test::helper_path("transport_peer"),
                          {"server", port, std::to_string(MODE_SYMSERVER), "2", first_log.string()}));
  std::string path = "\\\\.\\Pipe\\" + port;
  for (int i = 0; i < 500 && !platform::wait_named_pipe(path.c_str(), 10); ++i) platform::sleep_ms(10);
  Cipc sender("", 0, 0, 0, MODE_SENDONLY);
  Cipc_outport* o = nullptr;
  ASSERT_EQ(sender.set_outport(nullptr, port.c_str(), &o), 0u);
  ipc_hdr h{};
  h.command = 1;
  ASSERT_EQ(sender.sendport(o, &h), 0u);
  ASSERT_TRUE(second.start(cipc_test::helper_path("transport_peer"),
                           {"server", port, std::to_string(MODE_SYMSERVER), "2", second_log.string()}));
  for (int i = 0; i < 100 && logged_commands(first_log).empty(); ++i) platform::sleep_ms(20);
  ASSERT_EQ(logged_commands(first_log), std::vector<uint32_t>{1});
  first.kill();
  std::vector<uint32_t> delivered;
  for (uint32_t command = 2; command < 400 && delivered.size() < 5; ++command) {
    h = ipc_hdr{};
    h.command = command;
    uint32_t rc = sender.sendport(o, &h);
    if (rc == 0) delivered.push_back(command);
    platform::sleep_ms(20);
  }
  ASSERT_EQ(delivered.size(), 5u) << "the second copy never came up";
  for (int i = 0; i < 500 && logged_commands(second_log).size() < delivered.size(); ++i) platform::sleep_ms(10);
  EXPECT_EQ(logged_commands(second_log), delivered);
  EXPECT_EQ(logged_commands(first_log), std::vector<uint32_t>{1});
}
