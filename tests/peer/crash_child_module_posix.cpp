#include <dlfcn.h>

#include "crash_child_module.h"

namespace crash_child {

uint64_t windowOffset(const void* function) {
  Dl_info info;
  if (!dladdr(function, &info)) return 0;
  return reinterpret_cast<uint64_t>(function) - reinterpret_cast<uint64_t>(info.dli_fbase) - 0x1000;
}

}  // namespace crash_child
