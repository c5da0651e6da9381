// The one place where the trace configuration reaches the crash handler.
#pragma once

#include <cstdint>
#include <string>

namespace DBG {

// Whether configure installs the crash handler, given DEBUGTRACE_EXCEPTION_HANDLER (null when unset):
// yes unless the value is "off" in any case. "0" and an empty value do not switch it off.
bool crashHandlerWanted(const char* value);

// Installs the unhandled-exception filter for traceName and the exception translator of the calling thread.
void installCrashHandler(const std::string& traceName);

// How often installCrashHandler has run in this process; lets tests see what configure decided.
uint32_t crashHandlerInstallCount();

}  // namespace DBG
