// Who may use a pipe on Linux: the peer policy against processes of other local users (throw-away users made
// for the test; skipped where they cannot be had). Strangers are turned away with 5 and reported once each;
// names and markers they hold count as absent for clients and as taken (5) for servers; group and all open the
// way they say. Windows: the pipe security decides (pipe_security_win32_test.cpp).
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <vector>

#include "platform/posix/peer_access.h"
#include "platform/posix/pipe.h"
#include "platform_fixture.h"
#include "strangers.h"

using namespace platform_test;
using namespace platform;

namespace {

// Exit codes of platform_peer for the platform errors (0x80 | code).
constexpr int kExitNotFound = 0x80 | 2;
constexpr int kExitDenied = 0x80 | 5;

struct Report {
  ReportLevel level;
  std::string text;
};

std::mutex g_reports_mutex;
std::vector<Report> g_reports;

void capture(ReportLevel level, const char*, const char* text) {
  std::lock_guard<std::mutex> lock(g_reports_mutex);
  g_reports.push_back({level, text});
}

std::vector<Report> reports() {
  std::lock_guard<std::mutex> lock(g_reports_mutex);
  return g_reports;
}

// Waits until the name of path at role is bound (by a helper process); false after 10 s.
bool wait_bound(const std::string& path, posix::AddressRole role) {
  std::string key;
  if (posix::pipe_key(path.c_str(), false, &key) != 0) return false;
  for (int i = 0; i < 1000; ++i) {
    if (posix::marker_bound(posix::pipe_address(role, key))) return true;
    sleep_ms(10);
  }
  return false;
}

std::string user_text(const LocalUser& user) { return "of user " + std::to_string(user.uid); }

class PipePeerAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    set_env("CIPC_PIPE_ACCESS", nullptr);
    set_peer_policy(PeerPolicy::kFromEnvironment);
    previous_ = set_report_function(&capture);
    std::lock_guard<std::mutex> lock(g_reports_mutex);
    g_reports.clear();
  }
  void TearDown() override {
    set_report_function(previous_);
    set_peer_policy(PeerPolicy::kFromEnvironment);
  }

 private:
  ReportFunction previous_ = nullptr;
};

#define SKIP_WITHOUT(users) \
  if (!(users).unavailable().empty()) GTEST_SKIP() << (users).unavailable()

}  // namespace

TEST(PeerAllowed, SameUserAndRootAlwaysGroupBySharedGroupAllByAnyone) {
  const posix::Identity self{100, 1000, 1000, {1000, 27}};
  const struct {
    posix::Identity peer;
    bool user, group, all;
  } cases[] = {
      {{200, 1000, 5000, {}}, true, true, true},    // the same user, whatever its groups
      {{201, 0, 0, {}}, true, true, true},          // root
      {{202, 1001, 1001, {}}, false, false, true},  // another user, no shared group
      {{203, 1002, 27, {}}, false, true, true},     // its primary group is one of ours
      {{204, 1003, 1003, {9, 1000}}, false, true, true},  // one of its groups is our primary group
  };
  for (const auto& c : cases) {
    EXPECT_EQ(posix::peer_allowed(PeerPolicy::kUser, self, c.peer), c.user) << c.peer.pid;
    EXPECT_EQ(posix::peer_allowed(PeerPolicy::kGroup, self, c.peer), c.group) << c.peer.pid;
    EXPECT_EQ(posix::peer_allowed(PeerPolicy::kAll, self, c.peer), c.all) << c.peer.pid;
  }
}

