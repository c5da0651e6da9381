// Trace lines of the crash reporter name the source module ZT_MemLeakCheck, whichever file writes them.
#pragma once

#include "trace/trace_macro.h"

#define CRASH_TRACE(level, function, stream_expr)                                              \
  do {                                                                                         \
    ::DBG::DBG_Client2& crash_trace_client_ = ::DBG::DBG_Client2::instance();                  \
    if (crash_trace_client_.isActive((level), (function))) {                                   \
      std::ostringstream crash_trace_text_;                                                    \
      crash_trace_text_.imbue(std::locale::classic());                                         \
      crash_trace_text_ << stream_expr;                                                        \
      crash_trace_client_.trace((level), (function), crash_trace_text_.str().c_str(),          \
                                "ZT_MemLeakCheck", __LINE__);                                  \
    }                                                                                          \
  } while (0)
