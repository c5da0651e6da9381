// Small helpers for the platform contract tests: owned handles, pipe paths, a server instance, waits on one
// handle. The same cases run against the real Win32 API (under Wine) and against the posix emulation.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "temp_dir.h"

namespace platform_test {

using platform::Handle;

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Closes the handle when it goes out of scope.
class Owned {
 public:
  Owned() = default;
  explicit Owned(Handle h) : h_(h) {}
  ~Owned() { reset(); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& o) noexcept : h_(o.release()) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  Handle get() const { return h_; }
  bool valid() const { return platform::is_valid(h_); }
  Handle release() {
    Handle h = h_;
    h_ = platform::kInvalidHandle;
    return h;
  }
  void reset() {
    if (valid()) platform::close_handle(h_);
    h_ = platform::kInvalidHandle;
  }

 private:
  Handle h_ = platform::kInvalidHandle;
};

// A fresh pipe path "\\.\pipe\<tag><unique>".
inline std::string unique_pipe(const std::string& tag) {
  return "\\\\.\\pipe\\" + cipc_test::unique_name("cipc_pt_" + tag);
}

// An overlapped server instance of path.
inline Owned server(const std::string& path, uint32_t max_instances = 1,
                    uint32_t access = platform::kPipeAccessDuplex) {
  return Owned(platform::create_named_pipe(path.c_str(), access | platform::kFileFlagOverlapped,
                                           platform::kPipeTypeByteWait, max_instances, 4096, 4096, 30000,
                                           platform::pipe_security()));
}

// A client end of path.
inline Owned client(const std::string& path, uint32_t access = platform::kGenericRead | platform::kGenericWrite,
                    uint32_t flags = 0) {
  return Owned(platform::create_file(path.c_str(), access, flags));
}

// An Overlapped block with an event of its own.
struct Op {
  explicit Op(bool signalled = false) : event(platform::create_event(signalled)) { ov.event = event.get(); }
  bool signalled() const { return platform::wait_for_single_object(event.get(), 0) == platform::kWaitObject0; }
  bool wait(uint32_t ms = 5000) const {
    return platform::wait_for_single_object(event.get(), ms) == platform::kWaitObject0;
  }
  Owned event;
  platform::Overlapped ov;
};

// Connects a server instance to a client that is already there or about to come; true when connected.
inline bool accept_client(Handle pipe, Op& op) {
  if (platform::connect_named_pipe(pipe, &op.ov)) return false;  // never true for an overlapped instance
  const uint32_t err = platform::get_last_error();
  if (err == platform::kErrorPipeConnected) return true;
  if (err != platform::kErrorIoPending || !op.wait()) return false;
  uint32_t bytes = 0;
  return platform::get_overlapped_result(pipe, &op.ov, &bytes);
}

// Starts a connect on a free instance (a disconnected one takes clients again only then, on Windows), opens a
// client and waits for the connect; the client, or an invalid handle on failure.
inline Owned listen_then_connect(Handle pipe, const std::string& path, Op& op) {
  if (platform::connect_named_pipe(pipe, &op.ov) || platform::get_last_error() != platform::kErrorIoPending)
    return Owned();
  Owned c = client(path);
  uint32_t bytes = 0;
  if (!c.valid() || !op.wait() || !platform::get_overlapped_result(pipe, &op.ov, &bytes)) return Owned();
  return c;
}

// A connected server instance and client end.
struct Connection {
  explicit Connection(const std::string& tag, uint32_t client_flags = 0)
      : path(unique_pipe(tag)),
        pipe(server(path)),
        peer(client(path, platform::kGenericRead | platform::kGenericWrite, client_flags)) {
    connected = pipe.valid() && peer.valid() && accept_client(pipe.get(), op);
  }
  std::string path;
  Owned pipe;
  Owned peer;
  Op op;
  bool connected = false;
};

// Writes all of text; true on success.
inline bool write_text(Handle h, const std::string& text) {
  uint32_t written = 0;
  return platform::write_file(h, text.data(), static_cast<uint32_t>(text.size()), &written) &&
         written == text.size();
}

}  // namespace platform_test
