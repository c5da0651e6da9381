// Sink of kind 1: lines go into the buffer of a wide stream (the process's std::wcerr when configured), so
// they interleave with what the program itself writes there. One lock per sink keeps each line whole.
// A stream that sits on a C FILE (std::wcerr synchronised with stdio) gets its lines as multibyte text
// written to that FILE: wide writes would make the FILE wide-oriented for good, and every later byte write
// of the host to it (fprintf(stderr), std::cerr) would be lost.
#pragma once

#include <cstdio>
#include <mutex>
#include <ostream>

#include "cipc/trace.h"

namespace DBG {

class ZT_LoggerWOStream : public ZT_LoggerBase {
 public:
  ZT_LoggerWOStream(const wchar_t* kindName, std::wostream& target);
  ~ZT_LoggerWOStream() override;

  void close() override;
  // "%08u\t<time>\t[%05d] " and the finished line; a stream in a failed state drops the line.
  void write(uint32_t sequence, const std::wstring& line, uint64_t time, bool system) override;

 private:
  std::wostream stream_;
  FILE* file_;  // the C FILE under the stream's buffer, or null
  std::mutex lock_;
};

}  // namespace DBG
