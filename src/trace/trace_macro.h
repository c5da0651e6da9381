// The one way library code writes a trace line: nothing is formatted unless the level is active.
//   CIPC_TRACE(DBG::LEVEL_ERROR, "Cipc::poll", "pipe broken (" << errstr(rc) << ")");
#pragma once

#include <locale>
#include <sstream>

#include "cipc/trace.h"

// CIPC_TRACE_AT is CIPC_TRACE with the source file named by the caller (a module name in place of __FILE__).
#define CIPC_TRACE_AT(level, function, file, stream_expr)                                   \
  do {                                                                                      \
    ::DBG::DBG_Client2& cipc_trace_client_ = ::DBG::DBG_Client2::instance();                \
    if (cipc_trace_client_.isActive((level), (function))) {                                 \
      std::ostringstream cipc_trace_text_;                                                  \
      cipc_trace_text_.imbue(std::locale::classic());                                       \
      cipc_trace_text_ << stream_expr;                                                      \
      cipc_trace_client_.trace((level), (function), cipc_trace_text_.str().c_str(), (file), \
                               __LINE__);                                                   \
    }                                                                                       \
  } while (0)

#define CIPC_TRACE(level, function, stream_expr) CIPC_TRACE_AT(level, function, __FILE__, stream_expr)

// ENTER/LEAVE lines for the enclosing function body.
#define CIPC_TRACE_SCOPE(function) ::DBG::TraceScope cipc_trace_scope_((function), __FILE__, __LINE__)
