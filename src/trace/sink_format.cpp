#include "trace/sink_format.h"

#include <iomanip>
#include <sstream>

#include "cipc/trace.h"

namespace DBG {

const std::locale& sinkLocale() {
  static const std::locale loc(std::locale(), std::locale::classic(), std::locale::numeric);
  return loc;
}

std::string fileTraceLine(uint32_t sequence, uint64_t time, uint32_t pid, const std::wstring& line) {
  std::ostringstream out;
  out.imbue(sinkLocale());
  out << std::setfill('0') << std::setw(8) << sequence << '\t' << time << "\t[" << std::setfill(' ')
      << std::setw(5) << pid << "] " << narrowText(line.c_str());
  return out.str();
}

std::string pipeTraceText(uint64_t time, uint32_t pid, const std::wstring& line) {
  std::ostringstream out;
  out.imbue(sinkLocale());
  out << time << "\t[" << std::setw(5) << pid << "] " << narrowText(line.c_str());
  return out.str();
}

std::wstring streamTraceLine(uint32_t sequence, uint64_t time, uint32_t pid, const std::wstring& line) {
  std::wostringstream out;
  out.imbue(sinkLocale());
  out << std::setfill(L'0') << std::setw(8) << sequence << L'\t' << time << L"\t[" << std::setw(5) << pid
      << L"] " << line;
  return out.str();
}

}  // namespace DBG
