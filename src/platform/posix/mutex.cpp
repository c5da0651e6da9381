#include "platform/posix/mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::posix {
namespace {

static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is the atomic itself");

int* word(std::atomic<int>& a) { return reinterpret_cast<int*>(&a); }

}  // namespace

// Marks the lock waited-for before each sleep, so that its holder's unlock wakes someone; a thread that takes
// it this way keeps the mark, as it cannot know whether others still sleep (one spare wake at most).
void Mutex::lock_contended(int seen) {
  if (seen != kWaited) seen = state_.exchange(kWaited, std::memory_order_acquire);
  while (seen != kFree) {
    syscall(SYS_futex, word(state_), FUTEX_WAIT_PRIVATE, kWaited, nullptr, nullptr, 0);
    seen = state_.exchange(kWaited, std::memory_order_acquire);
  }
}

void Mutex::wake_one() { syscall(SYS_futex, word(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

}  // namespace platform::posix
