// Thread message queues. A thread's queue exists from its first peek_message or queue wait until the thread
// ends; posting to a thread without one fails with 1444, and to a queue that holds kMaxQueuedMessages with 1816
// (ERROR_NOT_ENOUGH_QUOTA), as on Windows, so a thread that stops reading cannot make its posters exhaust memory. There are no windows on posix, so
// translating and dispatching have nothing to do.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>

#include "platform/posix/message_queue.h"
#include "platform/posix/wait_set.h"

namespace platform {
namespace posix {
namespace {

constexpr size_t kMaxQueuedMessages = 10000;  // Windows' default quota of posted messages per queue

struct QueueRegistry {
  std::mutex mutex;
  std::map<uint32_t, std::shared_ptr<ThreadQueue>> queues;
};

QueueRegistry& queue_registry() {
  static QueueRegistry* r = new QueueRegistry;  // never destroyed: threads may end after static teardown
  return *r;
}

// Registers the thread's queue for its life.
struct QueueOwner {
  QueueOwner() : id(current_thread_id()), queue(std::make_shared<ThreadQueue>()) {
    QueueRegistry& r = queue_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.queues[id] = queue;
  }
  ~QueueOwner() {
    QueueRegistry& r = queue_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.queues.erase(id);
  }
  uint32_t id;
  std::shared_ptr<ThreadQueue> queue;
};

void signal(int fd) {
  const uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void drain(int fd) {
  uint64_t value;
  while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

}  // namespace

ThreadQueue::ThreadQueue() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ThreadQueue::~ThreadQueue() {
  close_waitable(fd);
}

ThreadQueue& this_thread_queue() {
  thread_local QueueOwner owner;
  return *owner.queue;
}

bool queue_has_input(ThreadQueue& q) {
  std::lock_guard<std::mutex> lock(q.mutex);
  return !q.messages.empty();
}

}  // namespace posix

using namespace posix;

bool peek_message(Message* msg, bool remove) {
  ThreadQueue& q = this_thread_queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  if (q.messages.empty()) return false;
  *msg = q.messages.front();
  if (remove) {
    q.messages.pop_front();
    if (q.messages.empty()) drain(q.fd);
  }
  return true;
}

void translate_message(const Message*) {}

void dispatch_message(const Message*) {}

bool post_thread_message(uint32_t thread_id, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  std::shared_ptr<ThreadQueue> q;
  {
    QueueRegistry& r = queue_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.queues.find(thread_id);
    if (it != r.queues.end()) q = it->second;
  }
  if (!q) {
    set_last_error(kErrorInvalidThreadId);
    return false;
  }
  Message m;
  m.message = message;
  m.wparam = wparam;
  m.lparam = lparam;
  m.time = static_cast<uint32_t>(tick_ms());
  std::lock_guard<std::mutex> lock(q->mutex);
  if (q->messages.size() >= kMaxQueuedMessages) {
    set_last_error(kErrorNotEnoughQuota);
    return false;
  }
  q->messages.push_back(m);
  if (q->messages.size() == 1) signal(q->fd);
  return true;
}

}  // namespace platform
