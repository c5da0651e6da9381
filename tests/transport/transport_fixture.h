// Shared pieces of the transport tests: a trace sink that keeps the lines, a builder of raw wire messages,
// an endpoint that records what the poll loop hands it, and the peer process.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "child_process.h"
#include "cipc/cipc.h"
#include "cipc/trace.h"
#include "temp_dir.h"
#include "transport/header_codec.h"

namespace transport_test {

// Keeps every trace line (the client owns the sink; the lines live here).
struct TraceLines {
  // Held by the sink's write() and by both searches, because a trace line may arrive from another
  // thread while a test is looking.
  std::mutex mutex;
  std::vector<std::string> lines;
  bool contains(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Counts lines, not occurrences: a line holding the text twice adds one.
  int count(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex);
    int n = 0;
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
};

// Borrows the TraceLines it writes to, so these must outlive the sink. Lines are narrowed on
// arrival, which lets tests search with plain strings.
class CaptureSink : public DBG::TraceSink {
 public:
  explicit CaptureSink(TraceLines* out) : out_(out) {}
  void write(uint32_t, const std::wstring& line, uint64_t, bool) override {
    std::lock_guard<std::mutex> hold(out_->mutex);
    out_->lines.push_back(DBG::narrowText(line.c_str()));
  }

 private:
  TraceLines* out_;
};

// Captures trace lines at every level for the life of the object.
class TraceCapture {
 public:
  // The old mask is saved here and put back by the destructor.
  explicit TraceCapture(uint32_t mask = 0x283F) {
    auto& client = DBG::DBG_Client2::instance();
    old_mask_ = client.setMask(mask);
    client.addSink(new CaptureSink(&lines_));
  }
  // The sinks go first: CaptureSink points into lines_, which is destroyed right after this body.
  // removeSinks() takes no argument, so it cannot single out this object's sink; do not nest
  // captures.
  ~TraceCapture() {
    auto& client = DBG::DBG_Client2::instance();
    client.removeSinks();
    client.setMask(old_mask_);
  }
  bool contains(const std::string& text) { return lines_.contains(text); }
  int count(const std::string& text) { return lines_.count(text); }

 private:
  TraceLines lines_;
  uint32_t old_mask_;
};

// 32-bit FNV-1a: xor the byte, then multiply, wrapping modulo 2^32. For n = 0 the result is the
// start value 2166136261, not 0.
inline uint32_t fnv1a(const void* data, size_t n) {
  uint32_t h = 2166136261u;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// Repeatable test bytes: seed 1 starts 7, 138, 13 (2 * 131 + 7 = 269, less 256). The first term
// alone would repeat every 256 bytes; i >> 11 shifts the values by one per 2048 bytes, so blocks
// swapped or lost at that size change the data.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t((i * 131 + seed * 7 + (i >> 11)) & 0xFF);
  return v;
}

// Bytes of one message on the wire: a header as a sender writes it, then extension and payload.
struct WireMessage {
  uint32_t magic = CIPC_HEADER_MAGIC;
  uint32_t command = 7;
  uint32_t mode = 0;
  uint32_t callback = 0;
  uint32_t status = 0;
  std::string node = "\\\\.\\Pipe";
  std::string port = "PEER";
  std::string extension;        // written when has_extension
  bool has_extension = false;
  std::vector<uint8_t> payload;
  // Any value from 0 up is written as it stands, which lets a test announce a length that does not
  // match the bytes.
  int64_t length = -1;          // -1: the true length
  // Cuts the body short while the header keeps its numbers. Must not exceed extension plus
  // payload, since bytes() uses it as an iterator offset.
  int64_t after_header = -1;    // bytes written after the header; -1: all

