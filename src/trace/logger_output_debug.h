// Sink of kind 2: each finished line, unchanged, to the debugger output (the system log on Linux).
// Needs no lock: every line is one call of the platform.
#pragma once

#include "cipc/trace.h"

namespace DBG {

class ZT_LoggerOutputDebug : public ZT_LoggerBase {
 public:
  explicit ZT_LoggerOutputDebug(const wchar_t* kindName) : ZT_LoggerBase(kindName) {}

  void close() override {}
  void write(uint32_t sequence, const std::wstring& line, uint64_t time, bool system) override;
};

}  // namespace DBG
