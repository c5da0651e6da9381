// Create run again on an endpoint: what the earlier Create set up is released first, and the endpoint comes up
// anew with the new arguments.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "transport/records.h"
#include "transport_fixture.h"

using namespace transport_test;

namespace {

std::string pipe_path(const std::string& port) { return "\\\\.\\Pipe\\" + port; }

// Whether any pipe instance of this name still takes clients.
bool name_served(const std::string& port) {
  platform::Handle h = platform::create_file(pipe_path(port).c_str(), platform::kGenericWrite, 0);
  if (!platform::is_valid(h)) return false;
  platform::close_handle(h);
  return true;
}

// A message from a separate endpoint reaches the server e under port.
void expect_reachable(Recorder& e, const std::string& port, uint32_t command) {
  Cipc sender;
  ASSERT_EQ(sender.Create("", 0, 0, 0, MODE_SENDONLY), 0u);
  ipc_hdr h{};
  h.command = command;
  ASSERT_EQ(sender.send(nullptr, port.c_str(), &h), 0u) << port;
  EXPECT_TRUE(poll_until(e, [&] { return !e.messages.empty() && e.messages.back().command == command; }));
}

struct Arguments {
  uint32_t instances, mode;
  bool same_name;  // the second Create: under the first one's name
};

bool serves(uint32_t mode) { return mode >= MODE_SYMSERVER; }

uint32_t up_state(uint32_t mode) {
  return mode == MODE_SENDONLY ? 1u : mode == MODE_CLIENTONLY ? 2u : 4u;
}

}  // namespace

TEST(EndpointCreateAgain, ReleasesTheEarlierCreateAndComesUpWithTheNewArguments) {
  struct Case {
    const char* what;
    Arguments first, second;
  } const cases[] = {
      {"same name, same arguments", {2, MODE_SYMSERVER}, {2, MODE_SYMSERVER, true}},
      {"same name, other mode", {2, MODE_SYMSERVER}, {2, MODE_BIDISERVER, true}},
      {"same name, more instances", {1, MODE_BIDISERVER}, {3, MODE_BIDISERVER, true}},
      {"other name", {2, MODE_BIDISERVER}, {2, MODE_BIDISERVER, false}},
      {"server to client-only", {2, MODE_SYMSERVER}, {2, MODE_CLIENTONLY, false}},
      {"client-only to server", {2, MODE_CLIENTONLY}, {1, MODE_SYMSERVER, true}},
      {"send-only to server", {0, MODE_SENDONLY}, {2, MODE_BIDISERVER, true}},
  };
  uint32_t command = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string first = port_name("again");
    const std::string second = c.second.same_name ? first : port_name("anew");
    Recorder e;
    ASSERT_EQ(e.Create(first.c_str(), c.first.instances, 1, 1024, c.first.mode), 0u);
    if (serves(c.first.mode)) expect_reachable(e, first, ++command);

    EXPECT_EQ(e.Create(second.c_str(), c.second.instances, 0, 1024, c.second.mode), 0u);
    EXPECT_EQ(e.result(), 0u);
    EXPECT_EQ(e.state, up_state(c.second.mode));
    EXPECT_EQ(e.instance_count, int32_t(c.second.instances));
    EXPECT_EQ(e.wait_count, int32_t(c.second.instances));
    EXPECT_EQ(e.max_user_events, 0);
    EXPECT_EQ(std::string(e.port_name), second);
    if (serves(c.second.mode)) expect_reachable(e, second, ++command);
    if (!c.second.same_name) {
      EXPECT_FALSE(name_served(first));
    }
  }
}

// A host that retries Create once a busy name comes free: the failed attempt's tables are not leaked (LSan), and
// the retry serves the name.
TEST(EndpointCreateAgain, AfterAFailedCreate) {
  const std::string port = port_name("retry");
  Recorder e;
  {
    Cipc holder(port.c_str(), 1, 0, 1024, MODE_SYMSERVER);
    ASSERT_EQ(holder.result(), 0u);
    // Another access mode and instance limit than the holder's: refused once the tables are made (at once, or
    // after the busy retries where the limit is checked first).
    EXPECT_NE(e.Create(port.c_str(), 2, 1, 1024, MODE_BIDISERVER), 0u);
    EXPECT_EQ(e.state, 0u);
  }
  EXPECT_EQ(e.Create(port.c_str(), 2, 0, 1024, MODE_SYMSERVER), 0u);
  EXPECT_EQ(e.instance_count, 2);
  expect_reachable(e, port, 7);
  // Refused before anything is made: what the earlier Create set up is released all the same.
  EXPECT_EQ(e.Create(port.c_str(), 60, 4, 1024, MODE_SYMSERVER), E_2ManyEvents);
  EXPECT_EQ(e.state, 0u);
  EXPECT_EQ(e.instance_count, 0);
  EXPECT_FALSE(name_served(port));
}

