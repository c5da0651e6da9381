// The lock of the backend's objects. The handle table, events and pipes are locked about eighteen times per
// message, almost never contended; std::mutex reaches the same single atomic only through pthread's mutex-type
// dispatch, which cost more instructions than the rest of a handle look-up. A futex word: one atomic to take
// it, one to give it back, a system call only when a thread actually waits.
#pragma once

#include <atomic>

namespace platform::posix {

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() {
    int expected = kFree;
    if (!state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire, std::memory_order_relaxed))
      lock_contended(expected);
  }
  bool try_lock() {
    int expected = kFree;
    return state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kWaited) wake_one();
  }

 private:
  enum : int { kFree = 0, kTaken = 1, kWaited = 2 };  // kWaited: taken, and someone may sleep on it
  void lock_contended(int seen);
  void wake_one();
  std::atomic<int> state_{kFree};
};

}  // namespace platform::posix
