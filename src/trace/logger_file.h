// Sink of kind 0: a narrow text file kept in a bounded ring. The file in use always ends in "_0.dtv"; past
// the size limit it takes the next free number of the ring (or replaces the oldest when the ring is full)
// and a fresh "_0.dtv" starts whose header names it. Every opening writes a start line, closing a stop line.
// One process-wide recursive lock covers every operation, so lines never mix and never cross a rotation.
#pragma once

#include <fstream>
#include <string>

#include "cipc/trace.h"

namespace DBG {

class ZT_LoggerFile : public ZT_LoggerBase {
 public:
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
  bool open(const std::wstring& path, bool truncate);
  void writeOpening(bool header, const std::wstring& previous);

  std::wstring basePath_;
  std::wstring currentPath_;
  std::ofstream stream_;
  uint32_t maxIndex_;
  uint32_t sizeLimit_;
};

}  // namespace DBG
