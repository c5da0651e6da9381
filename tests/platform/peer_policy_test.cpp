// The peer policy in force: the host's choice wins, else CIPC_PIPE_ACCESS, else the same user. Both backends
// accept it (on Windows the pipe security decides what it means: nothing changes).
#include <gtest/gtest.h>

#include "platform_fixture.h"

using namespace platform;

namespace {

class PeerPolicySetting : public ::testing::Test {
 protected:
  void TearDown() override {
    set_env("CIPC_PIPE_ACCESS", nullptr);
    set_peer_policy(PeerPolicy::kFromEnvironment);
  }
};

}  // namespace

TEST_F(PeerPolicySetting, TheEnvironmentDecidesWhereTheHostChoseNothing) {
  const struct {
    const char* value;  // null: unset
    PeerPolicy policy;
    bool unknown;
  } cases[] = {
      {nullptr, PeerPolicy::kUser, false}, {"", PeerPolicy::kUser, false},
      {"user", PeerPolicy::kUser, false},  {"group", PeerPolicy::kGroup, false},
      {"ALL", PeerPolicy::kAll, false},    {"everyone", PeerPolicy::kUser, true},  // unknown: the safe default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ASSERT_TRUE(set_env("CIPC_PIPE_ACCESS", c.value));
    EXPECT_EQ(peer_policy(), c.policy);
    std::string text;
    EXPECT_EQ(peer_policy_setting_unknown(&text), c.unknown) << text;
  }
}

TEST_F(PeerPolicySetting, TheHostsChoiceWinsUntilHandedBack) {
  ASSERT_TRUE(set_env("CIPC_PIPE_ACCESS", "all"));
  EXPECT_EQ(set_peer_policy(PeerPolicy::kGroup), PeerPolicy::kAll);  // the one in force before
  EXPECT_EQ(peer_policy(), PeerPolicy::kGroup);
  EXPECT_EQ(set_peer_policy(PeerPolicy::kUser), PeerPolicy::kGroup);
  EXPECT_EQ(peer_policy(), PeerPolicy::kUser);
  EXPECT_EQ(set_peer_policy(static_cast<PeerPolicy>(7)), PeerPolicy::kUser);  // not a policy: nothing changes
  EXPECT_EQ(peer_policy(), PeerPolicy::kUser);
  EXPECT_EQ(set_peer_policy(PeerPolicy::kFromEnvironment), PeerPolicy::kUser);
  EXPECT_EQ(peer_policy(), PeerPolicy::kAll);
}
