// Busy clients are served in turn: a client whose data is always there does not keep the others waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "platform/platform.h"
#include "transport_fixture.h"

using namespace transport_test;

TEST(Fairness, BusyClientsAreServedInTurn) {
  constexpr int kClients = 4, kCounted = 120;
  std::string port = port_name("fa");
  Recorder server;
  ASSERT_EQ(server.Create(port.c_str(), kClients, 0, 4096, MODE_SYMSERVER), 0u);
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int c = 0; c < kClients; ++c) {
    WireMessage m;
    m.port = "P" + std::to_string(c);
    peers.push_back(std::make_unique<RawPeer>(port, concat(std::vector<WireMessage>(3000, m))));
  }
  platform::sleep_ms(1000);  // the clients connect and fill their pipes before the server reads anything
  ASSERT_TRUE(poll_until(server, [&] { return server.messages.size() == size_t(kClients * 3000); }, 60000));
  // Counted from the moment every client has been heard from: all of them have messages waiting then.
  size_t start = 0;
  for (std::map<std::string, int> seen; start < server.messages.size() && seen.size() < size_t(kClients); ++start)
    seen[server.messages[start].port] = 1;
  ASSERT_LE(start + kCounted, server.messages.size());
  std::map<std::string, int> per_client;
  for (size_t i = start; i < start + kCounted; ++i) ++per_client[server.messages[i].port];
  int least = kCounted, most = 0;
  for (int c = 0; c < kClients; ++c) {
    int n = per_client["P" + std::to_string(c)];
    least = std::min(least, n);
    most = std::max(most, n);
  }
  EXPECT_GE(least * 2, most) << "least " << least << ", most " << most;
  for (auto& p : peers) EXPECT_EQ(p->wait(), 0);
}
