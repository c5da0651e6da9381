// Joining key paths: the fixed rule every key helper applies before it calls the registry.
#include "registry/key_path.h"

#include <cstdio>

namespace cipc::registry {

bool join_key_path(char (&out)[kMaxKeyPath + 1], const char* path, const char* sub_key) {
  if (!path) path = "";
  if (!sub_key) sub_key = "";
  const char* format = (*path && *sub_key) ? "%s\\%s" : "%s%s";
  int n = std::snprintf(out, sizeof out, format, path, sub_key);
  return n >= 0 && static_cast<size_t>(n) <= kMaxKeyPath;
}

}  // namespace cipc::registry
