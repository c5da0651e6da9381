// The objects behind posix handles and the process-wide table that names them.
//
// A handle is (generation << 32 | slot + 1): closing frees the slot and bumps its generation, so an old handle
// no longer resolves (error 6). Objects are shared_ptr-owned: a wait that has resolved its handles keeps them
// alive even if another thread closes one meanwhile.
//
// Lock order: PipeObject::mutex, then EventObject::mutex. The table lock is never held while either is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/mutex.h"

namespace platform::posix {

struct PipeObject;

struct Object {
  enum class Kind { kEvent, kFdWaitable, kPipe };
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  const Kind kind;
};

// A manual-reset event. Waits read `signalled` without a system call and sleep in poll on `fd`, an eventfd
// that set() arms only when a wait may be asleep on it: a wait registers in `waiters` before it reads the
// flag, and set() stores the flag before it reads `waiters` (both sequentially consistent), so either the
// wait sees the flag or set() sees the wait. An event set while no one sleeps costs no system call.
struct EventObject : Object {
  EventObject();
  ~EventObject() override;
  bool ok() const { return fd >= 0; }
  void set();
  void reset();

  int fd = -1;
  std::atomic<bool> signalled{false};
  std::atomic<int> waiters{0};
  Mutex mutex;
  bool armed = false;  // fd's counter is non-zero; guarded by mutex
  std::weak_ptr<PipeObject> pending;  // the pipe whose pending connect or read completes this event
};

// Signalled while a descriptor the host owns is readable.
struct FdWaitable : Object {
  explicit FdWaitable(int f) : Object(Kind::kFdWaitable), fd(f) {}
  int fd;
};

// Handle table.
Handle insert_object(std::shared_ptr<Object> object);
std::shared_ptr<Object> find_object(Handle h);            // null and last error 6 when stale
std::shared_ptr<Object> remove_object(Handle h);          // null and last error 6 when stale

// find_object narrowed to one kind; null and last error 6 for another kind.
template <class T>
std::shared_ptr<T> find_as(Handle h, Object::Kind kind) {
  std::shared_ptr<Object> o = find_object(h);
  if (!o) return nullptr;
  if (o->kind != kind) {
    set_last_error(kErrorInvalidHandle);
    return nullptr;
  }
  return std::static_pointer_cast<T>(std::move(o));  // no second count taken and dropped
}

inline std::shared_ptr<EventObject> find_event(Handle h) {
  return find_as<EventObject>(h, Object::Kind::kEvent);
}

// errno → Windows system error code (the one table of the backend).
uint32_t map_errno(int err);

// Sets the last error from errno (mapped) and returns false, for `return fail_errno();`.
bool fail_errno();

// Sets the last error and returns false.
inline bool fail(uint32_t code) {
  set_last_error(code);
  return false;
}

}  // namespace platform::posix
