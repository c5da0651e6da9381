// Folds a contiguous range of another library's return codes onto consecutive codes of the shared space.
// Comparisons are signed; the offset is taken in unsigned arithmetic so that it wraps instead of overflowing.
#include "cipc/status.h"

uint32_t maplibcode(uint32_t base, int32_t code, int32_t okCode, int32_t first, int32_t last) {
  if (code == okCode) return 0;
  const uint32_t ucode = static_cast<uint32_t>(code);
  if (first <= last && first <= code && code <= last) return base + (ucode - static_cast<uint32_t>(first));
  if (first > last && last <= code && code <= first) return base + (static_cast<uint32_t>(first) - ucode);
  return ucode;
}