  // Example: an extension and 10 payload bytes give a rest of 42, so data_length is 42, length is
  // 104 + 42 = 146 and 146 bytes come out. With after_header = 5 only 109 come out, and the header
  // still says 146.
  std::vector<uint8_t> bytes() const {
    ipc_hdr h{};
    h.magic = magic;
    h.command = command;
    h.mode = mode | (has_extension ? uint32_t(HAS_EXTENSION) : 0u);
    h.adata.callback = callback;
    h.status = status;
    // The header starts zeroed, so a shorter name is zero-padded; one of 32 bytes or more fills
    // the field and has no terminator.
    std::memcpy(h.source_node, node.data(), std::min<size_t>(node.size(), 32));
    std::memcpy(h.source_port, port.data(), std::min<size_t>(port.size(), 32));
    std::vector<uint8_t> rest;
    if (has_extension) {
      // The extension takes 32 bytes on the wire whatever its text length; resize() supplies the
      // zero padding.
      rest.resize(32);
      std::memcpy(rest.data(), extension.data(), std::min<size_t>(extension.size(), 32));
    }
    rest.insert(rest.end(), payload.begin(), payload.end());
    h.data_length = int32_t(rest.size());
    h.length = length >= 0 ? uint32_t(length) : uint32_t(104 + rest.size());
    std::vector<uint8_t> out(104);
    cipc_transport::encode_header(h, out.data());
    size_t n = after_header >= 0 ? size_t(after_header) : rest.size();
    out.insert(out.end(), rest.begin(), rest.begin() + long(n));
    return out;
  }
};

// Messages follow each other without a separator, so a receiver has to find the borders from the
// headers.
inline std::vector<uint8_t> concat(const std::vector<WireMessage>& messages) {
  std::vector<uint8_t> all;
  for (const auto& m : messages) {
    auto b = m.bytes();
    all.insert(all.end(), b.begin(), b.end());
  }
  return all;
}

// One message as the endpoint saw it.
struct Seen {
  // Holds copies and a hash instead of pointers, so a test can check it after the callback has
  // returned.
  uint32_t command, length, mode, status, callback;
  int32_t data_length;
  bool has_data;
  uint32_t hash;
  std::string node, port, extension;
};

// Absent data hashes to 0, while present but empty data gives fnv1a's start value. data_length
// must not be negative when data is set, as it is cast to size_t.
inline Seen seen_of(const ipc_hdr* h) {
  Seen s{h->command, h->length, h->mode, h->status, h->adata.callback, h->data_length, h->data != nullptr,
         h->data ? fnv1a(h->data, size_t(h->data_length)) : 0u, std::string(h->source_node, strnlen(h->source_node, 32)),
         std::string(h->source_port, strnlen(h->source_port, 32)), ""};
  // The extension is read from the 32 bytes in front of data, so data is expected to point past
  // it, at the payload.
  if ((h->mode & HAS_EXTENSION) && h->data)
    s.extension = std::string(static_cast<const char*>(h->data) - 32, strnlen(static_cast<const char*>(h->data) - 32, 32));
  return s;
}

// An endpoint that records callbacks; behaviour can be steered per test.
class Recorder : public Cipc {
 public:
  using Cipc::debug_send;
  using Cipc::report_disconnect;
  std::vector<Seen> messages;
  std::vector<std::string> disconnects;  // node|port
  std::vector<uint32_t> user_events;
  std::vector<uint32_t> window_messages;
  // Optional hooks: each one's result becomes the callback's return value, and an unset hook means
  // 0.
  std::function<uint32_t(ipc_hdr*)> on_message;
  std::function<uint32_t(uint32_t)> on_user_event;
  std::function<uint32_t()> on_disconnect;
  std::function<uint32_t(ipc_msg*)> on_window_message;
  int debug_receives = 0;
  std::vector<std::string> debug_sends;  // node|port of every message sent

  // Records first, then calls the hook, so a hook already finds the current message in
  // messages.back().
  uint32_t callback(ipc_hdr* h) override {
    messages.push_back(seen_of(h));
    return on_message ? on_message(h) : 0;
  }
  uint32_t debug_receive(ipc_hdr*) override {
    ++debug_receives;
    return 0;
  }
  uint32_t debug_send(ipc_hdr*, const char* node, const char* port) override {
    debug_sends.push_back(std::string(node) + "|" + port);
    return 0;
  }
  uint32_t report_disconnect(const char* node, const char* port, Cipc_outport*) override {
    disconnects.push_back(std::string(node) + "|" + port);
    return on_disconnect ? on_disconnect() : 0;
  }
  uint32_t user_event(uint32_t code) override {
    user_events.push_back(code);
    return on_user_event ? on_user_event(code) : 0;
  }
  uint32_t OnWindowsMessage(ipc_msg* m) override {
    window_messages.push_back(m->message);
    return on_window_message ? on_window_message(m) : 0;
  }
};

// Polls until pred holds or ms have passed; returns pred().
inline bool poll_until(Cipc& e, const std::function<bool()>& pred, int ms = 20000) {
  // pred is tested before each poll and once more at the end, so it must be free to run
  // repeatedly. If it holds at the start, nothing is polled.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred() && std::chrono::steady_clock::now() < end) e.poll(50);
  return pred();
}

// A peer process writing raw wire bytes to \\.\Pipe\<port>.
class RawPeer {
 public:
  RawPeer(const std::string& port, const std::vector<uint8_t>& bytes, int chunk = 1 << 20, int delay_ms = 0,
          int linger_ms = 0)
      : file_(dir_.path() / "wire.bin") {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // child is started.
    std::ofstream(file_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
    EXPECT_TRUE(child_.start(cipc_test::helper_path("transport_peer"),
                             {"raw", port, file_.string(), std::to_string(chunk), std::to_string(delay_ms),
                              std::to_string(linger_ms)}));
  }
  // -1 stands for a wait that did not succeed; otherwise the child's own exit code is returned.
  int wait(int ms = 30000) {
    int code = -1;
    return child_.wait(ms, &code) ? code : -1;
  }
  bool running() const { return child_.running(); }

 private:
  // The order matters: file_ is built from dir_, and on destruction child_ goes before the
  // directory that holds its input.
  cipc_test::TempDir dir_;
  std::filesystem::path file_;
  cipc_test::ChildProcess child_;
};

// 28 characters leave room for a terminator in the 32-byte port field.
inline std::string port_name(const std::string& tag) { return cipc_test::unique_name(tag).substr(0, 28); }

}  // namespace transport_test
