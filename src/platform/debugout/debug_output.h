// The debugger's output channel: OutputDebugStringW on Windows; the system log (syslog, LOG_DEBUG) on Linux,
// where no debugger channel exists. One call per finished trace line, passed on as it is.
#pragma once

#include <string>

namespace platform {

void debug_output(const std::wstring& line);

}  // namespace platform
