// Who is on the other end: the peer process (and, on Linux, user) of the connection a message came on.
#include <gtest/gtest.h>

#ifndef _WIN32
#  include <unistd.h>
#endif

#include "child_process.h"
#include "platform/platform.h"
#include "transport_fixture.h"

using namespace transport_test;

namespace {

ipc_hdr* receive(Cipc& at, int ms = 10000) {
  ipc_hdr* place = nullptr;
  for (int i = 0; i < ms / 50 && !place; ++i)
    if (at.poll(50, &place) != E_TimedOut && !place) break;
  return place;
}

uint32_t own_user_id() {
#ifdef _WIN32
  return 0;  // Windows has no numeric user id
#else
  return uint32_t(getuid());
#endif
}

// A server in this process sees this process as its client.
TEST(PeerIdentity, ServerSeesLocalClientProcess) {
  const std::string port = port_name("pid");
  Recorder server, client;
  ASSERT_EQ(server.Create(port.c_str(), 2, 0, 4096, MODE_BIDISERVER), 0u);
  ASSERT_EQ(client.Create(port_name("pic").c_str(), 1, 0, 4096, MODE_CLIENTONLY), 0u);
  ipc_hdr q{};
  q.command = 3;
  ASSERT_EQ(client.send(nullptr, port.c_str(), &q), 0u);
  ipc_hdr* got = receive(server);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(server.client_process_id(got), platform::current_process_id());
  EXPECT_EQ(server.client_user_id(got), own_user_id());
  ipc_hdr other{};
  EXPECT_EQ(server.client_process_id(&other), 0u) << "a header of no inport";
  EXPECT_EQ(server.client_process_id(nullptr), 0u);
}

// A client-only endpoint's answer came from the server process, another process than this one.
TEST(PeerIdentity, ClientSeesServerProcess) {
  const std::string port = port_name("pis");
  cipc_test::TempDir dir("pis");  // the peer's log of what it received
  cipc_test::ChildProcess peer;
  ASSERT_TRUE(peer.start(cipc_test::helper_path("transport_peer"),
                         {"server", port, std::to_string(MODE_BIDISERVER), "2", (dir.path() / "peer.log").string()}));
  for (int i = 0; i < 500 && !platform::wait_named_pipe(("\\\\.\\Pipe\\" + port).c_str(), 10); ++i)
    platform::sleep_ms(10);
  Recorder client;
  ASSERT_EQ(client.Create(port_name("pic").c_str(), 1, 0, 4096, MODE_CLIENTONLY), 0u);
  ipc_hdr q{};
  q.command = 4;
  q.mode = WANTS_ANSWER;
  ASSERT_EQ(client.send(nullptr, port.c_str(), &q), 0u);
  ipc_hdr* answer = receive(client);
  ASSERT_NE(answer, nullptr);
  const uint32_t pid = client.client_process_id(answer);
  EXPECT_NE(pid, 0u);
  EXPECT_NE(pid, platform::current_process_id());
  EXPECT_EQ(client.client_user_id(answer), own_user_id());
  peer.kill();
}

}  // namespace
