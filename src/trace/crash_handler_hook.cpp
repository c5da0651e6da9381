#include "trace/crash_handler_hook.h"

#include <atomic>
#include <cctype>
#include <cstring>


namespace DBG {

namespace {
std::atomic<uint32_t> g_installs{0};
}

bool crashHandlerWanted(const char* value) {
  if (!value || std::strlen(value) != 3) return true;
  return !(std::toupper(static_cast<unsigned char>(value[0])) == 'O' &&
           std::toupper(static_cast<unsigned char>(value[1])) == 'F' &&
           std::toupper(static_cast<unsigned char>(value[2])) == 'F');
}

void installCrashHandler(const std::string& traceName) {
  g_installs.fetch_add(1, std::memory_order_relaxed);
  (void)traceName;  // wired to the crash handler's installation once that component exists
}

uint32_t crashHandlerInstallCount() { return g_installs.load(std::memory_order_relaxed); }

}  // namespace DBG
