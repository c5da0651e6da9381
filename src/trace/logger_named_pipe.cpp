/*
 * Sends each non-system line to the viewer's pipe, connecting on demand. A write formats its text
 * before taking the lock, then connects and sends under it, so pipe_ and pausedUntil_ change only
 * while that lock is held. A timeout starts the pause; other failures lose just the current line.
 */
#include "trace/logger_named_pipe.h"

#include <mutex>
#include <string>

#include "trace/sink_format.h"
#include "trace/sink_locks.h"

namespace DBG {

ZT_LoggerNamedPipe::~ZT_LoggerNamedPipe() {
  try {
    close();
  } catch (...) {
  }
}

// Overlapped, so that a write can give up on a viewer that has stopped reading.
bool ZT_LoggerNamedPipe::connect() {
  if (connected()) return true;
  if (pausedUntil_ != 0 && platform::tick_ms() < pausedUntil_) return false;
  pausedUntil_ = 0;
  platform::Handle h = platform::create_file(kPipeName, platform::kGenericWrite, platform::kFileFlagOverlapped);
  // Another client may take the freed instance between the wait and the reopening, so a busy pipe
  // is waited for again. Only a timed-out wait starts the pause; after any other wait failure the
  // next line retries at once.
  while (!platform::is_valid(h) && platform::get_last_error() == platform::kErrorPipeBusy) {
    if (!platform::wait_named_pipe(kPipeName, kBusyWaitMs)) {
      if (platform::get_last_error() == platform::kErrorSemTimeout) pauseAfterStall();
      break;
    }
    h = platform::create_file(kPipeName, platform::kGenericWrite, platform::kFileFlagOverlapped);
  }
  pipe_ = h;
  return connected();
}

void ZT_LoggerNamedPipe::pauseAfterStall() { pausedUntil_ = platform::tick_ms() + kStallPauseMs; }

void ZT_LoggerNamedPipe::write(uint32_t /*sequence*/, const std::wstring& line, uint64_t time, bool system) {
  if (system) return;
  try {
    std::string text = pipeTraceText(time, platform::current_process_id(), line);
    if (text.size() > kMaxText) text.resize(kMaxText);
    std::lock_guard<std::recursive_mutex> hold(pipeSinkLock());  // connecting, writing, closing: all sinks
    if (!connect()) return;
    uint32_t written = 0;
    // c_str() supplies the terminating zero byte that ends the message for the viewer.
    const uint32_t size = static_cast<uint32_t>(text.size() + 1);
    if (platform::write_file(pipe_, text.c_str(), size, &written, kStallWaitMs) && written == size) return;
    // Read before close(), whose platform call may replace the last error.
    if (platform::get_last_error() == platform::kErrorWaitTimeout) pauseAfterStall();
    close();
  } catch (...) {
  }
}

void ZT_LoggerNamedPipe::close() {
  // write() calls this with the lock already held, which works because the mutex is recursive.
  std::lock_guard<std::recursive_mutex> hold(pipeSinkLock());
  if (!connected()) return;
  platform::close_handle(pipe_);
  pipe_ = platform::kInvalidHandle;
}

}  // namespace DBG
