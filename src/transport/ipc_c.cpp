// The ipc_* functions: each checks its handle against the registry of live endpoints and passes on to the
// matching operation of Cipc. Traces are written under "ipc_c::" + the function's name.
#include "cipc/ipc_c.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

#include "platform/platform.h"
#include "trace/trace_macro.h"
#include "transport/procedural.h"
#include "transport/trace_text.h"

using cipc_procedural::EndpointCall;
using cipc_transport::err;
using cipc_transport::hex8;

namespace {

constexpr uint32_t kMinBufferSize = 2048;
constexpr uint32_t kBufferGranule = 1024;
constexpr uint32_t kUserEventsPerEndpoint = 1;
constexpr uint32_t kPollSliceMs = 250;  // how long a deletion from another thread may wait for an idle poll

std::atomic<uint32_t> buffer_size_in_force{kMinBufferSize};

// The endpoint of ipc_send without a handle: made on first need, kept for the life of the process.
Cipc* default_send_endpoint = nullptr;
std::mutex default_send_mutex;

uint32_t get_default_send_endpoint(Cipc** endpoint) {
  std::lock_guard<std::mutex> hold(default_send_mutex);
  if (!default_send_endpoint) {
    Cipc* made = new (std::nothrow) Cipc("", 0, 0, 0, 0);
    if (!made) return E_NoMemory;
    if (uint32_t rc = made->create_status) {
      delete made;
      return rc;
    }
    default_send_endpoint = made;
  }
  *endpoint = default_send_endpoint;
  return 0;
}

// The handle of the innermost ipc_poll running on this thread; each poll restores the one it found.
thread_local ipc_handle polled_handle = nullptr;

class PolledHandleScope {
 public:
  explicit PolledHandleScope(ipc_handle handle) : outer_(polled_handle) { polled_handle = handle; }
  ~PolledHandleScope() { polled_handle = outer_; }
  PolledHandleScope(const PolledHandleScope&) = delete;
  PolledHandleScope& operator=(const PolledHandleScope&) = delete;

 private:
  ipc_handle outer_;
};

// A message function may poll its own endpoint again, with another function or none; when that nested poll
// returns, the outer one goes on with its own function (the last one given stays after the outermost).
class MessageFunctionScope {
 public:
  MessageFunctionScope(Cipc_old* endpoint, ipc_message_fn function)
      : endpoint_(endpoint), outer_(endpoint->callback_fn), nested_(endpoint->polls_running++ > 0) {
    endpoint->callback_fn = function ? function : cipc_procedural::default_callback;
  }
  ~MessageFunctionScope() {
    --endpoint_->polls_running;
    if (nested_) endpoint_->callback_fn = outer_;
  }
  MessageFunctionScope(const MessageFunctionScope&) = delete;
  MessageFunctionScope& operator=(const MessageFunctionScope&) = delete;

 private:
  Cipc_old* endpoint_;
  ipc_message_fn outer_;
  bool nested_;
};

}  // namespace

uint32_t ipc_create(const char* name, int instances, ipc_handle* out) {
  return ipc_create_mode(name, instances, MODE_SYMSERVER, out);
}

uint32_t ipc_create_mode(const char* name, int instances, uint32_t mode, ipc_handle* out) {
  // Without a place for the handle the endpoint could never be released.
  if (!out) return E_NullPointer;
  Cipc_old* endpoint = new (std::nothrow)
      Cipc_old(name, uint32_t(instances), kUserEventsPerEndpoint, buffer_size_in_force.load(), mode);
  *out = endpoint;
  if (!endpoint) {
    CIPC_TRACE(DBG::LEVEL_ERROR, "ipc_c::ipc_create", "ipc_create: called new Cipc - E_NoMemory\n");
    return E_NoMemory;
  }
  cipc_procedural::register_endpoint(endpoint);
  CIPC_TRACE(DBG::LEVEL_DEBUG, "ipc_c::ipc_create",
             "ipc_create: called new Cipc - value returned = " << hex8(endpoint) << "\n");
  if (endpoint->create_status != 0)
    CIPC_TRACE(DBG::LEVEL_ERROR, "ipc_c::ipc_create", "ipc_create: result = " << err(endpoint->create_status) << "\n");
  return endpoint->create_status;
}

