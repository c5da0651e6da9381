// The process-wide settings of the transport and the small exported operations that read or set them.
#include "transport/transport_state.h"

#include <cctype>
#include <cstring>

#include "cipc/trace.h"
#include "platform/platform.h"

namespace cipc_transport {

// Holds the one TransportState that every setting here lives in, built on the first call of
// transport(). The Cipc operations change it directly, and setters hand back the value they
// replaced where they report one. The trace name starts as a placeholder that check_debug_prefix
// replaces with a name cut from the command line, unless set_debug_prefix came first. The
// remaining functions are text helpers and the release of the raw_send endpoint.
TransportState& transport() {
  static TransportState state;
  return state;
}

// A null text gives an empty field, and size 0 leaves the field untouched. Size 25 keeps at most
// 24 characters.
void copy_text(char* field, const char* text, size_t size) {
  if (size == 0) return;
  size_t n = 0;
  if (text)
    while (n + 1 < size && text[n]) ++n;
  std::memcpy(field, text ? text : "", n);
  field[n] = '\0';
}

// Null equals only null. The loop stops at the shorter end, so the last comparison decides: "ab"
// and "abc" leave '\0' against 'c' and differ.
bool equal_nocase(const char* a, const char* b) {
  if (!a || !b) return a == b;
  for (; *a && *b; ++a, ++b)
    if (*a != *b && fold_ascii(*a) != fold_ascii(*b)) return false;
  return *a == *b;
}

const char* phase_name(int32_t phase) {
  static const char* const names[] = {"NEEDCONNECT", "CONNECTING", "NEEDREAD", "READING", "READCOMPLETE"};
  return phase >= 0 && phase <= 4 ? names[phase] : "Unknown-phase";
}

const char* endpoint_mode_name(uint32_t mode) {
  static const char* const names[] = {"MODE_SENDONLY", "MODE_CLIENTONLY", "MODE_SYMSERVER", "MODE_BIDISERVER"};
  return mode <= 3 ? names[mode] : "UNKNOWN";
}

void release_raw_send_endpoint() {
  TransportState& t = transport();
  if (!t.raw_send_endpoint) return;
  if (t.raw_sends_running > 0) {
    t.raw_send_destroy_pending = true;
    return;
  }
  // The shared pointer is cleared before the delete, so a nested call during destruction finds no
  // endpoint and returns.
  Cipc* temporary = t.raw_send_endpoint;
  t.raw_send_endpoint = nullptr;
  delete temporary;
}

const char* debug_prefix() { return transport().debug_prefix; }

static bool ends_in_exe(const std::string& line) {
  if (line.size() < 4) return false;
  std::string tail = line.substr(line.size() - 4);
  return equal_nocase(tail.c_str(), ".exe");
}

// End of the program name: before a trailing ".exe", else at the first space outside quotes
// (moved back onto the closing quote when the name was quoted).
static size_t program_name_end(const std::string& line) {
  // A line ending in ".exe" is taken whole, so spaces in an unquoted path do not cut it.
  if (ends_in_exe(line)) return line.size() - 4;
  int quotes = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') ++quotes;
    // An odd quote count means the space is inside quotes. For "C:\My App\srv.exe" -x with its
    // quotes, the first space is skipped and the second steps back to the closing quote, giving
    // srv.exe.
    if (line[i] == ' ' && quotes % 2 == 0) return quotes > 0 ? i - 1 : i;
  }
  return line.size();
}

std::string prefix_for_command_line(const char* command_line) {
  if (!command_line || !*command_line) return "";
  std::string line(command_line);
  size_t end = program_name_end(line);
  size_t begin = line[0] == '"' ? 1 : 0;
  // Only separators before the end count, so slashes in arguments cannot move the start.
  for (size_t i = 0; i < end; ++i)
    if (line[i] == '/' || line[i] == '\\') begin = i + 1;
  std::string name = begin < end ? line.substr(begin, end - begin) : std::string();
  // At most 4 + 12 + 1 = 17 characters, which fits both prefix fields.
  return "ipc-" + name.substr(0, 12) + ":";
}

