// Events, waits, the thread message queue, handles and errors on Windows: the real API, one call each.
#include <windows.h>

#include <cstddef>

#include "platform/platform.h"

static_assert(sizeof(platform::Message) == sizeof(MSG) && offsetof(platform::Message, lparam) == offsetof(MSG, lParam) &&
                  offsetof(platform::Message, time) == offsetof(MSG, time) &&
                  offsetof(platform::Message, pt_x) == offsetof(MSG, pt),
              "platform::Message is passed on as MSG");

namespace platform {
namespace {
MSG* native(Message* m) { return reinterpret_cast<MSG*>(m); }
const MSG* native(const Message* m) { return reinterpret_cast<const MSG*>(m); }
}  // namespace

Handle create_event(bool initially_signalled) {
  HANDLE h = CreateEventA(nullptr, TRUE, initially_signalled ? TRUE : FALSE, nullptr);
  return h ? h : kInvalidHandle;
}

bool set_event(Handle event) { return SetEvent(event) != FALSE; }

bool reset_event(Handle event) { return ResetEvent(event) != FALSE; }

Handle create_fd_waitable(int) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return kInvalidHandle;
}

uint32_t msg_wait_for_multiple_objects(uint32_t count, const Handle* handles, uint32_t timeout_ms,
                                       uint32_t wake_mask) {
  if (wake_mask == 0) {
    if (count == 0) {  // nothing to wait for but the time
      Sleep(timeout_ms);
      return kWaitTimeout;
    }
    return WaitForMultipleObjects(count, handles, FALSE, timeout_ms);
  }
  // Input already in the queue counts, also when the thread has looked at it before (a host's own
  // PeekMessage, a nested message loop): without MWMO_INPUTAVAILABLE only input that came since then wakes it.
  return MsgWaitForMultipleObjectsEx(count, handles, timeout_ms, wake_mask, MWMO_INPUTAVAILABLE);
}

uint32_t wait_for_single_object(Handle h, uint32_t timeout_ms) { return WaitForSingleObject(h, timeout_ms); }

void expect_busy_peers(bool) {}  // a Windows wait registers nothing between waits

bool peek_message(Message* msg, bool remove) {
  return PeekMessageA(native(msg), nullptr, 0, 0, remove ? PM_REMOVE : PM_NOREMOVE) != FALSE;
}

void translate_message(const Message* msg) { TranslateMessage(native(msg)); }

void dispatch_message(const Message* msg) { DispatchMessageA(native(msg)); }

bool post_thread_message(uint32_t thread_id, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  return PostThreadMessageA(thread_id, message, wparam, lparam) != FALSE;
}

bool close_handle(Handle h) { return CloseHandle(h) != FALSE; }

uint32_t get_last_error() { return GetLastError(); }

void set_last_error(uint32_t code) { SetLastError(code); }

void sleep_ms(uint32_t ms) { Sleep(ms); }

void switch_to_thread() { SwitchToThread(); }

void at_fork(void (*)(), void (*)(), void (*)()) {}

NoCancellation::NoCancellation() = default;

NoCancellation::~NoCancellation() = default;

}  // namespace platform
