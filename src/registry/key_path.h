// Joining a key path and a sub-key path into the one path the registry calls receive.
#pragma once

#include <cstddef>

namespace cipc::registry {

// Longest joined path in characters; the buffer holds one more for the terminator.
constexpr size_t kMaxKeyPath = 259;

// Absent parts count as empty; two non-empty parts are joined with one backslash, otherwise the parts are
// written one after the other. A longer result is cut to kMaxKeyPath characters.
// Returns false when the result was cut.
bool join_key_path(char (&out)[kMaxKeyPath + 1], const char* path, const char* sub_key);

}  // namespace cipc::registry
