// Trace lines of the crash reporter name the source module ZT_MemLeakCheck, whichever file writes them.
#pragma once

#include "trace/trace_macro.h"

#define CRASH_TRACE(level, function, stream_expr) CIPC_TRACE_AT(level, function, "ZT_MemLeakCheck", stream_expr)
