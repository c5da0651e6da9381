// Each thread keeps one epoll set. A blocking wait uses it when its descriptors are those of the thread's
// previous blocking wait (a one-off wait costs one poll, not a set's creation); the set is then brought to
// exactly those descriptors, so that nothing outside the wait can keep waking it. A wait that does not block
// uses the set when its descriptors are among those registered, and ignores the others.
//
// A time-out is kept by the set's own timer descriptor rather than given to epoll_wait, which would start and
// cancel a kernel timer on every wait: the timer is set again only when it would fire after the wait's
// deadline or long before it. A timer that fires early wakes the wait, which then sleeps on for the rest.
//
// The kept registrations cost the writers, not only the waiter: a socket with a waiter runs its wake-up (locks
// and the set's callback) on every write, also while the thread is busy and not waiting. Against peers that
// wait for this thread (a round trip) that never happens; against peers that stream to it, it costs each
// message more than a poll() of a few descriptors costs each wait. So while the poll loop says its peers are
// busy, a wait over a few descriptors leaves the set (once) and polls them for itself.
//
// The registry records which sets hold each descriptor, for close_waitable. Any such close, and a fork, makes
// every thread check its set against the registry before it trusts it again.
#include "platform/posix/wait_set.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace platform::posix {
namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<int, std::vector<int>> holders;  // descriptor → the epoll sets it is registered in
  std::atomic<uint64_t> closes{0};                     // registered descriptors closed so far
  std::atomic<uint64_t> forks{0};
};

Registry* registry_instance();

Registry* make_registry() {
  auto* r = new Registry;  // never destroyed: threads end, and close descriptors, during static destruction
  // The forked child shares its parent's epoll sets: it forgets them and builds its own.
  pthread_atfork([] { registry_instance()->mutex.lock(); }, [] { registry_instance()->mutex.unlock(); },
                 [] {
                   Registry* child = registry_instance();
                   child->holders.clear();
                   child->forks.fetch_add(1);
                   child->mutex.unlock();
                 });
  return r;
}

Registry& registry() { return *registry_instance(); }

bool holds(const Registry& r, int fd, int epfd) {
  auto it = r.holders.find(fd);
  return it != r.holders.end() && std::find(it->second.begin(), it->second.end(), epfd) != it->second.end();
}

void forget_holder(Registry& r, int fd, int epfd) {
  auto it = r.holders.find(fd);
  if (it == r.holders.end()) return;
  auto& sets = it->second;
  sets.erase(std::remove(sets.begin(), sets.end(), epfd), sets.end());
  if (sets.empty()) r.holders.erase(it);
}

constexpr int kMaxEvents = 256;

// Up to this many descriptors a poll() costs less than a busy peer's wake-ups of a kept set.
constexpr int kFewDescriptors = 8;

class ThreadSet {
 public:
  ~ThreadSet() { discard(); }

  // Whether the set is still what `registered` says.
  bool trusted() const {
    const Registry& r = registry();
    return epfd_ >= 0 && forks_seen_ == r.forks.load() && closes_seen_ == r.closes.load();
  }
  const std::vector<int>& registered() const { return registered_; }

  // The distinct descriptors of fds, sorted; a loop asks with the same descriptors in the same order each time.
  const std::vector<int>& distinct(const pollfd* fds, int nfds) {
    bool same = nfds == static_cast<int>(asked_.size());
    for (int i = 0; same && i < nfds; ++i) same = fds[i].fd == asked_[i];
    if (same) return distinct_;
    asked_.clear();
    for (int i = 0; i < nfds; ++i) asked_.push_back(fds[i].fd);
    distinct_ = asked_;
    std::sort(distinct_.begin(), distinct_.end());
    distinct_.erase(std::unique(distinct_.begin(), distinct_.end()), distinct_.end());
    return distinct_;
  }

  // Remembers the descriptors of this blocking wait; true when they are those of the previous one.
  bool repeats(const std::vector<int>& wanted) {
    const bool same = wanted == previous_;
    if (!same) previous_ = wanted;
    return same;
  }

