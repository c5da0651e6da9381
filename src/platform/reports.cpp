// Reports of the platform layer, handed to the function the library installs (the trace, above this layer).
#include <atomic>

#include "platform/platform.h"

namespace platform {
namespace {

std::atomic<ReportFunction> g_report_function{nullptr};

}  // namespace

ReportFunction set_report_function(ReportFunction function) { return g_report_function.exchange(function); }

void report(ReportLevel level, const char* function, const std::string& text) {
  if (ReportFunction f = g_report_function.load()) f(level, function, text.c_str());
}

}  // namespace platform
