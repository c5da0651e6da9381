// A fixed-size text buffer with the few number formats the crash report needs. It never allocates and calls
// nothing but memcpy, so a signal handler may use it; text that does not fit is cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace crash {

template <size_t N>
class LineBuffer {
 public:
  LineBuffer() { text_[0] = '\0'; }

  LineBuffer& text(const char* s) {
    if (!s) return *this;
    return bytes(s, std::strlen(s));
  }
  LineBuffer& bytes(const char* s, size_t n) {
    if (n > N - 1 - size_) n = N - 1 - size_;
    std::memcpy(text_ + size_, s, n);
    size_ += n;
    text_[size_] = '\0';
    return *this;
  }
  LineBuffer& ch(char c) { return bytes(&c, 1); }

  // Upper-case hex with at least minDigits digits ("%8.8X" for 32-bit values; wider values are not cut).
  LineBuffer& hex(uint64_t v, int minDigits = 8) {
    if (minDigits > 16) minDigits = 16;
    char tmp[16];
    int n = 0;
    do {
      tmp[n++] = "0123456789ABCDEF"[v & 0xF];
      v >>= 4;
    } while (v && n < 16);
    while (n < minDigits) tmp[n++] = '0';
    while (n) ch(tmp[--n]);
    return *this;
  }
  LineBuffer& dec(uint64_t v) {
    char tmp[20];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n) ch(tmp[--n]);
    return *this;
  }
  // "%+ld": a sign always.
  LineBuffer& signedDec(int64_t v) {
    ch(v < 0 ? '-' : '+');
    return dec(v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
  }
  // Two digits, for dates and times.
  LineBuffer& two(unsigned v) { return ch(static_cast<char>('0' + v / 10 % 10)).ch(static_cast<char>('0' + v % 10)); }

  void clear() {
    size_ = 0;
    text_[0] = '\0';
  }
  const char* c_str() const { return text_; }
  size_t size() const { return size_; }

 private:
  char text_[N];
  size_t size_ = 0;
};

}  // namespace crash