  // Brings the set to exactly `wanted`; false when it cannot be used.
  bool sync(const std::vector<int>& wanted) {
    Registry& r = registry();
    if (epfd_ >= 0 && forks_seen_ != r.forks.load()) abandon();  // inherited from the parent
    if (epfd_ < 0 && !create()) return false;
    std::lock_guard<std::mutex> lock(r.mutex);
    closes_seen_ = r.closes.load();
    for (int fd : registered_) {
      if (std::binary_search(wanted.begin(), wanted.end(), fd) || !holds(r, fd, epfd_)) continue;
      ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
      forget_holder(r, fd, epfd_);
    }
    registered_.clear();
    for (int fd : wanted) {
      if (!holds(r, fd, epfd_)) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd;
        if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &e) != 0 && errno != EEXIST) return false;
        r.holders[fd].push_back(epfd_);
      }
      registered_.push_back(fd);
    }
    return true;
  }

  // Takes every descriptor out of the set (the timer stays); the next wait that uses the set adds them again.
  void release() {
    if (registered_.empty()) return;
    Registry& r = registry();
    if (epfd_ >= 0 && forks_seen_ == r.forks.load()) {
      std::lock_guard<std::mutex> lock(r.mutex);
      for (int fd : registered_) {
        if (!holds(r, fd, epfd_)) continue;  // closed meanwhile: its number may be another file's now
        ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
        forget_holder(r, fd, epfd_);
      }
    }
    registered_.clear();
  }

  bool busy_peers = false;

  // One epoll_wait, its time-out kept by the timer; fills in revents like poll. In a blocking wait the set is
  // exactly fds, so an event from outside them is a stale registration: the thread starts a new set.
  int wait(pollfd* fds, int nfds, int timeout_ms) {
    if (timeout_ms > 0 && !arm_timer(timeout_ms)) return -1;
    epoll_event events[kMaxEvents];
    const int n = ::epoll_wait(epfd_, events, kMaxEvents, timeout_ms > 0 ? -1 : timeout_ms);
    if (n < 0) return -1;
    for (int i = 0; i < nfds; ++i) fds[i].revents = 0;
    bool stray = false;
    for (int k = 0; k < n; ++k) {
      const int fd = events[k].data.fd;
      if (fd == timer_fd_) {
        uint64_t expirations;
        while (::read(timer_fd_, &expirations, sizeof expirations) < 0 && errno == EINTR) {
        }
        armed_at_ = 0;
        continue;
      }
      bool found = false;
      for (int i = 0; i < nfds; ++i) {
        if (fds[i].fd != fd) continue;
        fds[i].revents = static_cast<short>(events[k].events & (POLLIN | POLLERR | POLLHUP));
        found = true;
      }
      if (!found && timeout_ms != 0) stray = true;
    }
    if (stray) discard();
    int ready = 0;
    for (int i = 0; i < nfds; ++i) ready += fds[i].revents != 0;
    return ready;
  }

 private:
  bool create() {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) return false;
    forks_seen_ = registry().forks.load();
    armed_at_ = 0;
    timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = timer_fd_;
    if (timer_fd_ >= 0 && ::epoll_ctl(epfd_, EPOLL_CTL_ADD, timer_fd_, &e) == 0) return true;
    abandon();
    return false;
  }

  // Makes the timer fire no later than timeout_ms from now, and not much sooner.
  bool arm_timer(int timeout_ms) {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t deadline =
        uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec) + uint64_t(timeout_ms) * 1000000u;
    const uint64_t slack = uint64_t(timeout_ms) * 1000000u / 4;  // fires at most a quarter early
    if (armed_at_ != 0 && armed_at_ <= deadline && armed_at_ + slack >= deadline) return true;
    itimerspec when{};
    when.it_value.tv_sec = time_t(deadline / 1000000000u);
    when.it_value.tv_nsec = long(deadline % 1000000000u);
    if (::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &when, nullptr) != 0) return false;
    armed_at_ = deadline;
    return true;
  }

  // Leaves the registry and closes the set.
  void discard() {
    if (epfd_ < 0) return;
    Registry& r = registry();
    if (forks_seen_ == r.forks.load()) {
      std::lock_guard<std::mutex> lock(r.mutex);
      for (int fd : registered_) forget_holder(r, fd, epfd_);
    }
    abandon();
  }

  // Closes this process's reference to the set; the registry no longer names it.
  void abandon() {
    ::close(epfd_);
    if (timer_fd_ >= 0) ::close(timer_fd_);
    epfd_ = timer_fd_ = -1;
    registered_.clear();
  }

  int epfd_ = -1;
  int timer_fd_ = -1;
  uint64_t armed_at_ = 0;        // the timer's deadline (CLOCK_MONOTONIC ns); 0: not armed
  uint64_t forks_seen_ = 0;
  uint64_t closes_seen_ = 0;
  std::vector<int> registered_;  // sorted
  std::vector<int> previous_;    // sorted descriptors of the previous blocking wait
  std::vector<int> asked_;       // the descriptors of the last wait, as asked
  std::vector<int> distinct_;    // and sorted without repeats
};

Registry* registry_instance() {
  static Registry* r = make_registry();
  return r;
}

// Made as the library loads: a thread that made it on first use while another thread forked left the child a
// guard held for ever (its fork handler was not registered yet), so the child hung at its first wait or close.
[[maybe_unused]] Registry* const registry_at_load = registry_instance();

ThreadSet& thread_set() {
  thread_local ThreadSet set;
  return set;
}

bool includes(const std::vector<int>& set, const std::vector<int>& part) {
  return std::includes(set.begin(), set.end(), part.begin(), part.end());
}

}  // namespace

int wait_descriptors(pollfd* fds, int nfds, int timeout_ms, bool persistent) {
  if (!persistent || nfds > kMaxEvents) return ::poll(fds, static_cast<nfds_t>(nfds), timeout_ms);
  ThreadSet& set = thread_set();
  const std::vector<int>& wanted = set.distinct(fds, nfds);
  if (timeout_ms == 0) {
    if (set.trusted() && includes(set.registered(), wanted)) return set.wait(fds, nfds, 0);
    return ::poll(fds, static_cast<nfds_t>(nfds), 0);
  }
  if (set.busy_peers && nfds <= kFewDescriptors) {
    set.release();
    return ::poll(fds, static_cast<nfds_t>(nfds), timeout_ms);
  }
  const bool repeated = set.repeats(wanted);
  const bool ready = set.trusted() && set.registered() == wanted;
  if (!ready && !(repeated && set.sync(wanted))) return ::poll(fds, static_cast<nfds_t>(nfds), timeout_ms);
  return set.wait(fds, nfds, timeout_ms);
}

void set_busy_peers(bool busy) { thread_set().busy_peers = busy; }

void close_waitable(int fd) {
  if (fd < 0) return;
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.holders.find(fd);
    if (it != r.holders.end()) {
      for (int epfd : it->second) ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
      r.holders.erase(it);
      r.closes.fetch_add(1);
    }
  }
  ::close(fd);
}

}  // namespace platform::posix
