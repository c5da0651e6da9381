#include "trace/debug_print_format.h"

#include <cstring>

namespace DBG::debugprint {

namespace {

// What may stand between '%' and a size prefix: argument position, flags, width, precision.
bool beforeSize(char c) { return std::strchr("0123456789$-+ #'.*", c) != nullptr; }
// The conversions that the bare I prefix sizes.
bool integerConversion(char c) { return c != '\0' && std::strchr("diouxX", c) != nullptr; }

}  // namespace

std::string standardFormat(const char* format) {
  std::string out;
  for (const char* p = format; *p;) {
    if (*p != '%') {
      out.push_back(*p++);
      continue;
    }
    out.push_back(*p++);
    if (*p == '%') {
      out.push_back(*p++);
      continue;
    }
    while (*p && beforeSize(*p)) out.push_back(*p++);
    if (*p != 'I') continue;
    if (std::strncmp(p, "I64", 3) == 0) {
      out += "ll";
      p += 3;
    } else if (std::strncmp(p, "I32", 3) == 0) {
      p += 3;
    } else if (integerConversion(p[1])) {
      out.push_back('z');
      ++p;
    }
  }
  return out;
}

}  // namespace DBG::debugprint
