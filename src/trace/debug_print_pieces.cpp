/*
 * Cuts a text into consecutive pieces at line breaks or at a length limit, and builds the header
 * for levelled messages. Both cutters measure the run up to the next break, take a piece and
 * advance until the text is used up; no state survives a call.
 */
#include "trace/debug_print_pieces.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <algorithm>

namespace DBG::debugprint {

namespace {

constexpr size_t kPlainRun = 250;
constexpr size_t kLevelRun = 120;
constexpr size_t kModuleMax = 100;

// The break itself is not counted: 0 means that from stands on a break or at the end of the text.
size_t untilBreak(const std::string& text, size_t from) {
  const size_t at = text.find_first_of("\r\n", from);
  return (at == std::string::npos ? text.size() : at) - from;
}

const char* levelText(int level) {
  // Only the low 16 bits select the text, so 0x10002 still reads as ERROR.
  switch (level & 0xFFFF) {
    case 1: return "FATAL   : ";
    case 2: return "ERROR   : ";
    case 3: return "WARNING : ";
    case 4: return "VERBOSE : ";
    case 5: return "DEBUG   : ";
    default: return "UNKNOWN : ";
  }
}

}  // namespace

std::vector<std::string> plainPieces(const std::string& text) {
  std::vector<std::string> pieces;
  size_t at = 0;
  do {
    const size_t k = untilBreak(text, at);
    // 260 characters without a break become 250, a line feed and 10; exactly 250 stay whole,
    // together with their break.
    if (k > kPlainRun) {
      pieces.push_back(text.substr(at, kPlainRun));
      pieces.push_back("\n");
      at += kPlainRun;
    } else {
      // The last run may have no break after it, so the extra character is capped at what is left.
      const size_t n = std::min(k + 1, text.size() - at);
      pieces.push_back(text.substr(at, n));
      at += n;
    }
  } while (at < text.size());
  return pieces;
}

std::vector<std::string> levelPieces(const std::string& text) {
  std::vector<std::string> pieces;
  size_t at = 0;
  do {
    const size_t k = untilBreak(text, at);
    // A run of exactly 120 leaves its line break to form the next piece; if the text ends there,
    // no zero byte is added.
    if (k >= kLevelRun) {
      pieces.push_back(text.substr(at, kLevelRun));
      at += kLevelRun;
    } else {
      // The character after the run: its line break, or at the end the text's terminating zero byte.
      std::string piece = text.substr(at, k);
      piece.push_back(at + k < text.size() ? text[at + k] : '\0');
      // The added zero byte counts too: "abc" moves at to 4, past the size of 3, which the loop's
      // < test allows for.
      at += piece.size();
      pieces.push_back(std::move(piece));
    }
  } while (at < text.size());
  return pieces;
}

std::string levelHeader(uint64_t time, uint32_t pid, int level, const char* name, const char* file, int line) {
  name = name ? name : "";
  file = file ? file : "";
  // The module ends at the first colon or space, and at 100 characters at the latest.
  const std::string module(name, std::min(std::strcspn(name, ": "), kModuleMax));
  const char* tail = file;
  for (const char* p = file; *p; ++p)
    if (*p == ':' || *p == '\\' || *p == '/') tail = p + 1;
  const char* format = "%" PRIu64 "\t[%d] %45s::%s::%d(%4d), %s";
  const int pidValue = static_cast<int>(pid);
  // The first pass only measures; the second needs one byte more for the terminator, which the
  // resize then drops.
  const int n = std::snprintf(nullptr, 0, format, time, pidValue, module.c_str(), tail, line, line, levelText(level));
  if (n <= 0) return std::string();
  std::string header(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(header.data(), header.size(), format, time, pidValue, module.c_str(), tail, line, line,
                levelText(level));
  header.resize(static_cast<size_t>(n));
  return header;
}

}  // namespace DBG::debugprint
