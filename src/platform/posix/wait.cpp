// The wait: one poll over the waited objects' descriptors (wait_set.h: a kept epoll set when they repeat), the
// descriptors of the pipe operations pending on waited events, and the thread's queue. Events are read from
// their flags (no system call); a pending operation whose descriptor is ready is carried out, which sets its
// event. Among the signalled objects the lowest position wins; queued input counts only when no object is
// signalled.
#include <poll.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <new>

#include "platform/posix/message_queue.h"
#include "platform/posix/pipe.h"
#include "platform/posix/wait_set.h"

namespace platform {
namespace posix {
namespace {

// One waited object, resolved once per wait.
struct Waited {
  std::shared_ptr<Object> object;
  int self_index = -1;    // its own descriptor in the poll set (event fd or host fd)
  int op_index = -1;      // the descriptor of the pipe operation pending on it
  std::shared_ptr<PipeObject> op_pipe;
  bool registered = false;  // counted in the event's waiters
};

// Ends the registrations of build(): from here on the wait sleeps no more, so events set by the progress of
// its own pending operations need not be woken through their descriptors.
void unregister(Waited* w, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (!w[i].registered) continue;
    static_cast<EventObject&>(*w[i].object).waiters.fetch_sub(1);
    w[i].registered = false;
  }
}

constexpr int kMaxPoll = 2 * kMaxWaitObjects + 1;

int remaining_ms(uint32_t timeout_ms, uint64_t deadline) {
  if (timeout_ms == kInfinite) return -1;
  const uint64_t now = tick_ms();
  if (now >= deadline) return 0;
  const uint64_t left = deadline - now;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// What build() found before any system call.
struct Built {
  bool signalled = false;  // some event is signalled already
  bool must_poll = true;   // a descriptor listed before the first signalled event may change the answer
};

// Builds the poll set. Before the first signalled event only a host descriptor or a pending operation can win
// (an unsignalled event's flag was just read); with neither, the wait has its answer without a poll.
Built build(Waited* w, uint32_t count, ThreadQueue* queue, pollfd* fds, int* nfds) {
  Built b;
  bool polled_before = false;
  int n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    w[i].op_index = -1;
    w[i].op_pipe.reset();
    if (w[i].object->kind == Object::Kind::kFdWaitable) {
      w[i].self_index = n;
      fds[n++] = pollfd{static_cast<FdWaitable&>(*w[i].object).fd, POLLIN, 0};
      polled_before |= !b.signalled;
      continue;
    }
    auto& event = static_cast<EventObject&>(*w[i].object);
    event.waiters.fetch_add(1);
    w[i].registered = true;
    if (event.signalled.load()) {
      b.signalled = true;
      continue;
    }
    w[i].self_index = n;
    fds[n++] = pollfd{event.fd, POLLIN, 0};
    std::shared_ptr<PipeObject> pipe;
    {
      std::lock_guard<Mutex> lock(event.mutex);
      pipe = event.pending.lock();
    }
    if (!pipe) continue;
    std::lock_guard<Mutex> lock(pipe->mutex);
    const int fd = pending_fd(*pipe, &event);
    if (fd < 0) continue;
    w[i].op_index = n;
    w[i].op_pipe = std::move(pipe);
    fds[n++] = pollfd{fd, POLLIN, 0};
    polled_before |= !b.signalled;
  }
  if (queue) fds[n++] = pollfd{queue->fd, POLLIN, 0};
  *nfds = n;
  b.must_poll = !b.signalled || polled_before;
  return b;
}

// Carries out the pending operations whose descriptors became ready.
void progress(Waited* w, uint32_t count, const pollfd* fds) {
  for (uint32_t i = 0; i < count; ++i) {
    if (w[i].op_index < 0 || fds[w[i].op_index].revents == 0) continue;
    PipeObject& pipe = *w[i].op_pipe;
    std::lock_guard<Mutex> lock(pipe.mutex);
    if (pending_fd(pipe, static_cast<EventObject*>(w[i].object.get())) >= 0) progress_pending(pipe);
  }
}

// The lowest signalled position, -1 for none, -2 when a host descriptor was closed under its waitable.
int lowest_signalled(const Waited* w, uint32_t count, const pollfd* fds) {
  for (uint32_t i = 0; i < count; ++i) {
    if (w[i].object->kind == Object::Kind::kFdWaitable) {
      const short revents = fds[w[i].self_index].revents;
      if (revents & POLLNVAL) return -2;
      if (revents & (POLLIN | POLLHUP | POLLERR)) return static_cast<int>(i);
    } else if (static_cast<EventObject&>(*w[i].object).signalled.load(std::memory_order_acquire)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace
}  // namespace posix

using namespace posix;

uint32_t msg_wait_for_multiple_objects(uint32_t count, const Handle* handles, uint32_t timeout_ms,
                                       uint32_t wake_mask) {
  if (count > kMaxWaitObjects || (count > 0 && !handles)) {
    set_last_error(kErrorInvalidParameter);
    return kWaitFailed;
  }
  // Most waits name a few objects: building all kMaxWaitObjects records each time would cost more than the
  // wait's own system call.
  constexpr uint32_t kUsual = 8;
  Waited usual[kUsual];
  std::unique_ptr<Waited[]> many(count > kUsual ? new (std::nothrow) Waited[count] : nullptr);
  if (count > kUsual && !many) {
    set_last_error(kErrorNotEnoughMemory);
    return kWaitFailed;
  }
  Waited* waited = many ? many.get() : usual;
  for (uint32_t i = 0; i < count; ++i) {
    waited[i].object = find_object(handles[i]);
    if (!waited[i].object) return kWaitFailed;
    if (waited[i].object->kind == Object::Kind::kPipe) {
      set_last_error(kErrorInvalidHandle);  // pipes complete through their Overlapped's event
      return kWaitFailed;
    }
  }
  bool host_descriptor = false;  // not closed through close_waitable
  for (uint32_t i = 0; i < count; ++i) host_descriptor |= waited[i].object->kind == Object::Kind::kFdWaitable;
  ThreadQueue* queue = wake_mask ? &this_thread_queue() : nullptr;
  const bool timed = timeout_ms != kInfinite && timeout_ms != 0;
  uint64_t deadline = 0;  // taken before the first wait that may sleep: a wait that ends at once reads no clock

  pollfd fds[kMaxPoll];
  for (bool first = true;; first = false) {
    int nfds = 0;
    const Built built = build(waited, count, queue, fds, &nfds);
    if (timed && deadline == 0 && !built.signalled) deadline = tick_ms() + timeout_ms;
    const int wait_ms = built.signalled || timeout_ms == 0 ? 0
                        : first && timeout_ms <= INT_MAX ? static_cast<int>(timeout_ms)
                                                         : remaining_ms(timeout_ms, deadline);
    const int ready = built.must_poll ? wait_descriptors(fds, nfds, wait_ms, !host_descriptor) : 0;
    const int poll_errno = errno;
    unregister(waited, count);
    errno = poll_errno;
    if (ready < 0 && errno != EINTR) {
      fail_errno();
      return kWaitFailed;
    }
    if (ready > 0) progress(waited, count, fds);
    const int lowest = ready < 0 ? -1 : lowest_signalled(waited, count, fds);
    if (lowest >= 0) return kWaitObject0 + static_cast<uint32_t>(lowest);
    if (lowest == -2) {  // as a wait on a closed handle, instead of waking without end
      set_last_error(kErrorInvalidHandle);
      return kWaitFailed;
    }
    if (queue && queue_has_input(*queue)) return count;
    if (timeout_ms == 0 || (deadline != 0 && remaining_ms(timeout_ms, deadline) == 0)) return kWaitTimeout;
  }
}

void expect_busy_peers(bool busy) { set_busy_peers(busy); }

uint32_t wait_for_single_object(Handle h, uint32_t timeout_ms) {
  return msg_wait_for_multiple_objects(1, &h, timeout_ms, 0);
}

}  // namespace platform
