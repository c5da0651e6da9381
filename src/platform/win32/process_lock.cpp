// The process lock on Windows: a named mutex of this session, named after the full path in lower case
// (paths ignore case there). A mutex whose holder died is abandoned, and the next waiter gets it.
#include <windows.h>

#include <cwctype>
#include <filesystem>

#include "platform/process_lock.h"

namespace platform {

namespace {

std::wstring mutexName(const std::wstring& path) {
  std::error_code ec;
  std::wstring full = std::filesystem::absolute(path, ec).wstring();
  if (ec) full = path;
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (wchar_t c : full) {
    hash ^= static_cast<uint64_t>(std::towlower(c == L'/' ? L'\\' : c));
    hash *= 1099511628211ull;
  }
  wchar_t name[64];
  swprintf(name, 64, L"Local\\cipc-lock-%016llx", static_cast<unsigned long long>(hash));
  return name;
}

}  // namespace

ProcessLock::ProcessLock(const std::wstring& path) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, mutexName(path).c_str());
  if (mutex) handle_ = reinterpret_cast<intptr_t>(mutex);
}

ProcessLock::~ProcessLock() {
  if (valid()) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool ProcessLock::lock(uint32_t timeout_ms) {
  if (!valid()) return true;
  // An abandoned mutex is held by this thread now; a failed wait cannot lock at all, as if invalid.
  return WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), timeout_ms) != WAIT_TIMEOUT;
}

void ProcessLock::unlock() {
  if (valid()) ReleaseMutex(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace platform
