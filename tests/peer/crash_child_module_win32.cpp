/*
 * Measures offsets from the executable's own load address; the other hooks do nothing.
 */
#include <windows.h>

#include "crash_child_module.h"

namespace crash_child {

uint64_t windowOffset(const void* function) {
  // A function at load address + 0x1234 gives 0x234.
  return reinterpret_cast<uint64_t>(function) - reinterpret_cast<uint64_t>(GetModuleHandleA(nullptr)) - 0x1000;
}

void crashInAllocator() {}

}  // namespace crash_child

namespace crash_child {

void beforeInstall(const std::string&, const std::string&) {}

// False lets main go on to its remaining modes.
bool platformMode(const std::string&) { return false; }

}  // namespace crash_child