uint32_t ipc_delete(ipc_handle handle) {
  delete cipc_procedural::unregister_endpoint(handle);
  return 0;
}

uint32_t ipc_poll(ipc_handle handle, uint32_t timeout, ipc_message_fn function) {
  EndpointCall e(handle);
  if (!e) return E_NullPointer;
  MessageFunctionScope stored(e.get(), function);
  if (function) e->current_hdr = nullptr;
  CIPC_TRACE(DBG::LEVEL_DEBUG, "ipc_c::ipc_poll", "ipc_poll: timeout==" << hex8(timeout) << "\n");
  PolledHandleScope polling(handle);
  // The waits are cut into slices, so that a deletion from another thread ends the poll soon also while no
  // message comes; the host's time-out is the idle time of the slices in a row that timed out.
  uint32_t idle = 0;
  for (;;) {
    const uint32_t slice = timeout == platform::kInfinite ? kPollSliceMs : std::min(timeout - idle, kPollSliceMs);
    const uint32_t rc = function ? e->poll(slice) : e->poll(slice, &e->current_hdr);
    // A host function or another thread deleted the endpoint: the deletion happens as this call ends, where
    // nothing of the poll uses it any more.
    if (e->delete_pending) return E_ExitRequested;
    if (rc != E_TimedOut) return rc;
    idle += slice;
    if (timeout != platform::kInfinite && idle >= timeout) return rc;
  }
}

ipc_handle ipc_polled_handle(void) { return polled_handle; }

uint32_t ipc_send(const char* node, const char* port, ipc_handle handle, ipc_hdr* header) {
  return ipc_send_extension(node, port, handle, header, nullptr);
}

uint32_t ipc_send_extension(const char* node, const char* port, ipc_handle handle, ipc_hdr* header,
                            const char* extension) {
  Cipc::set_plain_answer_callbacks();
  EndpointCall call(handle);
  Cipc* e = call.get();
  if (handle) {
    if (!e) {
      CIPC_TRACE(DBG::LEVEL_ERROR, "ipc_c::ipc_send", "ipc_send: illegal handle value (" << hex8(handle) << ")\n");
      return E_NullPointer;
    }
  } else {
    if (uint32_t rc = get_default_send_endpoint(&e)) return rc;
    CIPC_TRACE(DBG::LEVEL_WARNING, "ipc_c::ipc_send", "ipc_send used without specifying control handle\n");
  }
  return extension ? e->send(node, port, header, extension) : e->send(node, port, header);
}

uint32_t ipc_sendport(Cipc_outport* outport, ipc_handle handle, ipc_hdr* header) {
  EndpointCall e(handle);
  if (!e) {
    CIPC_TRACE(DBG::LEVEL_ERROR, "ipc_c::ipc_sendport", "ipc_sendport: illegal handle value\n");
    return E_NullPointer;
  }
  return e->sendport(outport, header);
}

uint32_t ipc_send_batch(const char* node, const char* port, ipc_handle handle, ipc_hdr* const* headers, uint32_t count,
                        uint32_t* sent) {
  Cipc::set_plain_answer_callbacks();
  EndpointCall e(handle);
  if (!e) {
    if (sent) *sent = 0;
    CIPC_TRACE(DBG::LEVEL_ERROR, "ipc_c::ipc_send_batch", "ipc_send_batch: illegal handle value\n");
    return E_NullPointer;
  }
  return e->send_batch(node, port, headers, count, sent);
}

uint32_t ipc_set_outport(const char* node, const char* port, Cipc_outport** out, ipc_handle handle) {
  EndpointCall e(handle);
  if (!e) {
    CIPC_TRACE(DBG::LEVEL_ERROR, "ipc_c::ipc_set_outport", "ipc_set_outport: illegal handle value\n");
    return E_NullPointer;
  }
  return e->set_outport(node, port, out);
}

