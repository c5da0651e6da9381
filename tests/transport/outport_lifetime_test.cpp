// Outports over the life of a host: records the host obtained with set_outport and deletes while sends use
// them or from its own callbacks, peers that go and come back, and names that reach this machine.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/platform.h"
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

}  // namespace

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
