// The peer policy in force: the host's choice (set_peer_policy), else the CIPC_PIPE_ACCESS setting, else the
// same user only. The setting is read at every use, so a host that changes the variable is followed; the host's
// choice, once made, wins until it is handed back with kFromEnvironment.
#include <atomic>
#include <cctype>

#include "platform/platform.h"

namespace platform {
namespace {

constexpr const char* kSettingName = "CIPC_PIPE_ACCESS";

std::atomic<uint32_t> g_host_choice{static_cast<uint32_t>(PeerPolicy::kFromEnvironment)};

bool is_known(uint32_t value) { return value <= static_cast<uint32_t>(PeerPolicy::kAll); }

// The setting's value as a policy; kFromEnvironment when it is unset, empty or not a policy's name.
PeerPolicy setting_policy(std::string* text) {
  std::string value;
  if (!get_env(kSettingName, &value)) value.clear();
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text) *text = value;
  if (value == "user") return PeerPolicy::kUser;
  if (value == "group") return PeerPolicy::kGroup;
  if (value == "all") return PeerPolicy::kAll;
  return PeerPolicy::kFromEnvironment;
}

PeerPolicy in_force(uint32_t host_choice) {
  if (host_choice != static_cast<uint32_t>(PeerPolicy::kFromEnvironment)) return static_cast<PeerPolicy>(host_choice);
  const PeerPolicy setting = setting_policy(nullptr);
  return setting == PeerPolicy::kFromEnvironment ? PeerPolicy::kUser : setting;
}

}  // namespace

PeerPolicy set_peer_policy(PeerPolicy policy) {
  const uint32_t value = static_cast<uint32_t>(policy);
  if (!is_known(value)) return peer_policy();
  return in_force(g_host_choice.exchange(value));
}

PeerPolicy peer_policy() { return in_force(g_host_choice.load()); }

bool peer_policy_setting_unknown(std::string* value) {
  std::string text;
  const bool unknown = setting_policy(&text) == PeerPolicy::kFromEnvironment && !text.empty();
  if (value) *value = text;
  return unknown;
}

}  // namespace platform
