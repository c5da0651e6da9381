// Identity, clocks and environment on Windows.
#include <windows.h>
#include <process.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "platform/platform.h"

namespace platform {

std::string computer_name() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  // On success size becomes the length without the terminating null.
  if (!GetComputerNameA(name, &size)) return std::string();
  return std::string(name, size);
}

bool pipe_servers_supported(uint32_t* version) {
  const DWORD v = GetVersion();
  if (version) *version = v;
  // The high bit is set only on the Windows 9x family, which cannot create named pipes.
  return (v & 0x80000000u) == 0;
}

uint32_t current_process_id() { return static_cast<uint32_t>(_getpid()); }

uint32_t current_thread_id() { return GetCurrentThreadId(); }

uint64_t local_time_ms_since_1601() {
  FILETIME utc, local;
  GetSystemTimeAsFileTime(&utc);
  FileTimeToLocalFileTime(&utc, &local);
  const uint64_t ticks = (static_cast<uint64_t>(local.dwHighDateTime) << 32) | local.dwLowDateTime;
  // FILETIME counts 100 ns units, 10000 to a millisecond: 25000 ticks give 2.
  return ticks / 10000;
}

int64_t time_seconds() { return static_cast<int64_t>(_time64(nullptr)); }

std::string ctime_text(int64_t seconds_since_1970) {
  const __time64_t t = seconds_since_1970;
  const char* text = _ctime64(&t);
  // Null for a time it cannot represent, such as a negative one.
  if (!text) return std::string();
  std::string s(text);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

uint64_t tick_ms() { return GetTickCount64(); }

std::string command_line() {
  const char* line = GetCommandLineA();
  return line ? line : "";
}

bool get_env(const char* name, std::string* value) {
  std::vector<char> buffer(256);
  for (;;) {
    // A variable set to an empty value also returns 0; clearing the error first tells it from a
    // missing one.
    SetLastError(0);
    const DWORD n = GetEnvironmentVariableA(name, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0 && GetLastError() != 0) return false;
    if (n < buffer.size()) {
      if (value) value->assign(buffer.data(), n);
      return true;
    }
    // When the buffer is too small, n counts the terminating null: a 300-character value returns
    // 301, and the retry returns 300, which fits. The loop covers a value that grows between
    // calls.
    buffer.resize(n);
  }
}

// A null value removes the variable.
bool set_env(const char* name, const char* value) { return SetEnvironmentVariableA(name, value) != FALSE; }

}  // namespace platform
