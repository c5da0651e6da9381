// errstr's text of a code, written into storage of the caller's. errstr's own buffer is the host's (valid until
// its next call for a code without a name), so the library's trace lines take their texts from here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cipc::status {

// The longest numeric text, "Error_-2147483648[0x80000000]", has 29 characters.
constexpr size_t kCodeTextSize = 40;

// The system name, else the suite name (both constant), else the numeric text written into buffer.
const char* code_text(int32_t code, char (&buffer)[kCodeTextSize]);

}  // namespace cipc::status
