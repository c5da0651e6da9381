// Thread message queues. A thread's queue exists from its first peek_message or queue wait until the thread
// ends; posting to a thread without one fails with 1444, and to a queue that holds kMaxQueuedMessages with 1816
// (ERROR_NOT_ENOUGH_QUOTA), as on Windows, so a thread that stops reading cannot make its posters exhaust memory.
// There are no windows on posix, so translating and dispatching have nothing to do.
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <vector>

#include "platform/posix/message_queue.h"
#include "platform/posix/wait_set.h"

namespace platform {
namespace posix {
namespace {

constexpr size_t kMaxQueuedMessages = 10000;  // Windows' default quota of posted messages per queue

struct QueueRegistry {
  std::mutex mutex;
  std::map<uint32_t, std::shared_ptr<ThreadQueue>> queues;
  std::atomic<uint64_t> forks{0};
  std::vector<std::shared_ptr<ThreadQueue>> left_by_parent;  // kept, never touched again (see renew)
};

QueueRegistry* make_queue_registry();

QueueRegistry& queue_registry() {
  static QueueRegistry* r = make_queue_registry();  // never destroyed: threads may end after static teardown
  return *r;
}

QueueRegistry* make_queue_registry() {
  auto* r = new QueueRegistry;
  // A forked child has none of its parent's threads, and its one thread a new id: the parent's queues are not
  // the child's (they share the parent's descriptors). Each owner still holds its queue, so none is destroyed here.
  pthread_atfork([] { queue_registry().mutex.lock(); }, [] { queue_registry().mutex.unlock(); },
                 [] {
                   QueueRegistry& child = queue_registry();
                   child.queues.clear();
                   child.forks.fetch_add(1);
                   child.mutex.unlock();
                 });
  return r;
}

// Registers the thread's queue for its life.
struct QueueOwner {
  QueueOwner() { open(); }
  ~QueueOwner() {
    QueueRegistry& r = queue_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.queues.find(id);
    if (it != r.queues.end() && it->second == queue) r.queues.erase(it);
  }

  void open() {
    QueueRegistry& r = queue_registry();
    id = current_thread_id();
    queue = std::make_shared<ThreadQueue>();
    std::lock_guard<std::mutex> lock(r.mutex);
    forks_seen = r.forks.load();
    r.queues[id] = queue;
  }

  // In a forked child: a queue of its own. The parent's may have been in a poster's hands at the fork, half
  // changed, so it is left alone (only its descriptor, the parent's too, is closed).
  void renew() {
    close_waitable(queue->fd);
    queue->fd = -1;
    {
      QueueRegistry& r = queue_registry();
      std::lock_guard<std::mutex> lock(r.mutex);
      r.left_by_parent.push_back(std::move(queue));
    }
    open();
  }

  uint32_t id = 0;
  uint64_t forks_seen = 0;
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
  if (owner.forks_seen != queue_registry().forks.load(std::memory_order_relaxed)) owner.renew();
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
