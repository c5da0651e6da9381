// Manual-reset events over eventfd, and waitable wrappers of host descriptors.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/posix/objects.h"
#include "platform/posix/wait_set.h"

namespace platform {
namespace posix {

EventObject::EventObject() : Object(Kind::kEvent), fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

EventObject::~EventObject() {
  close_waitable(fd);
}

// The flag must be stored before `waiters` is read. The other way round, a wait could register and
// read false in between, then sleep on an fd nobody arms.
void EventObject::set() {
  std::lock_guard<Mutex> lock(mutex);
  signalled.store(true);
  // An armed fd is already readable, so repeated sets leave its counter at 1.
  if (armed || waiters.load() == 0) return;
  const uint64_t one = 1;
  ssize_t n;
  do n = ::write(fd, &one, sizeof one);
  while (n < 0 && errno == EINTR);
  armed = true;
}

void EventObject::reset() {
  std::lock_guard<Mutex> lock(mutex);
  signalled.store(false);
  if (!armed) return;
  uint64_t value;
  ssize_t n;
  // Reading an eventfd returns the whole counter and zeroes it, so one read disarms it.
  do n = ::read(fd, &value, sizeof value);
  while (n < 0 && errno == EINTR);
  armed = false;
}

}  // namespace posix

using namespace posix;

Handle create_event(bool initially_signalled) {
  auto event = std::make_shared<EventObject>();
  if (!event->ok()) {
    // errno is still eventfd's here; the failed event is destroyed only on return.
    fail_errno();
    return kInvalidHandle;
  }
  // No wait can know the event yet, so this stores the flag without writing to the fd.
  if (initially_signalled) event->set();
  return insert_object(std::move(event));
}

bool set_event(Handle h) {
  std::shared_ptr<EventObject> event = find_event(h);
  if (!event) return false;
  event->set();
  return true;
}

bool reset_event(Handle h) {
  std::shared_ptr<EventObject> event = find_event(h);
  if (!event) return false;
  event->reset();
  return true;
}

Handle create_fd_waitable(int fd) {
  if (fd < 0) {
    set_last_error(kErrorInvalidParameter);
    return kInvalidHandle;
  }
  // A descriptor that is not open would be refused only by the first wait, and by every one after it.
  if (::fcntl(fd, F_GETFD) < 0) {
    fail_errno();
    return kInvalidHandle;
  }
  // FdWaitable has no destructor of its own: closing the handle leaves the descriptor open.
  return insert_object(std::make_shared<FdWaitable>(fd));
}

}  // namespace platform