TEST_F(PipePeerAccess, StrangersClientIsTurnedAwayWith5AndReportedOnceWhileOwnClientsAreServed) {
  Strangers users(1);
  SKIP_WITHOUT(users);
  const LocalUser& stranger = users[0];
  const std::string path = unique_pipe("stranger");
  Owned pipe = server(path);
  Op op;
  ASSERT_FALSE(connect_named_pipe(pipe.get(), &op.ov));
  ASSERT_EQ(get_last_error(), kErrorIoPending);

  // The stranger's client learns before writing that the server will not have it, also when it opens up itself.
  EXPECT_EQ(users.run(stranger, {}, "platform_peer", {"write-close", path, "intruder"}), kExitDenied);
  EXPECT_EQ(users.run(stranger, {}, "platform_peer", {"write-close", path, "intruder"}, {"CIPC_PIPE_ACCESS=all"}),
            kExitDenied);
  // One that skips the client's checks and writes straight into the socket, three times.
  cipc_test::ChildProcess raw;
  ASSERT_TRUE(users.start(raw, stranger, {}, "platform_peer", {"raw-connect", path, "intruder", "3"}));
  int code = -1;
  ASSERT_TRUE(raw.wait(30000, &code));
  EXPECT_EQ(code, 0);

  Owned own = client(path);
  ASSERT_TRUE(own.valid()) << get_last_error();
  ASSERT_TRUE(write_text(own.get(), "friend"));
  own.reset();
  ASSERT_TRUE(op.wait());
  uint32_t bytes = 0;
  ASSERT_TRUE(get_overlapped_result(pipe.get(), &op.ov, &bytes)) << get_last_error();
  std::string received;
  char buffer[64];
  for (uint32_t n = 0; read_file(pipe.get(), buffer, sizeof buffer, &n, nullptr);) received.append(buffer, n);
  EXPECT_EQ(received, "friend");

  // One warning per stranger process (three), not per attempt (five), each naming the process and its user.
  std::set<std::string> warnings;
  for (const Report& r : reports()) {
    EXPECT_EQ(r.level, ReportLevel::kWarning) << r.text;
    EXPECT_NE(r.text.find(user_text(stranger)), std::string::npos) << r.text;
    warnings.insert(r.text);
  }
  EXPECT_EQ(reports().size(), 3u);
  EXPECT_EQ(warnings.size(), 3u);
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [&](const std::string& t) { return t.find("process " + std::to_string(raw.id()) + " ") !=
                                                               std::string::npos; }),
            1);
}

TEST_F(PipePeerAccess, AStrangerLetInByAllIsNamedByItsProcessAndUser) {
  Strangers users(1);
  SKIP_WITHOUT(users);
  const LocalUser& stranger = users[0];
  set_peer_policy(PeerPolicy::kAll);
  const std::string path = unique_pipe("identity");
  Owned pipe = server(path);
  Op op;
  ASSERT_FALSE(connect_named_pipe(pipe.get(), &op.ov));
  ASSERT_EQ(get_last_error(), kErrorIoPending);

  cipc_test::ChildProcess guest;
  ASSERT_TRUE(users.start(guest, stranger, {}, "platform_peer", {"write-close", path, "guest"},
                          {"CIPC_PIPE_ACCESS=all"}));
  ASSERT_TRUE(op.wait());
  uint32_t bytes = 0;
  ASSERT_TRUE(get_overlapped_result(pipe.get(), &op.ov, &bytes)) << get_last_error();
  int code = -1;
  ASSERT_TRUE(guest.wait(30000, &code));
  EXPECT_EQ(code, 0);
  // The kernel's credentials of the connect outlive the process that made it.
  uint32_t process_id = 0, user_id = 0;
  pipe_peer_identity(pipe.get(), &process_id, &user_id);
  EXPECT_EQ(user_id, stranger.uid);
  EXPECT_EQ(process_id, uint32_t(guest.id()));
}

TEST_F(PipePeerAccess, SquattersNameFailsTheServerWith5AndClientsNeverReachIt) {
  Strangers users(1);
  SKIP_WITHOUT(users);
  const LocalUser& stranger = users[0];
  const std::string path = unique_pipe("squat");
  cipc_test::ChildProcess squatter;
  ASSERT_TRUE(users.start(squatter, stranger, {}, "platform_peer", {"serve", path, "60000"}));
  ASSERT_TRUE(wait_bound(path, posix::AddressRole::kExists));

  Owned real = server(path);
  EXPECT_FALSE(real.valid());
  EXPECT_EQ(get_last_error(), kErrorAccessDenied);
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].level, ReportLevel::kError);
  EXPECT_NE(reports()[0].text.find("process " + std::to_string(squatter.id()) + " " + user_text(stranger)),
            std::string::npos)
      << reports()[0].text;

  // Clients take the squatter for no server at all.
  EXPECT_FALSE(wait_named_pipe(path.c_str(), 100));
  EXPECT_EQ(get_last_error(), kErrorFileNotFound);
  Owned c = client(path, kGenericWrite);
  EXPECT_FALSE(c.valid());
  EXPECT_EQ(get_last_error(), kErrorFileNotFound);

  // Opened up to everyone, the other user's server is reachable and its name merely taken.
  set_peer_policy(PeerPolicy::kAll);
  EXPECT_TRUE(wait_named_pipe(path.c_str(), 100)) << get_last_error();
  Owned reached = client(path, kGenericWrite);
  EXPECT_TRUE(reached.valid()) << get_last_error();
  Owned second = server(path);
  EXPECT_FALSE(second.valid());
  EXPECT_EQ(get_last_error(), kErrorPipeBusy);
}