uint32_t check_debug_prefix() {
  TransportState& t = transport();
  if (std::strcmp(t.debug_prefix, "---:") != 0) return 0;
  std::string prefix = prefix_for_command_line(platform::command_line().c_str());
  if (!prefix.empty()) copy_text(t.debug_prefix, prefix.c_str(), sizeof t.debug_prefix);
  return 0;
}

}  // namespace cipc_transport

using namespace cipc_transport;

// Repeating the current setting changes nothing. Switch off only while no guard holds the lock,
// since a guard keeps the pointer and calls leave() on it later.
CipcLock* Cipc::multithread(int on) {
  TransportState& t = transport();
  if (on && !t.lock) {
    t.lock = new CipcLock();
  } else if (!on && t.lock) {
    CipcLock* lock = t.lock;
    t.lock = nullptr;
    delete lock;
  }
  return t.lock;
}

uint32_t Cipc::set_debug_level(uint32_t level) {
  static const uint32_t masks[] = {0x0807, 0x0807, 0x280F, 0x281F, 0x283F};
  TransportState& t = transport();
  uint32_t before = uint32_t(t.debug_level);
  // Other levels change nothing, so level 0 merely queries. Level 3 selects masks[2], 0x280F.
  if (level >= 1 && level <= 5) {
    t.debug_level = int32_t(level);
    DBG::DBG_Client2::instance().setMask(masks[level - 1]);
  }
  return before;
}

const char* Cipc::set_debug_prefix(const char* prefix) {
  TransportState& t = transport();
  // The old name is saved before it is overwritten. The returned text sits in a shared buffer that
  // the next call replaces.
  copy_text(t.previous_debug_prefix, t.debug_prefix, 25);
  copy_text(t.debug_prefix, prefix ? prefix : "", 25);
  return t.previous_debug_prefix;
}

uint32_t Cipc::version() { return 6; }

uint32_t Cipc::set_pipe_access(uint32_t access) {
  // The public constants are the platform's policy values.
  static_assert(CIPC_PIPE_ACCESS_DEFAULT == uint32_t(platform::PeerPolicy::kFromEnvironment) &&
                CIPC_PIPE_ACCESS_USER == uint32_t(platform::PeerPolicy::kUser) &&
                CIPC_PIPE_ACCESS_GROUP == uint32_t(platform::PeerPolicy::kGroup) &&
                CIPC_PIPE_ACCESS_ALL == uint32_t(platform::PeerPolicy::kAll));
  return uint32_t(platform::set_peer_policy(platform::PeerPolicy(access)));
}

void Cipc::set_plain_answer_callbacks() { transport().plain_answer_callbacks = true; }

uint32_t Cipc::max_message_size() { return transport().max_message_size.load(); }
// The exchange swaps and reads in one atomic step, so concurrent setters each get the value they
// replaced.
uint32_t Cipc::max_message_size(uint32_t bytes) { return transport().max_message_size.exchange(bytes); }
uint32_t Cipc::send_timeout() { return transport().send_timeout_ms.load(); }
uint32_t Cipc::send_timeout(uint32_t ms) { return transport().send_timeout_ms.exchange(ms); }
uint32_t Cipc::idle_timeout() { return transport().idle_timeout_ms.load(); }
uint32_t Cipc::idle_timeout(uint32_t ms) { return transport().idle_timeout_ms.exchange(ms); }

const char* Cipc::mode_name(uint32_t mode) {
  // The index is a bit set: 1 wants an answer, 2 is an answer, 4 is a loose link. Mode 5 is 4 + 1;
  // 3 and 7 both hold the illegal pair.
  static const char* const names[] = {"NONE",
                                      "WANTS_ANSWER",
                                      "IS_ANSWER",
                                      "ILLEGAL: IS+WANTS_ANSWER",
                                      "LOOSE_LINK",
                                      "WANTS_ANSWER + LOOSE_LINK",
                                      "IS_ANSWER + LOOSE_LINK",
                                      "ILLEGAL: IS+WANTS_ANSWER"};
  return mode <= 7 ? names[mode] : "UNKNOWN";
}

const char* command_name(uint32_t) { return "command_name_Q7700?"; }
