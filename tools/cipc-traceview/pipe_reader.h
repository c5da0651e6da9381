// Serves local pipes for the trace viewer: several instances of each pipe name, all overlapped, driven by one
// thread in one wait, so many writing processes are read at once. Bytes of every connection are handed out
// as they arrive; a connection that ends frees its instance for the next writer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace traceview {

class PipeReader {
 public:
  // connection identifies one writer's connection among all instances of all pipes; closed() ends it, and the
  // instance's next writer has a new one.
  struct Handler {
    std::function<bool(size_t pipe, size_t connection, const char* data, size_t size)> data;  // false stops
    std::function<bool(size_t pipe, size_t connection)> closed;                               // false stops
  };

  PipeReader();
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Creates `instances` instances of every pipe path ("\\.\pipe\NAME") and starts waiting for writers.
  // False with a readable reason when a pipe cannot be created (231: another reader serves it).
  bool open(const std::vector<std::string>& paths, uint32_t instances, std::string* error);

  // Delivers what arrives until a handler returns false or stop() is called (from any thread).
  void run(const Handler& handler);
  void stop();

 private:
  struct Instance;
  bool startConnect(Instance& in);
  bool startRead(Instance& in, const Handler& handler, bool* keepGoing);
  bool step(Instance& in, const Handler& handler);
  bool restart(Instance& in, const Handler& handler);
  // An instance whose connect failed is not left out for good: it tries again while the others are served.
  void retryBroken();

  std::vector<std::unique_ptr<Instance>> instances_;
  size_t nextConnection_ = 0;
  platform::Handle stopEvent_;
};

}  // namespace traceview
