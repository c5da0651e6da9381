// What each sink puts in front of a finished line (the line ends in its line feed already). Every sink stream
// carries traceLocale(), so no digit grouping ever appears.
#pragma once

#include <cstdint>
#include <locale>
#include <string>

namespace DBG {

// File: "%08u\t<time>\t[%5d] " then the line as narrow text.
std::string fileTraceLine(uint32_t sequence, uint64_t time, uint32_t pid, const std::wstring& line);
// Named pipe: "<time>\t[%5d] " then the line as narrow text; no sequence number.
std::string pipeTraceText(uint64_t time, uint32_t pid, const std::wstring& line);
// Wide stream: "%08u\t<time>\t[%05d] " then the line.
std::wstring streamTraceLine(uint32_t sequence, uint64_t time, uint32_t pid, const std::wstring& line);

}  // namespace DBG
