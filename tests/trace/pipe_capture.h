// A stand-in for the trace viewer in tests: serves pipe paths (the viewer's own reader) on a thread and keeps
// every byte that arrives, per pipe, plus the number of connections that have ended.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipe_reader.h"
#include "platform/platform.h"

class PipeCapture {
 public:
  explicit PipeCapture(const std::vector<std::string>& paths, uint32_t instances = 4);
  ~PipeCapture();
  PipeCapture(const PipeCapture&) = delete;
  PipeCapture& operator=(const PipeCapture&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string bytes(size_t pipe = 0);
  // Waits up to timeout_ms until done(bytes of pipe, connections ended so far) holds.
  bool waitFor(const std::function<bool(const std::string& bytes, size_t closed)>& done, size_t pipe = 0,
               int timeout_ms = 10000);

 private:
  traceview::PipeReader reader_;
  bool ok_ = false;
  std::string error_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> bytes_;
  std::vector<size_t> closed_;
  std::thread thread_;
};

// A viewer that takes one connection on path and then never reads (a paused terminal, a stopped process).
// Closing it ends the connection, so that a write still blocked on it fails.
class StalledViewer {
 public:
  explicit StalledViewer(const char* path);
  ~StalledViewer();
  StalledViewer(const StalledViewer&) = delete;
  StalledViewer& operator=(const StalledViewer&) = delete;

  bool ok() const;
  void close();

 private:
  platform::Handle server_;
  std::thread accept_;
};

// The zero-terminated messages of bytes (each with its zero byte) that this process sent: other processes that
// load the library may trace to the same pipe while a test runs. A message is ours when it carries our process
// id as "[<pid>] ", padded to 5 characters or not.
std::string ownMessages(const std::string& bytes);

inline const char* const kTracePipe = "\\\\.\\pipe\\DebugA1";
inline const char* const kPlainPipe = "\\\\.\\pipe\\Debug";
