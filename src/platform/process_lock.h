// A lock that every process of this machine naming the same path shares: what the rotating trace file
// takes so that processes sharing one trace name never rotate at once nor write over each other's lines.
// The system releases it when its holder dies, so a crashed process never leaves it taken. A child made by
// fork() gets a lock of its own on first use, so that parent and child exclude each other too.
// Not re-entrant across objects: one holder per object at a time (callers count their own nesting).
#pragma once

#include <cstdint>
#include <string>

namespace platform {

class ProcessLock {
 public:
  // path names the lock: on posix a lock file created beside the files it guards; on Windows it only
  // seeds the name of a machine-local mutex (no file).
  explicit ProcessLock(const std::wstring& path);
  ~ProcessLock();
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

  // False when the lock could not be made; lock then answers true at once and unlock does nothing.
  bool valid() const { return handle_ != kNone; }
  // Waits at most timeout_ms (0: one try) for the lock; false only when another holder kept it that long
  // (true also when the system cannot lock this file at all). A holder may keep it for ever (stopped in a
  // debugger, suspended), so nothing waits without bound.
  bool lock(uint32_t timeout_ms);
  void unlock();

 private:
  static constexpr intptr_t kNone = -1;
  intptr_t handle_ = kNone;  // file descriptor on posix, mutex HANDLE on Windows
  std::wstring path_;
  uint32_t owner_ = 0;  // posix: the process that opened handle_
};

}  // namespace platform
