// Sink of kind 0: a narrow text file kept in a bounded ring. The file in use always ends in "_0.dtv"; past
// the size limit it takes the next free number of the ring (or replaces the oldest when the ring is full)
// and a fresh "_0.dtv" starts whose header names it. Every opening writes a start line, closing a stop line.
// One process-wide recursive lock covers every operation, so lines never mix and never cross a rotation.
// Processes sharing one trace name share the files too: every line and every rotation also holds a lock
// of all processes (named after the ring), each line is appended at the file's end, and a rotation decides
// from the files on disk, so a process whose file another one moved into the ring just follows into the
// new file. A process that keeps that lock (stopped in a debugger, suspended) must not stop the others: a
// line waits kRingLockWaitMs for it, then is appended without it and without rotating (the file in use
// grows past the limit meanwhile), and for kRingLockPauseMs the lock is only tried, not waited for.
#pragma once

#include <ext/stdio_filebuf.h>

#include <memory>
#include <ostream>
#include <string>

#include "cipc/trace.h"

namespace platform {
class ProcessLock;
}

namespace DBG {

class ZT_LoggerFile : public ZT_LoggerBase {
 public:
  static constexpr uint32_t kRingLockWaitMs = 1000;
  static constexpr uint32_t kRingLockPauseMs = 10000;

  // Opens (and rotates, when full) the file before returning. %NAME% in path is expanded; a missing
  // directory is created (one level), else TEMP is used (then TMPDIR and /tmp on Linux).
  ZT_LoggerFile(const wchar_t* kindName, const std::wstring& path, const std::wstring& filePrefix,
                uint32_t maxIndex, uint32_t sizeLimit);
  ~ZT_LoggerFile() override;

  bool isReady() override;
  void close() override;
  void write(uint32_t sequence, const std::wstring& line, uint64_t time, bool system) override;

  const std::wstring& currentPath() const { return currentPath_; }
  const std::wstring& basePath() const { return basePath_; }

 private:
  void setPath(const std::wstring& path, const std::wstring& filePrefix);
  void rotate();
  void checkSize();
  void closeFile();
  bool open(const std::wstring& path);
  void startFile(const std::wstring& path, const std::wstring& previous);
  bool isOpen() const { return file_ != nullptr; }
  void closeStream();
  void writeOpening(bool header, const std::wstring& previous);
  bool takeRingLock();

  // Holds the process-wide file lock and, at the outermost level, the lock of all processes on the ring.
  class Hold;
  friend class Hold;

  std::wstring basePath_;
  std::wstring currentPath_;
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> file_;
  std::ostream stream_{nullptr};  // bad while no file is open
  uint32_t maxIndex_;
  uint32_t sizeLimit_;
  std::unique_ptr<platform::ProcessLock> ringLock_;
  int ringLockDepth_ = 0;
  bool ringHeld_ = true;          // whether the outermost Hold got the ring's lock (rotating needs it)
  uint64_t ringPausedUntil_ = 0;  // tick_ms before which the ring's lock is only tried
};

}  // namespace DBG
