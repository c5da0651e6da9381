/*
 * Decides from a setting's text whether crash handling is wanted, and installs it while counting
 * the installs in a process-wide atomic.
 */
#include "trace/crash_handler_hook.h"

#include <atomic>
#include <cctype>
#include <cstring>

#include "cipc/crash.h"

namespace DBG {

namespace {
std::atomic<uint32_t> g_installs{0};
}

bool crashHandlerWanted(const char* value) {
  // The length test keeps the three reads below inside the string; "OFF" gives false, "off " with
  // its trailing space true.
  if (!value || std::strlen(value) != 3) return true;
  return !(std::toupper(static_cast<unsigned char>(value[0])) == 'O' &&
           std::toupper(static_cast<unsigned char>(value[1])) == 'F' &&
           std::toupper(static_cast<unsigned char>(value[2])) == 'F');
}

void installCrashHandler(const std::string& traceName) {
  g_installs.fetch_add(1, std::memory_order_relaxed);
  UnhandledException::setUnhandledExceptionFilter(traceName.c_str());
  installSETranslator();
}

uint32_t crashHandlerInstallCount() { return g_installs.load(std::memory_order_relaxed); }

}  // namespace DBG
