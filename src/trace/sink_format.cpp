/*
 * Builds each sink's text in a local string stream, so concurrent calls share no formatting state.
 */
#include "trace/sink_format.h"

#include <iomanip>
#include <sstream>

#include "cipc/trace.h"

namespace DBG {

std::string fileTraceLine(uint32_t sequence, uint64_t time, uint32_t pid, const std::wstring& line) {
  std::ostringstream out;
  out.imbue(traceLocale());
  // setw lasts for one field but setfill persists, so the fill returns to spaces before the
  // process id: 42 and 77 give "00000042" and "[   77]".
  out << std::setfill('0') << std::setw(8) << sequence << '\t' << time << "\t[" << std::setfill(' ')
      << std::setw(5) << pid << "] " << narrowText(line.c_str());
  return out.str();
}

std::string pipeTraceText(uint64_t time, uint32_t pid, const std::wstring& line) {
  std::ostringstream out;
  out.imbue(traceLocale());
  out << time << "\t[" << std::setw(5) << pid << "] " << narrowText(line.c_str());
  return out.str();
}

std::wstring streamTraceLine(uint32_t sequence, uint64_t time, uint32_t pid, const std::wstring& line) {
  std::wostringstream out;
  out.imbue(traceLocale());
  // The zero fill stays in force for the process id, so 77 becomes "[00077]".
  out << std::setfill(L'0') << std::setw(8) << sequence << L'\t' << time << L"\t[" << std::setw(5) << pid
      << L"] " << line;
  return out.str();
}

}  // namespace DBG
