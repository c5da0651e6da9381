// syslog adds its own line end and time; the trailing line feed of the trace line is left out.
#include "platform/debugout/debug_output.h"

#include <syslog.h>

#include "cipc/trace.h"

namespace platform {

void debug_output(const std::wstring& line) {
  std::string text = DBG::narrowText(line.c_str());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  syslog(LOG_USER | LOG_DEBUG, "%s", text.c_str());
}

}  // namespace platform
