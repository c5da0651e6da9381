// Sink of kind 3: one pipe message per line to "\\.\pipe\DebugA1", read by a trace viewer. Disconnected until
// a line finds the viewer's pipe; a failed write disconnects again and the next line reconnects. Nothing is
// buffered while no viewer runs. System lines are not sent.
// A viewer that stops reading (paused terminal, stopped process) must not stop the host: a line waits at most
// kStallWaitMs for room (or for a free instance), then the sink disconnects and drops every line without
// trying the pipe for kStallPauseMs; the first line after the pause connects again.
#pragma once

#include "cipc/trace.h"
#include "platform/platform.h"

namespace DBG {

class ZT_LoggerNamedPipe : public ZT_LoggerBase {
 public:
  static constexpr const char* kPipeName = "\\\\.\\pipe\\DebugA1";
  // The longest text sent; a longer one is cut and still ends in a zero byte.
  static constexpr size_t kMaxText = 1000;
  static constexpr uint32_t kBusyWaitMs = 2500;
  static constexpr uint32_t kStallWaitMs = 1000;
  static constexpr uint32_t kStallPauseMs = 10000;

  explicit ZT_LoggerNamedPipe(const wchar_t* kindName) : ZT_LoggerBase(kindName) {}
  ~ZT_LoggerNamedPipe() override;

  void close() override;
  void write(uint32_t sequence, const std::wstring& line, uint64_t time, bool system) override;

  bool connected() const { return platform::is_valid(pipe_); }

 private:
  bool connect();
  void pauseAfterStall();

  platform::Handle pipe_ = platform::kInvalidHandle;
  uint64_t pausedUntil_ = 0;  // tick_ms before which no line tries the pipe
};

}  // namespace DBG
