// The reg command's registry on Windows: the registry's wide calls, with UTF-8 converted to UTF-16 and back.
// The library's helpers would do for ASCII only; their narrow calls go through the ANSI code page.
#include "reg_access.h"  // first: it brings <windows.h>, which <shellapi.h> needs

#include <shellapi.h>

#include <cstring>
#include <cwchar>

namespace reg_access {

namespace {

constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorFilenameExcedRange = 206;
constexpr size_t kMaxKeyPath = 259;  // the helpers' limit, kept so that the tool refuses what they refuse

// Invalid UTF-8 becomes U+FFFD; zeros are kept.
std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n);
  return out;
}

std::string utf8(const wchar_t* text, size_t length) {
  if (length == 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, int(length), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, int(length), out.data(), n, nullptr, nullptr);
  return out;
}

bool is_text(uint32_t type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

uint32_t status(LONG rc) { return static_cast<uint32_t>(rc); }

}  // namespace

// main's argv has come through the ANSI code page. The sub-command's arguments are the last argc - 1 of the
// wide command line, when that is the program, the sub-command's name (argv[0]) and as many more.
std::vector<std::string> utf8_arguments(int argc, char** argv) {
  std::vector<std::string> out(argv, argv + argc);
  int wide_count = 0;
  LPWSTR* wide_args = CommandLineToArgvW(GetCommandLineW(), &wide_count);
  if (!wide_args) return out;
  if (argc >= 1 && wide_count == argc + 1 && wide(argv[0]) == wide_args[1])
    for (int i = 1; i < argc; ++i) out[i] = utf8(wide_args[i + 1], std::wcslen(wide_args[i + 1]));
  LocalFree(wide_args);
  return out;
}

uint32_t open_key(HKEY root, const std::string& path, Access access, HKEY* key) {
  const std::wstring p = wide(path);
  if (p.size() > kMaxKeyPath) return kErrorFilenameExcedRange;
  switch (access) {
    case Access::kRead: return status(RegOpenKeyExW(root, p.c_str(), 0, KEY_READ, key));
    case Access::kWrite: return status(RegOpenKeyExW(root, p.c_str(), 0, KEY_SET_VALUE, key));
    case Access::kCreate:
      return status(
          RegCreateKeyExW(root, p.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, key, nullptr));
  }
  return kErrorInvalidParameter;
}

void close_key(HKEY key) { RegCloseKey(key); }

uint32_t value_at(HKEY key, uint32_t index, std::string* name) {
  std::wstring listed(16384, L'\0');  // the longest value name and its terminator
  DWORD length = DWORD(listed.size());
  if (LONG rc = RegEnumValueW(key, index, listed.data(), &length, nullptr, nullptr, nullptr, nullptr)) return status(rc);
  *name = utf8(listed.data(), length);
  return 0;
}

uint32_t sub_key_at(HKEY key, uint32_t index, std::string* name) {
  wchar_t listed[256];  // the longest key name and its terminator
  DWORD length = 256;
  if (LONG rc = RegEnumKeyExW(key, index, listed, &length, nullptr, nullptr, nullptr, nullptr)) return status(rc);
  *name = utf8(listed, length);
  return 0;
}

uint32_t read_value(HKEY key, const std::string& name, Value* value) {
  const std::wstring n = wide(name);
  std::string data(256, '\0');
  DWORD type = 0;
  for (;;) {
    DWORD size = DWORD(data.size());
    const LONG rc = RegQueryValueExW(key, n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    data.resize(size);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc) return status(rc);
    break;
  }
  value->type = type;
  if (is_text(type)) {
    std::wstring units(data.size() / 2, L'\0');
    std::memcpy(units.data(), data.data(), units.size() * 2);
    data = utf8(units.data(), units.size());
  }
  value->data = std::move(data);
  return 0;
}

uint32_t write_value(HKEY key, const std::string& name, const Value& value) {
  std::string bytes = value.data;
  if (is_text(value.type)) {
    const std::wstring units = wide(value.data);
    bytes.assign(reinterpret_cast<const char*>(units.data()), units.size() * 2);
  }
  return status(RegSetValueExW(key, wide(name).c_str(), 0, value.type, reinterpret_cast<const BYTE*>(bytes.data()),
                               DWORD(bytes.size())));
}

uint32_t delete_value(HKEY key, const std::string& name) { return status(RegDeleteValueW(key, wide(name).c_str())); }

uint32_t delete_key(HKEY root, const std::string& path, bool tree) {
  const std::wstring p = wide(path);
  if (p.size() > kMaxKeyPath) return kErrorFilenameExcedRange;
  if (p.empty()) return kErrorInvalidParameter;
  return status(tree ? RegDeleteTreeW(root, p.c_str()) : RegDeleteKeyW(root, p.c_str()));
}

}  // namespace reg_access
