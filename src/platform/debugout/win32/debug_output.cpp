/*
 * Passes each trace line unchanged to the debugger, up to its first null character.
 */
#include "platform/debugout/debug_output.h"

#include <windows.h>

namespace platform {

void debug_output(const std::wstring& line) { OutputDebugStringW(line.c_str()); }

}  // namespace platform
