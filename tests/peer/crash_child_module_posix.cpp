#include <dlfcn.h>

#include <atomic>
#include <cstddef>

#include "crash_child_module.h"

namespace {
std::atomic<bool> g_failAllocations{false};
}

// The process's malloc: glibc's, until crashInAllocator turns it into a fault. Sanitizer builds keep their
// own allocator (their free would not know glibc's blocks).
#ifndef CIPC_CRASH_CHILD_SANITIZER
extern "C" void* __libc_malloc(size_t);
extern "C" void* malloc(size_t size) {
  if (g_failAllocations.load(std::memory_order_relaxed)) {
    volatile int* volatile p = nullptr;
    *p = 1;
  }
  return __libc_malloc(size);
}
#endif

namespace crash_child {

void crashInAllocator() {
  g_failAllocations = true;
  void* volatile p = malloc(16);
  (void)p;
}

uint64_t windowOffset(const void* function) {
  Dl_info info;
  if (!dladdr(function, &info)) return 0;
  return reinterpret_cast<uint64_t>(function) - reinterpret_cast<uint64_t>(info.dli_fbase) - 0x1000;
}

}  // namespace crash_child
