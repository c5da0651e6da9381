// The platform layer sits below the trace, so it reports through a function installed from here.
#include "trace/platform_reports.h"

#include "platform/platform.h"
#include "trace/trace_macro.h"

namespace DBG {
namespace {

void traceReport(platform::ReportLevel level, const char* function, const char* text) {
  const uint32_t traceLevel = level == platform::ReportLevel::kError ? LEVEL_ERROR : LEVEL_WARNING;
  CIPC_TRACE_AT(traceLevel, function, "platform", text << "\n");
}

}  // namespace

void tracePlatformReports() { platform::set_report_function(&traceReport); }

}  // namespace DBG
