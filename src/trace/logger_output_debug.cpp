#include "trace/logger_output_debug.h"

#include "platform/debugout/debug_output.h"

namespace DBG {

// Sequence number, time and the system flag play no part: system lines are written too.
void ZT_LoggerOutputDebug::write(uint32_t, const std::wstring& line, uint64_t, bool) {
  try {
    platform::debug_output(line);
  } catch (...) {
  }
}

}  // namespace DBG
