// The reg command's registry on Linux: the library's helpers, whose narrow texts are UTF-8 already.
#include <cctype>
#include <cstring>

#include "reg_access.h"

namespace reg_access {

namespace {

constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kNoMoreItems = 259;
constexpr uint32_t kErrorInvalidDatatype = 1804;

bool equal_nocase(const char* a, const std::string& b) {
  if (std::strlen(a) != b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The type the key's listing gives the value (names compare as the store compares them).
uint32_t listed_type(HKEY key, const std::string& name, uint32_t* type) {
  std::vector<char> listed(16384);  // the longest value name and its terminator
  for (uint32_t i = 0;; ++i) {
    const uint32_t rc = enum_value(key, nullptr, i, listed.data(), uint32_t(listed.size()), type);
    if (rc == kNoMoreItems) return kErrorFileNotFound;
    if (rc) return rc;
    if (equal_nocase(listed.data(), name)) return 0;
  }
}

// Which of the typed readers takes the value whose stored bytes are data; else the listing's type.
uint32_t type_of(HKEY key, const std::string& name, const std::string& data, uint32_t* type) {
  using Reader = uint32_t (*)(HKEY, const char*, char*, uint32_t);
  const struct {
    uint32_t type;
    Reader read;
  } texts[] = {{REG_SZ, get_sz_value}, {REG_EXPAND_SZ, get_expand_sz_value}, {REG_MULTI_SZ, get_multi_sz_value}};
  std::vector<char> buffer(data.size() + 1);
  for (const auto& t : texts)
    if (t.read(key, name.c_str(), buffer.data(), uint32_t(data.size())) == 0) return *type = t.type, 0;
  uint32_t number = 0;
  if (get_dword_value(key, name.c_str(), &number) == 0) return *type = REG_DWORD, 0;
  return listed_type(key, name, type);
}

}  // namespace

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv, argv + argc}; }

uint32_t open_key(HKEY root, const std::string& path, Access access, HKEY* key) {
  *key = access == Access::kCreate ? ::create_key(root, path.c_str(), nullptr) : ::open_key(root, path.c_str(), nullptr);
  return *key == CIPC_INVALID_KEY ? registry_last_error() : 0;
}

void close_key(HKEY key) { ::close_key(key); }

uint32_t value_at(HKEY key, uint32_t index, std::string* name) {
  std::vector<char> listed(16384);
  uint32_t type = 0;
  if (uint32_t rc = enum_value(key, nullptr, index, listed.data(), uint32_t(listed.size()), &type)) return rc;
  *name = listed.data();
  return 0;
}

uint32_t sub_key_at(HKEY key, uint32_t index, std::string* name) {
  char listed[256];  // the longest key name and its terminator
  if (uint32_t rc = enum_sub_key(key, nullptr, index, listed, sizeof listed)) return rc;
  *name = listed;
  return 0;
}

// The helpers read five types. A read of any other type is refused (1804), but only after it has put the
// value's bytes into the buffer and its size into *size: that is how its bytes are had.
uint32_t read_value(HKEY key, const std::string& name, Value* value) {
  std::string data(256, '\0');
  for (;;) {
    uint32_t size = uint32_t(data.size());
    const uint32_t rc = get_bin_value(key, name.c_str(), data.data(), &size);
    if (rc == kErrorMoreData) {
      data.resize(size);
      continue;
    }
    if (rc && rc != kErrorInvalidDatatype) return rc;
    data.resize(size);
    if (rc == 0) {
      value->type = REG_BINARY;
    } else if (uint32_t type_rc = type_of(key, name, data, &value->type)) {
      return type_rc;
    }
    value->data = std::move(data);
    return 0;
  }
}

uint32_t write_value(HKEY key, const std::string& name, const Value& value) {
  const char* n = name.c_str();
  const std::string& data = value.data;
  switch (value.type) {
    case REG_SZ: return set_sz_value(key, n, data.c_str());
    case REG_EXPAND_SZ: return set_expand_sz_value(key, n, data.c_str());
    case REG_MULTI_SZ: return set_multi_sz_value(key, n, data.data(), uint32_t(data.size()));
    case REG_BINARY: return set_bin_value(key, n, data.data(), uint32_t(data.size()));
    case REG_DWORD: {
      uint32_t number = 0;
      if (data.size() != sizeof number) return kErrorInvalidParameter;
      std::memcpy(&number, data.data(), sizeof number);
      return set_dword_value(key, n, number);
    }
  }
  return kErrorInvalidParameter;
}

uint32_t delete_value(HKEY key, const std::string& name) { return ::delete_value(key, name.c_str()); }

uint32_t delete_key(HKEY root, const std::string& path, bool tree) {
  return tree ? delete_key_tree(root, path.c_str(), nullptr) : ::delete_key(root, path.c_str(), nullptr);
}

}  // namespace reg_access
