// Narrow <-> wide text for trace output, one character at a time through the current locale.
// A byte sequence (or wide character) that the locale cannot convert becomes one '?', and conversion goes on.
#include <climits>
#include <cstring>
#include <cwchar>

#include "cipc/trace.h"

namespace DBG {

std::wstring widenText(const char* text) {
  std::wstring out;
  if (!text) return out;
  size_t left = std::strlen(text);
  out.reserve(left);
  std::mbstate_t state{};
  while (left > 0) {
    wchar_t wc = 0;
    size_t n = std::mbrtowc(&wc, text, left, &state);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      out.push_back(L'?');
      state = std::mbstate_t{};
      n = 1;
    } else if (n == 0) {
      break;
    } else {
      out.push_back(wc);
    }
    text += n;
    left -= n;
  }
  return out;
}

std::string narrowText(const wchar_t* text) {
  std::string out;
  if (!text) return out;
  std::mbstate_t state{};
  char buf[MB_LEN_MAX];
  for (; *text; ++text) {
    size_t n = std::wcrtomb(buf, *text, &state);
    if (n == static_cast<size_t>(-1)) {
      out.push_back('?');
      state = std::mbstate_t{};
    } else {
      out.append(buf, n);
    }
  }
  return out;
}

}  // namespace DBG
