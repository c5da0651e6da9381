// The registry primitives on Windows: the native registry, with its status codes passed on unchanged.
#include "registry/registry_backend.h"

#include <vector>

namespace cipc::registry {

namespace {

constexpr uint32_t kErrorNoAccess = 998;  // what the registry answers for absent data of a non-zero size

// The registry calls count in DWORD (unsigned long), the helpers in uint32_t.
uint32_t query_result(LONG rc, DWORD type, DWORD size, uint32_t* type_out, uint32_t* size_out) {
  if (type_out) *type_out = type;
  if (size_out) *size_out = size;
  return static_cast<uint32_t>(rc);
}

}  // namespace

uint32_t reg_open(HKEY parent, const char* path, uint32_t access, HKEY* key) {
  return static_cast<uint32_t>(RegOpenKeyExA(parent, path, 0, access, key));
}

uint32_t reg_create(HKEY parent, const char* path, uint32_t access, HKEY* key) {
  return static_cast<uint32_t>(
      RegCreateKeyExA(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, key, nullptr));
}

uint32_t reg_close(HKEY key) { return static_cast<uint32_t>(RegCloseKey(key)); }

uint32_t reg_delete(HKEY parent, const char* path) { return static_cast<uint32_t>(RegDeleteKeyA(parent, path)); }

uint32_t reg_enum_key(HKEY key, uint32_t index, char* name, uint32_t* length) {
  DWORD n = *length;
  LONG rc = RegEnumKeyExA(key, index, name, &n, nullptr, nullptr, nullptr, nullptr);
  *length = n;
  return static_cast<uint32_t>(rc);
}

uint32_t reg_enum_value(HKEY key, uint32_t index, char* name, uint32_t* length, uint32_t* type) {
  DWORD n = *length, t = 0;
  LONG rc = RegEnumValueA(key, index, name, &n, nullptr, &t, nullptr, nullptr);
  *length = n;
  *type = t;
  return static_cast<uint32_t>(rc);
}

uint32_t reg_query(HKEY key, const char* name, uint32_t* type, void* data, uint32_t* size) {
  DWORD t = 0, n = size ? *size : 0;
  LONG rc = RegQueryValueExA(key, name, nullptr, &t, static_cast<BYTE*>(data), size ? &n : nullptr);
  return query_result(rc, t, n, type, size);
}

uint32_t reg_query_w(HKEY key, const cipc_wchar_t* name, uint32_t* type, void* data, uint32_t* size) {
  DWORD t = 0, n = size ? *size : 0;
  LONG rc = RegQueryValueExW(key, name, nullptr, &t, static_cast<BYTE*>(data), size ? &n : nullptr);
  return query_result(rc, t, n, type, size);
}

uint32_t reg_set(HKEY key, const char* name, uint32_t type, const void* data, uint32_t size) {
  if (!data && size) return kErrorNoAccess;
  const BYTE* bytes = static_cast<const BYTE*>(data);
  // For a text that does not end in a zero the narrow call looks at the byte after the data (and stores it
  // too when it is a zero). Give it a byte of ours there that is not a zero: nothing is read beyond the
  // caller's data and exactly size bytes are stored.
  std::vector<BYTE> padded;
  bool text = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
  if (text && size && bytes[size - 1] != 0) {
    padded.assign(bytes, bytes + size);
    padded.push_back(1);
    bytes = padded.data();
  }
  return static_cast<uint32_t>(RegSetValueExA(key, name, 0, type, bytes, size));
}

uint32_t reg_set_w(HKEY key, const cipc_wchar_t* name, uint32_t type, const void* data, uint32_t size) {
  if (!data && size) return kErrorNoAccess;
  return static_cast<uint32_t>(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size));
}

uint32_t reg_delete_value(HKEY key, const char* name) { return static_cast<uint32_t>(RegDeleteValueA(key, name)); }

uint32_t reg_atomically(HKEY, const std::function<uint32_t()>& steps) { return steps(); }

void reg_set_last_error(uint32_t status) { SetLastError(status); }

uint32_t reg_last_error() { return GetLastError(); }

}  // namespace cipc::registry
