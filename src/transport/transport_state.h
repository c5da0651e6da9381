// Process-wide state of the transport: the transport lock, the debug prefix and level, the callback-protection
// counter, how answer callbacks are called and the temporary endpoint of raw_send.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "cipc/cipc.h"

namespace cipc_transport {

struct TransportState {
  CipcLock* lock = nullptr;  // the transport lock while switched on
  char debug_prefix[32] = "---:";
  char previous_debug_prefix[25] = "";
  int32_t debug_level = 3;
  std::atomic<int32_t> cbp_use_count{1};  // a check only; atomic, as every polling thread counts on it
  std::atomic<bool> plain_answer_callbacks{false};  // set by every send of the procedural interface, from any thread
  Cipc* raw_send_endpoint = nullptr;
  // While raw_sends run, closes only mark their temporary endpoint; the last one destroys it when it is done.
  int32_t raw_sends_running = 0;
  bool raw_send_destroy_pending = false;
  std::atomic<uint32_t> send_timeout_ms{30000};   // a write that makes no progress for this long gives up
  std::atomic<uint32_t> max_message_size{0};      // largest message received; 0: only the 2^31 refusal
  std::atomic<uint32_t> idle_timeout_ms{0};       // a connection silent this long is dropped; 0: never
  // Set by the procedural interface: whether the endpoint is deleted and waits for its running calls to end.
  // Its poll then hands nothing more to the host and ends as soon as the host function that deleted it returns.
  std::atomic<bool (*)(const Cipc&)> deletion_pending{nullptr};
};

// Destroys the temporary endpoint of raw_send (at once, or when the running raw_send ends).
void release_raw_send_endpoint();

TransportState& transport();

// Holds the transport lock for a scope when it is switched on (the lock taken is the one released).
class TransportLockGuard {
 public:
  TransportLockGuard() : lock_(transport().lock) {
    if (lock_) lock_->enter();
  }
  ~TransportLockGuard() {
    if (lock_) lock_->leave();
  }
  TransportLockGuard(const TransportLockGuard&) = delete;
  TransportLockGuard& operator=(const TransportLockGuard&) = delete;

 private:
  friend class TransportLockPause;
  CipcLock* lock_;
};

// Lets go of the transport lock that a guard of this thread holds, for a scope: a thread that sleeps between
// retries must not hold up the others (one may be about to free what the retries wait for).
class TransportLockPause {
 public:
  explicit TransportLockPause(const TransportLockGuard& held) : lock_(held.lock_) {
    if (lock_) lock_->leave();
  }
  ~TransportLockPause() {
    if (lock_) lock_->enter();
  }
  TransportLockPause(const TransportLockPause&) = delete;
  TransportLockPause& operator=(const TransportLockPause&) = delete;

 private:
  CipcLock* lock_;
};

// Gives the process its trace name "ipc-<program>:" from the command line, unless a name is set already.
uint32_t check_debug_prefix();
// The trace name that a command line gives ("" when the line is empty).
std::string prefix_for_command_line(const char* command_line);
const char* debug_prefix();

// Texts of the phases and of the endpoint modes, for traces.
const char* phase_name(int32_t phase);
const char* endpoint_mode_name(uint32_t mode);

// Bounded copy of a text into a fixed field, always terminated (at most size - 1 characters).
void copy_text(char* field, const char* text, size_t size);
// Names fold ASCII letters only, whatever the host's locale: comparisons and the outport keys stay byte loops.
inline char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }
bool equal_nocase(const char* a, const char* b);

}  // namespace cipc_transport
