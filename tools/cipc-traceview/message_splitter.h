// Turns the bytes of one pipe connection into messages. The trace pipe ("DebugA1") ends every message with a
// zero byte; the plain pipe ("Debug") carries text whose lines end in CR, LF or CR LF. Byte streams may cut a
// message anywhere, so the splitter keeps what is not complete yet.
#pragma once

#include <functional>
#include <string>

namespace traceview {

class MessageSplitter {
 public:
  enum Mode { kZeroTerminated, kLineBreaks };
  // A message without an end that grows past this is handed out as it is.
  static constexpr size_t kMaxMessage = 64 * 1024;
  using Emit = std::function<void(const std::string& message)>;

  explicit MessageSplitter(Mode mode) : mode_(mode) {}

  // Messages come out without their terminator and without trailing CR/LF. Empty zero-terminated messages
  // (the second zero byte of a legacy print) are dropped; empty lines are kept.
  void feed(const char* data, size_t size, const Emit& emit);
  // The connection ended: an unfinished message still counts.
  void finish(const Emit& emit);

 private:
  void flush(const Emit& emit);

  Mode mode_;
  std::string pending_;
  bool afterCarriageReturn_ = false;
};

}  // namespace traceview
