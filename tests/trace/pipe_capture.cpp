/*
 * Gives pipe tests two receiving ends: one that drains pipes on a background thread, and one that
 * accepts a connection without reading. The draining thread appends to a buffer per pipe and
 * counts ended connections under one mutex, then signals a condition variable so that a waiting
 * test checks its predicate again. Tests then filter a copy of the buffer down to the messages of
 * their own process.
 */
#include "pipe_capture.h"

#include <chrono>
#include <iomanip>
#include <sstream>

#include "platform/platform.h"

PipeCapture::PipeCapture(const std::vector<std::string>& paths, uint32_t instances)
    : bytes_(paths.size()), closed_(paths.size(), 0) {
  ok_ = reader_.open(paths, instances, &error_);
  if (!ok_) return;
  // Started after a successful open, with bytes_ and closed_ already at full size, so the handlers
  // index them without resizing.
  thread_ = std::thread([this] {
    traceview::PipeReader::Handler handler;
    handler.data = [this](size_t pipe, size_t, const char* data, size_t size) {
      std::lock_guard<std::mutex> hold(lock_);
      bytes_[pipe].append(data, size);
      changed_.notify_all();
      return true;
    };
    handler.closed = [this](size_t pipe, size_t) {
      std::lock_guard<std::mutex> hold(lock_);
      ++closed_[pipe];
      changed_.notify_all();
      return true;
    };
    reader_.run(handler);
  });
}

PipeCapture::~PipeCapture() {
  // The thread sits inside run(), so stop() has to come before the join that waits for it.
  reader_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string PipeCapture::bytes(size_t pipe) {
  std::lock_guard<std::mutex> hold(lock_);
  return bytes_[pipe];
}

// The predicate runs with lock_ held, so it must not call bytes() or waitFor() on the same object.
// On timeout the result is the predicate's last value.
bool PipeCapture::waitFor(const std::function<bool(const std::string&, size_t)>& done, size_t pipe,
                          int timeout_ms) {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                           [&] { return done(bytes_[pipe], closed_[pipe]); });
}

StalledViewer::StalledViewer(const char* path)
    : server_(platform::create_named_pipe(path, platform::kPipeAccessInbound, platform::kPipeTypeByteWait, 1, 4096,
                                          4096, 0, platform::pipe_security())) {
  if (ok()) accept_ = std::thread([this] { platform::connect_named_pipe(server_, nullptr); });
}

StalledViewer::~StalledViewer() { close(); }

bool StalledViewer::ok() const { return platform::is_valid(server_); }

void StalledViewer::close() {
  if (!ok()) return;
  platform::close_handle(server_);
  if (accept_.joinable()) accept_.join();
  // Marks the viewer as closed, which turns the destructor's second close() into a no-op.
  server_ = platform::kInvalidHandle;
}

std::string ownMessages(const std::string& bytes) {
  const std::string pid = std::to_string(platform::current_process_id());
  std::ostringstream padded;
  padded << "[" << std::setw(5) << pid << "] ";
  const std::string plain = "[" + pid + "] ";
  std::string own;
  for (size_t at = 0; at < bytes.size();) {
    size_t end = bytes.find('\0', at);
    // Keeps the zero byte with its message; a last piece without one runs to the end, so "a\0bc"
    // gives "a\0" and "bc".
    end = end == std::string::npos ? bytes.size() : end + 1;
    const std::string message = bytes.substr(at, end - at);
    if (message.find(padded.str()) != std::string::npos || message.find(plain) != std::string::npos) own += message;
    at = end;
  }
  return own;
}