// The earlier Create's outport connections are closed: a client-only endpoint's poll slots go with its inports.
// The outports that set_outport handed to the host stay, closed, and reopen on their next send under the new
// mode; the records the library made for its own sends go.
TEST(EndpointCreateAgain, ClosesOutportsAndKeepsTheHostsOnesForTheNextSend) {
  const std::string held_port = port_name("held"), own_port = port_name("own");
  Recorder held_peer, own_peer;
  ASSERT_EQ(held_peer.Create(held_port.c_str(), 2, 0, 1024, MODE_BIDISERVER), 0u);
  ASSERT_EQ(own_peer.Create(own_port.c_str(), 2, 0, 1024, MODE_BIDISERVER), 0u);
  Recorder e;
  ASSERT_EQ(e.Create(port_name("cli").c_str(), 2, 0, 0, MODE_CLIENTONLY), 0u);
  Cipc_outport* held = nullptr;
  ASSERT_EQ(e.set_outport(nullptr, held_port.c_str(), &held), 0u);
  ipc_hdr h{};
  ASSERT_EQ(e.sendport(held, &h), 0u);
  ASSERT_EQ(e.send(nullptr, own_port.c_str(), &h), 0u);
  ASSERT_EQ(e.polled_outports, 2);
  ASSERT_TRUE(poll_until(held_peer, [&] { return held_peer.messages.size() == 1; }));
  ASSERT_TRUE(poll_until(own_peer, [&] { return own_peer.messages.size() == 1; }));

  const std::string me = port_name("me");
  ASSERT_EQ(e.Create(me.c_str(), 1, 0, 1024, MODE_SYMSERVER), 0u);
  EXPECT_EQ(e.polled_outports, 0);
  EXPECT_EQ(e.client_marker, 0u);
  ASSERT_EQ(e.outports, held);
  EXPECT_EQ(held->next, nullptr);
  EXPECT_EQ(held->is_open, 0);
  EXPECT_EQ(held->poll_slot, nullptr);
  EXPECT_EQ(e.find_outport(nullptr, own_port.c_str()), nullptr);
  EXPECT_TRUE(poll_until(held_peer, [&] { return held_peer.disconnects.size() == 1; }));
  EXPECT_TRUE(poll_until(own_peer, [&] { return own_peer.disconnects.size() == 1; }));

  ASSERT_EQ(e.sendport(held, &h), 0u);
  ASSERT_TRUE(poll_until(held_peer, [&] { return held_peer.messages.size() == 2; }));
  EXPECT_EQ(held_peer.messages.back().port, me);
  EXPECT_EQ(e.state, 4u);

  // Client-only again: the reopened outport is a poll slot once more.
  ASSERT_EQ(e.Create(port_name("cli2").c_str(), 1, 0, 0, MODE_CLIENTONLY), 0u);
  ASSERT_EQ(e.sendport(held, &h), 0u);
  EXPECT_EQ(e.state, 3u);
  EXPECT_EQ(e.polled_outports, 1);
  EXPECT_EQ(held->poll_slot, &e.inport_element[0]);
}

#if defined(__linux__)
static size_t open_descriptors() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Many rounds of Create on one endpoint, each serving a client and holding an outport, in a cycle of three
// name and mode pairs: once warm, each round ends with as many descriptors as the round of its kind before.
TEST(EndpointCreateAgain, DescriptorsStayFlatOverManyCreates) {
  const std::string peer_port = port_name("fdpeer");
  Recorder peer;
  ASSERT_EQ(peer.Create(peer_port.c_str(), 2, 0, 1024, MODE_BIDISERVER), 0u);
  const std::string names[] = {port_name("fda"), port_name("fdb")};
  const uint32_t modes[] = {MODE_SYMSERVER, MODE_BIDISERVER, MODE_BIDISERVER};
  Recorder e;
  std::vector<size_t> descriptors;
  for (int round = 0; round < 24; ++round) {
    const std::string& port = names[round % 2];
    ASSERT_EQ(e.Create(port.c_str(), 4, 1, 1024, modes[round % 3]), 0u) << round;
    // The peer lets go of the connection that the Create closed, so every round ends alike.
    ASSERT_TRUE(poll_until(peer, [&] { return peer.disconnects.size() == size_t(round); })) << round;
    Cipc_outport* o = nullptr;
    ASSERT_EQ(e.set_outport(nullptr, peer_port.c_str(), &o), 0u);
    ipc_hdr h{};
    ASSERT_EQ(e.sendport(o, &h), 0u);
    ASSERT_TRUE(poll_until(peer, [&] { return peer.messages.size() == size_t(round + 1); })) << round;
    expect_reachable(e, port, uint32_t(round + 1));
    descriptors.push_back(open_descriptors());
    if (round >= 6) {
      EXPECT_EQ(descriptors[round], descriptors[round - 3]) << round;
    }
  }
}
#endif

// A callback of the endpoint's own poll cannot bring it up anew: that poll goes on with the inports a new Create
// would free. The endpoint stays up as it was; once the poll has returned, Create works.
TEST(EndpointCreateAgain, RefusedFromACallbackOfItsOwnPoll) {
  TraceCapture trace;
  const std::string port = port_name("incb");
  Recorder e;
  ASSERT_EQ(e.Create(port.c_str(), 2, 0, 1024, MODE_BIDISERVER), 0u);
  uint32_t from_callback = 0;
  e.on_message = [&](ipc_hdr*) {
    from_callback = e.Create(port_name("incb2").c_str(), 1, 0, 1024, MODE_SYMSERVER);
    e.on_message = nullptr;
    return 0u;
  };
  expect_reachable(e, port, 1);
  EXPECT_EQ(from_callback, E_BadPhase);
  EXPECT_TRUE(trace.contains("Cipc::Create called from a callback of its own poll - refused"));
  EXPECT_EQ(e.result(), 0u);
  EXPECT_EQ(e.state, 4u);
  EXPECT_EQ(std::string(e.port_name), port);
  expect_reachable(e, port, 2);
  EXPECT_EQ(e.Create(port.c_str(), 1, 0, 1024, MODE_SYMSERVER), 0u);
  expect_reachable(e, port, 3);
}
