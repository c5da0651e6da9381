// Small formatting helpers of the transport's trace texts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "status/code_text.h"

namespace cipc_transport {

// A pointer, handle or value in the "0x%08X" form (wider values keep all their digits).
inline std::string hex8(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
  return text;
}
inline std::string hex8(const void* p) { return hex8(reinterpret_cast<uintptr_t>(p)); }

// The errstr text of a status code, in a string of its own: errstr's buffer belongs to the host.
inline std::string err(uint32_t code) {
  char buffer[cipc::status::kCodeTextSize];
  return cipc::status::code_text(static_cast<int32_t>(code), buffer);
}

}  // namespace cipc_transport
