// The host-facing waitable objects and thread messages (cipc/events.h), over the platform layer.
#include "cipc/events.h"

#include "platform/platform.h"

#include <cstddef>

static_assert(sizeof(ipc_msg) == sizeof(platform::Message) &&
                  offsetof(ipc_msg, lparam) == offsetof(platform::Message, lparam) &&
                  offsetof(ipc_msg, pt_y) == offsetof(platform::Message, pt_y),
              "ipc_msg and platform::Message are the same record");

namespace {

// Call it right after the platform call, on the same thread: the last error is thread-local and a
// later call may replace it.
uint32_t result(bool ok) {
  if (ok) return 0;
  const uint32_t err = platform::get_last_error();
  // A failure must not return 0, which means success: error 6 stays 6, error 0 becomes 31.
  return err ? err : 31;  // ERROR_GEN_FAILURE when the platform gave no reason
}

// The host gets null, not kInvalidHandle, on failure; is_valid leaves the last error untouched for
// result.
uint32_t created(platform::Handle h, ipc_waitable* out) {
  *out = platform::is_valid(h) ? h : nullptr;
  return result(platform::is_valid(h));
}

}  // namespace

uint32_t ipc_event_create(int initially_signalled, ipc_waitable* event) {
  // Refused before creating anything, as the new handle could not be handed back for closing.
  if (!event) return platform::kErrorInvalidParameter;
  return created(platform::create_event(initially_signalled != 0), event);
}

uint32_t ipc_event_set(ipc_waitable event) { return result(platform::set_event(event)); }

uint32_t ipc_event_reset(ipc_waitable event) { return result(platform::reset_event(event)); }

uint32_t ipc_waitable_close(ipc_waitable object) { return result(platform::close_handle(object)); }

uint32_t ipc_waitable_from_fd(int fd, ipc_waitable* object) {
  if (!object) return platform::kErrorInvalidParameter;
  // On Windows this returns 50 and sets *object to null.
  return created(platform::create_fd_waitable(fd), object);
}

uint32_t ipc_post_thread_message(uint32_t thread_id, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  // Gives 1444 until the target thread has a queue, 1816 when that queue is full.
  return result(platform::post_thread_message(thread_id, message, wparam, lparam));
}

uint32_t ipc_current_thread_id(void) { return platform::current_thread_id(); }
