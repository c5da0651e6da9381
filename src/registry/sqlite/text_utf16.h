// Text conversions of the Linux store. Wide texts are held as UTF-16LE bytes, as the Windows registry holds
// them, narrow ones as given; a text read in the other form is converted (narrow meaning UTF-8). Converting
// texts, invalid input becomes U+FFFD; nothing is read beyond the given length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cipc/registry.h"

namespace cipc::registry {

// UTF-8 bytes (embedded zeros kept) to UTF-16LE bytes.
std::string utf8_to_utf16le(const char* text, size_t bytes);

// UTF-16LE bytes to UTF-8; an odd last byte is dropped.
std::string utf16le_to_utf8(const std::string& bytes);

// A zero-terminated 16-bit text (a value name) to UTF-8; null gives "". A lone surrogate keeps its own
// three-byte form (as in WTF-8), so that different names never meet as one.
std::string utf16_name_to_utf8(const char16_t* name);

// True for the types whose data is text (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ).
bool is_text_type(uint32_t type);

}  // namespace cipc::registry
