// The trace viewer: serves "\\.\pipe\DebugA1" (the trace sink and DebugPrintC, one message per zero byte) and
// "\\.\pipe\Debug" (DebugPrint, one message per line) and prints one line per message to a stream. The
// command line around it is `cipc trace` (also started as cipc-traceview).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace traceview {

struct ViewerOptions {
  bool traceOnly = false;  // DebugA1 only, lines unlabelled
  bool plainOnly = false;  // Debug only, lines unlabelled
  unsigned long count = 0;  // stop after this many lines; 0: run until stopped
  uint32_t instances = 8;   // per pipe: writers served at once
  // Makes the printed line of a message (without line end); unset: "PIPE<tab>message", or the message alone
  // when one pipe is served, each printable().
  std::function<std::string(const std::string& pipe, const std::string& message)> format;
};

// A message as printed: control bytes (below 0x20 but the tab, and 0x7F) and the C1 controls in their UTF-8
// form (0xC2 0x80..0x9F) as "\xNN" per byte, so that a writer cannot move the cursor, recolour or retitle the
// terminal the viewer prints to. Other bytes pass as sent (UTF-8, or a Windows host's ANSI code page).
std::string printable(const std::string& message);

// Serves the pipes and writes the lines to out until count lines are written, or until out cannot take a line
// (std::ferror(out) then tells). False with a readable reason when a pipe cannot be served.
bool run_viewer(const ViewerOptions& options, FILE* out, std::string* error);

}  // namespace traceview