uint32_t ipc_reply(ipc_handle handle, ipc_hdr* header) {
  EndpointCall e(handle);
  if (!e) {
    CIPC_TRACE(DBG::LEVEL_ERROR, "ipc_c::ipc_reply", "ipc_reply: illegal handle value\n");
    return E_NullPointer;
  }
  return e->reply(header);
}

uint32_t ipc_forget(ipc_handle, ipc_hdr*) {
  CIPC_TRACE(DBG::LEVEL_WARNING, "ipc_c::ipc_forget", "ipc_forget: NO LONGER SUPPORTED in the C library !\n");
  return 0;
}

uint32_t ipc_forget_source(ipc_handle handle, ipc_hdr* header) {
  EndpointCall e(handle);
  if (!e) return E_NullPointer;
  return e->forget(header);
}

uint32_t ipc_add_user_event(ipc_handle handle, ipc_waitable event, ipc_user_event_fn function) {
  EndpointCall e(handle);
  if (!e) return E_NullPointer;
  e->user_event_fn = function ? function : cipc_procedural::default_user_event;
  return e->add_user_event(event, 0);
}

uint32_t ipc_report_in(ipc_handle handle, ipc_report_in_fn function) {
  EndpointCall e(handle);
  if (!e) return E_NullPointer;
  e->report_in_fn = function ? function : cipc_procedural::default_report_in;
  return 0;
}

uint32_t ipc_report_out(ipc_handle handle, ipc_report_out_fn function) {
  EndpointCall e(handle);
  if (!e) return E_NullPointer;
  e->report_out_fn = function ? function : cipc_procedural::default_report_out;
  return 0;
}

uint32_t ipc_report_disconnect(ipc_handle handle, ipc_report_disconnect_fn function) {
  EndpointCall e(handle);
  if (!e) return E_NullPointer;
  e->report_disconnect_fn = function ? function : cipc_procedural::default_report_disconnect;
  return 0;
}

ipc_hdr* ipc_current_hdr(ipc_handle handle) {
  EndpointCall e(handle);
  return e ? e->current_hdr : nullptr;
}

uint32_t ipc_set_user_data(ipc_handle handle, void* data) {
  EndpointCall e(handle);
  if (!e) return E_NullPointer;
  e->user_data = data;
  return 0;
}

void* ipc_user_data(ipc_handle handle) {
  EndpointCall e(handle);
  return e ? e->user_data : nullptr;
}

uint32_t ipc_register_answer_function(ipc_message_fn function) { return Cipc::register_answer_function(function); }

uint32_t ipc_buffer_size(uint32_t size) {
  if (size == 0) return buffer_size_in_force.load();
  uint64_t wanted = size < kMinBufferSize ? kMinBufferSize : size;
  wanted = (wanted + kBufferGranule - 1) / kBufferGranule * kBufferGranule;
  // Sizes near 4 GiB would round past 32 bits; they stay at the largest multiple that fits.
  if (wanted > UINT32_MAX) wanted = UINT32_MAX / kBufferGranule * kBufferGranule;
  buffer_size_in_force.store(uint32_t(wanted));
  return uint32_t(wanted);
}

ipc_lock* ipc_multithread(int on) { return Cipc::multithread(on); }

const char* ipc_mode_name(uint32_t mode) { return Cipc::mode_name(mode); }

uint32_t set_ipc_debug_level(uint32_t level) { return Cipc::set_debug_level(level); }

const char* set_ipc_debug_prefix(const char* prefix) { return Cipc::set_debug_prefix(prefix); }

uint32_t ipc_version(void) { return Cipc::version(); }

uint32_t ipc_set_pipe_access(uint32_t access) { return Cipc::set_pipe_access(access); }
uint32_t ipc_set_max_message_size(uint32_t bytes) { return Cipc::max_message_size(bytes); }

uint32_t ipc_set_send_timeout(uint32_t ms) { return Cipc::send_timeout(ms); }

uint32_t ipc_set_idle_timeout(uint32_t ms) { return Cipc::idle_timeout(ms); }
