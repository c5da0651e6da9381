// Where a function of the crash child lies, as the crash report states it: its distance from the start of
// the executable's module window (load address + 0x1000).
#pragma once

#include <cstdint>
#include <string>

namespace crash_child {
uint64_t windowOffset(const void* function);
// Makes the allocator fail from now on, then allocates: the failure lies inside malloc, and every later
// allocation (the report's own) fails too. Linux only; elsewhere it returns.
void crashInAllocator();
// Steps of a platform's own before the crash handler is installed (the host's own signal handlers).
void beforeInstall(const std::string& mode, const std::string& folder);
// Runs a mode only this platform has; false when there is no such mode.
bool platformMode(const std::string& mode);
}
