// The registry as `cipc reg` reads and writes it: names, paths and texts in UTF-8 on both platforms, and
// values of every type. On Linux these are the library's registry helpers, whose store keeps UTF-8. On
// Windows they are the registry's wide calls: the helpers' narrow calls pass text through the ANSI code page,
// which turns whatever it cannot hold into '?'.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cipc/registry.h"

namespace reg_access {

// The program's arguments in UTF-8, argv[0] included. On Windows they are taken from the wide command
// line; argv (code-page text) only when that cannot be matched to argv.
std::vector<std::string> utf8_arguments(int argc, char** argv);

enum class Access {
  kRead,    // query values, list values and sub-keys
  kWrite,   // set and delete values
  kCreate,  // as kWrite, creating the key and any missing key above it
};

// root\path; a path of more than 259 characters is refused with 206 (ERROR_FILENAME_EXCED_RANGE).
uint32_t open_key(HKEY root, const std::string& path, Access access, HKEY* key);
void close_key(HKEY key);

// The name of entry number index of the key (259, no more items, past the last).
uint32_t value_at(HKEY key, uint32_t index, std::string* name);
uint32_t sub_key_at(HKEY key, uint32_t index, std::string* name);

// A value's type and its bytes as stored, except that texts (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) are UTF-8,
// their zero terminators kept.
struct Value {
  uint32_t type = REG_NONE;
  std::string data;
};
uint32_t read_value(HKEY key, const std::string& name, Value* value);
// Stores value as read_value gives it back: a text in UTF-8 with its terminator(s). Types: REG_SZ,
// REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD and REG_BINARY.
uint32_t write_value(HKEY key, const std::string& name, const Value& value);
uint32_t delete_value(HKEY key, const std::string& name);

// Deletes root\path (refused while it has sub-keys), or with tree the key and everything below it. An empty
// path, which would name the root, is refused with 87 (ERROR_INVALID_PARAMETER).
uint32_t delete_key(HKEY root, const std::string& path, bool tree);

}  // namespace reg_access
