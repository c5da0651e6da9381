// Bringing endpoints up in the four modes, their limits, and busy pipe names.
#include <gtest/gtest.h>

#include <thread>

#include "transport/records.h"
#include "transport_fixture.h"

using namespace transport_test;

struct CreateCase {
  uint32_t instances, user_events, mode;
  uint32_t expect;
  uint32_t state;
};

TEST(EndpointCreate, LimitsAndModes) {
  const CreateCase cases[] = {
      {60, 3, MODE_SYMSERVER, 0, 4},
      {60, 4, MODE_SYMSERVER, E_2ManyEvents, 0},
      {0, 64, MODE_SENDONLY, E_2ManyEvents, 0},
      {1, 0, MODE_SENDONLY, E_OutOfRange, 0},
      {0, 0, MODE_SENDONLY, 0, 1},
      {0, 0, MODE_CLIENTONLY, E_OutOfRange, 0},
      {2, 1, MODE_CLIENTONLY, 0, 2},
      {1, 0, 4, E_OutOfRange, 0},
      {1, 0, 0x10004, E_OutOfRange, 0},
      {2, 0, 0x10002, 0, 4},
      {3, 1, MODE_BIDISERVER, 0, 4},
      // Counts whose 32-bit sum wraps below the limit must not reach the allocation of the tables.
      {1, 0xFFFFFFFFu, MODE_CLIENTONLY, E_2ManyEvents, 0},
      {2, 0xFFFFFFC2u, MODE_SYMSERVER, E_2ManyEvents, 0},
      {0xFFFF, 1, MODE_SYMSERVER, E_OutOfRange, 0},  // a negative instance count
  };
  for (const auto& c : cases) {
    Cipc e;
    std::string port = port_name("lim");
    EXPECT_EQ(e.Create(port.c_str(), c.instances, c.user_events, 1024, c.mode), c.expect)
        << c.instances << "+" << c.user_events << " mode " << c.mode;
    EXPECT_EQ(e.result(), c.expect);
    EXPECT_EQ(e.state, c.state);
    if (c.expect == 0 && c.mode != MODE_SENDONLY) {
      EXPECT_EQ(e.instance_count, int32_t(c.instances));
      EXPECT_EQ(e.wait_count, int32_t(c.instances));
    }
  }
}

TEST(EndpointCreate, ModeAndBufferSizes) {
  std::string port = port_name("buf");
  Cipc e(port.c_str(), 2, 0, 0, 0x10003);
  EXPECT_EQ(e.result(), 0u);
  EXPECT_EQ(e.mode, MODE_BIDISERVER);
  EXPECT_EQ(e.inputbuffer_size(), 0u);
  EXPECT_EQ(e.outputbuffer_size(), 0u);
  Cipc sym(port_name("sym").c_str(), 1, 0, 2048, MODE_SYMSERVER);
  EXPECT_EQ(sym.inputbuffer_size(), 2048u);
  EXPECT_EQ(sym.outputbuffer_size(), 0u);
  Cipc bidi(port_name("bid").c_str(), 1, 0, 2048, MODE_BIDISERVER);
  EXPECT_EQ(bidi.outputbuffer_size(), 2048u);
}

TEST(EndpointCreate, LongPortNameIsCutTo31) {
  std::string port = port_name("long") + std::string(40, 'x');
  port.resize(40);
  Cipc e(port.c_str(), 1, 0, 1024, MODE_SYMSERVER);
  ASSERT_EQ(e.result(), 0u);
  EXPECT_EQ(std::string(e.port_name), port.substr(0, 31));
}

TEST(EndpointCreate, ClientOnlySlotsHaveNoPipeAndCannotPoll) {
  Cipc e(port_name("co").c_str(), 2, 0, 0, MODE_CLIENTONLY);
  ASSERT_EQ(e.result(), 0u);
  EXPECT_EQ(e.client_marker, 0x2A2D2D2Au);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(e.inport_element[i].phase, NEEDCONNECT);
    EXPECT_FALSE(platform::is_valid(e.inport_element[i].pipe));
  }
  EXPECT_EQ(e.poll(0), E_NotUpYet);
  Cipc send_only;
  EXPECT_EQ(send_only.Create("", 0, 0, 0, MODE_SENDONLY), 0u);
  EXPECT_EQ(send_only.poll(0), E_NotUpYet);
}

TEST(EndpointCreate, DestroyWithoutCreate) {
  TraceCapture trace;
  { Cipc e; }
  EXPECT_TRUE(trace.contains("ipc_delete: DONE"));
}

// Another process holds the one instance of port for ms; returns once its pipe answers.
static void start_holder(cipc_test::ChildProcess* holder, const std::string& port, int ms) {
  ASSERT_TRUE(holder->start(cipc_test::helper_path("transport_peer"), {"hold", port, "1", std::to_string(ms)}));
  for (int i = 0; i < 300 && !platform::wait_named_pipe(("\\\\.\\Pipe\\" + port).c_str(), 10); ++i)
    platform::sleep_ms(10);
}

TEST(EndpointCreate, InstancesAllHeldElsewhereAreRetriedThenBusy) {
  std::string port = port_name("busy");
  cipc_test::ChildProcess holder;
  start_holder(&holder, port, 30000);
  TraceCapture trace;
  Cipc e(port.c_str(), 1, 0, 1024, MODE_SYMSERVER);
  EXPECT_EQ(e.result(), 231u);
  EXPECT_TRUE(trace.contains("open_inport: at instance[0]: ERROR_PIPE_BUSY"));
  holder.kill();
}

TEST(EndpointCreate, BusyNameIsRetriedUntilFree) {
  std::string port = port_name("free");
  cipc_test::ChildProcess holder;
  start_holder(&holder, port, 1500);
  TraceCapture trace;
  Cipc e(port.c_str(), 1, 0, 1024, MODE_SYMSERVER);
  EXPECT_EQ(e.result(), 0u);
  EXPECT_TRUE(trace.contains("retries because ERROR_PIPE_BUSY"));
  int code = -1;
  EXPECT_TRUE(holder.wait(10000, &code));
}

// Another thread retries the name of an endpoint of this process while that endpoint is deleted: the retries
// must leave the transport lock to the deletion, or the name never comes free for them.
TEST(EndpointCreate, NameRetriedByOneThreadWhileAnotherDeletesItsHolder) {
  ASSERT_NE(Cipc::multithread(1), nullptr);
  std::string port = port_name("handover");
  auto* holder = new Cipc(port.c_str(), 1, 0, 1024, MODE_SYMSERVER);
  ASSERT_EQ(holder->result(), 0u);
  uint32_t taken = ~0u;
  std::thread successor([&] {
    Cipc e(port.c_str(), 1, 0, 1024, MODE_SYMSERVER);
    taken = e.result();
  });
  platform::sleep_ms(300);  // the successor finds the name busy and retries
  delete holder;
  successor.join();
  EXPECT_EQ(taken, 0u);
  Cipc::multithread(0);
}