TEST_F(PipePeerAccess, SquattersMarkerFailsTheServerWith5NamingItsHolder) {
  Strangers users(1);
  SKIP_WITHOUT(users);
  const LocalUser& stranger = users[0];
  const struct {
    const char* marker;
    uint32_t access;
    PeerPolicy policy;
  } cases[] = {
      {"exists", kPipeAccessDuplex, PeerPolicy::kUser},
      {"inbound", kPipeAccessInbound, PeerPolicy::kUser},
      {"group", kPipeAccessDuplex, PeerPolicy::kGroup},  // the marker that opens the pipe to the group
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    const std::string path = unique_pipe("marker");
    cipc_test::ChildProcess squatter;
    ASSERT_TRUE(users.start(squatter, stranger, {}, "platform_peer", {"bind-marker", path, c.marker, "60000"}));
    const posix::AddressRole role = std::string(c.marker) == "exists"    ? posix::AddressRole::kExists
                                    : std::string(c.marker) == "inbound" ? posix::AddressRole::kInbound
                                                                         : posix::AddressRole::kGroupPeers;
    ASSERT_TRUE(wait_bound(path, role));
    {
      std::lock_guard<std::mutex> lock(g_reports_mutex);
      g_reports.clear();
    }
    set_peer_policy(c.policy);
    Owned real = server(path, 1, c.access);
    EXPECT_FALSE(real.valid());
    EXPECT_EQ(get_last_error(), kErrorAccessDenied);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].level, ReportLevel::kError);
    // Root finds the holder's pid among all processes; others see only its user.
    EXPECT_NE(reports()[0].text.find("process " + std::to_string(squatter.id()) + " " + user_text(stranger)),
              std::string::npos)
        << reports()[0].text;
  }
}

TEST_F(PipePeerAccess, StrangersInboundMarkerDoesNotTurnAwayReadingClients) {
  Strangers users(1);
  SKIP_WITHOUT(users);
  const std::string path = unique_pipe("inbound");
  Owned pipe = server(path);
  Op op;
  ASSERT_FALSE(connect_named_pipe(pipe.get(), &op.ov));
  cipc_test::ChildProcess squatter;
  ASSERT_TRUE(users.start(squatter, users[0], {}, "platform_peer", {"bind-marker", path, "inbound", "60000"}));
  ASSERT_TRUE(wait_bound(path, posix::AddressRole::kInbound));

  Owned c = client(path);  // read-write, as a client-only endpoint opens its outports
  ASSERT_TRUE(c.valid()) << get_last_error();
  ASSERT_TRUE(op.wait());
  ASSERT_TRUE(write_text(pipe.get(), "answer"));
  char buffer[16];
  uint32_t n = 0;
  ASSERT_TRUE(read_file(c.get(), buffer, sizeof buffer, &n, nullptr)) << get_last_error();
  EXPECT_EQ(std::string(buffer, n), "answer");
}

TEST_F(PipePeerAccess, GroupAndAllOpenTheWayTheySay) {
  Strangers users(3);
  SKIP_WITHOUT(users);
  const LocalUser& owner = users[0];
  const LocalUser& member = users[1];  // also in the owner's group
  const LocalUser& outsider = users[2];
  const struct {
    const char* server_access;
    const LocalUser* client;
    const char* client_access;
    int client_exit;
  } cases[] = {
      {"user", &member, "all", kExitDenied},
      {"group", &member, "group", 0},
      {"group", &outsider, "all", kExitDenied},
      {"group", &outsider, "group", kExitNotFound},  // the client does not trust the server either
      {"all", &outsider, "all", 0},
      {"all", &outsider, "user", kExitNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server_access) + " server, client " + c.client->name + " " + c.client_access);
    const std::string path = unique_pipe("open");
    const bool delivered = c.client_exit == 0;
    cipc_test::ChildProcess server_process;
    ASSERT_TRUE(users.start(server_process, owner, {}, "platform_peer",
                            {"receive", path, delivered ? "guest" : "own", "20000"},
                            {std::string("CIPC_PIPE_ACCESS=") + c.server_access}));
    const std::string access(c.server_access);
    ASSERT_TRUE(wait_bound(path, access == "group" ? posix::AddressRole::kGroupPeers
                                 : access == "all" ? posix::AddressRole::kAllPeers
                                                   : posix::AddressRole::kExists));
    const std::vector<uint32_t> groups = c.client == &member ? std::vector<uint32_t>{owner.gid} : std::vector<uint32_t>{};
    EXPECT_EQ(users.run(*c.client, groups, "platform_peer", {"write-close", path, "guest"},
                        {std::string("CIPC_PIPE_ACCESS=") + c.client_access}),
              c.client_exit);
    // A refused client's message never arrives: the server's first message is its own user's.
    if (!delivered) {
      EXPECT_EQ(users.run(owner, {}, "platform_peer", {"write-close", path, "own"}), 0);
    }
    int code = -1;
    EXPECT_TRUE(server_process.wait(30000, &code));
    EXPECT_EQ(code, 0);
  }
}
