// Setting up and releasing inports: the pipe instances of a server endpoint (or the pipe-less poll slots of a
// client-only one), the start of each connect, and the close of one inport.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/platform.h"
#include "trace/trace_macro.h"
#include "transport/inport_ops.h"
#include "transport/records.h"
#include "transport/trace_text.h"
#include "transport/transport_state.h"

using namespace cipc_transport;

namespace cipc_transport {

// The record is overwritten with a default one, so the caller must pass one that owns nothing, or
// its handles and buffers are lost. Success leaves it in NEEDCONNECT with its magic set. When the
// pipe or the event cannot be made, what was taken is released, so create_inpipes can pass the
// same record in again.
uint32_t open_inport(Cipc_inport* inport, int32_t index, const char* port, int32_t instances, uint32_t mode,
                     uint32_t in_size, uint32_t out_size) {
  CIPC_TRACE_SCOPE("ipc::open_inport");
  const platform::PipeSecurity* security = platform::pipe_security();
  if (!security) {
    uint32_t code = platform::get_last_error();
    CIPC_TRACE(DBG::LEVEL_ERROR, "ipc::open_inport", "InitializeSecurityDescriptor failed (" << err(code) << ")\n");
    return code;
  }
  *inport = Cipc_inport{};
  inport->index = index;
  inport->pipe = platform::kInvalidHandle;
  inport->buffer_size = kFirstBufferSize;
  inport->buffer = static_cast<uint8_t*>(std::malloc(size_t(kFirstBufferSize)));
  if (!inport->buffer) {
    CIPC_TRACE(DBG::LEVEL_ERROR, "ipc::open_inport", "ipc_open_inport has got no memory for ipc_header\n");
    return E_NoMemory;
  }
  std::string name = std::string("\\\\.\\Pipe\\") + port;
  // Lower modes keep the invalid pipe handle. create_inpipes then starts no connect, and the slot
  // idles until add_outport_to_poll_list lends it the pipe of an outport.
  if (mode >= MODE_SYMSERVER) {
    uint32_t access = out_size != 0 ? platform::kPipeAccessDuplex : platform::kPipeAccessInbound;
    // The pipe call takes the outgoing size before the incoming one, the reverse of this
    // function's own parameters.
    inport->pipe = platform::create_named_pipe(name.c_str(), access | platform::kFileFlagOverlapped,
                                               platform::kPipeTypeByteWait, uint32_t(instances), out_size, in_size,
                                               kPipeTimeoutMs, security);
    if (!platform::is_valid(inport->pipe)) {
      // Read before tracing and releasing, since either may overwrite the thread's last error.
      uint32_t code = platform::get_last_error();
      CIPC_TRACE(DBG::LEVEL_DEBUG, "ipc::open_inport",
                 "CreateNamedPipe of '" << name << "' failed: " << err(code) << "\n");
      release_inport(inport);
      return code ? code : E_CreateFile;
    }
    CIPC_TRACE(DBG::LEVEL_DEBUG, "ipc::open_inport", "New inport created: handle " << hex8(inport->pipe) << "\n");
  }
  inport->event() = platform::create_event(true);
  if (!platform::is_valid(inport->event())) {
    uint32_t code = platform::get_last_error();
    CIPC_TRACE(DBG::LEVEL_ERROR, "ipc::open_inport", "CreateEvent failed (" << err(code) << ")\n");
    release_inport(inport);
    return code ? code : E_CreateObject;
  }
  // Set last, because connect_client and ipc_close_inport take the magic as proof of a completely
  // set up record.
  inport->magic = CIPC_INPORT_MAGIC;
  inport->phase = NEEDCONNECT;
  return 0;
}

// Frees what a record holds that is not set up completely (a failed open or connect).
void release_inport(Cipc_inport* inport) {
  // The magic is not checked here: open_inport calls this before setting it. Each member is reset
  // after it is freed, so the record keeps no stale handle or pointer.
  if (platform::is_valid(inport->pipe)) platform::close_handle(inport->pipe);
  if (platform::is_valid(inport->event())) platform::close_handle(inport->event());
  std::free(inport->buffer);
  std::free(inport->spill);
  delete inport->moved_header;
  inport->moved_header = nullptr;
  inport->pipe = platform::kInvalidHandle;
  inport->event() = nullptr;
  inport->buffer = nullptr;
  inport->spill = nullptr;
  inport->magic = 0;
}

}  // namespace cipc_transport

// Opens the instances in index order and settles for fewer than asked: only a failure at the first
// one fails the call. With max_instances 5 and a failure at index 3, instances 0 to 2 stay in
// service and the result is 0.
uint32_t Cipc::create_inpipes() {
  CIPC_TRACE_SCOPE("Cipc::create_inpipes");
  inport_element = new (std::nothrow) Cipc_inport[size_t(max_instances)]();
  if (!inport_element) return E_NoMemory;
  TransportLockGuard guard;
  uint32_t rc = 0;
  int32_t i = 0;
  for (; i < max_instances; ++i) {
    // Counts finished instances only. While the lock is paused in a retry below, a scan up to
    // instance_count does not reach the record being opened.
    instance_count = i;
    Cipc_inport* inport = &inport_element[i];
    rc = open_inport(inport, i, port_name, max_instances, mode, in_buffer_size, out_buffer_size);
    // Only a busy pipe name is worth waiting for; other errors end the loop at once. The waits add
    // up to at most 20 * 200 ms = 4 seconds per instance.
    for (int retry = 1; rc == platform::kErrorPipeBusy && retry <= 20; ++retry) {
      {
        // The holder of the name may be an endpoint of this process that another thread is deleting.
        TransportLockPause pause(guard);
        platform::sleep_ms(200);
      }
      rc = open_inport(inport, i, port_name, max_instances, mode, in_buffer_size, out_buffer_size);
      if (rc == 0 && retry > 1)
        CIPC_TRACE(DBG::LEVEL_WARNING, "Cipc::create_inpipes",
                   "Cipc::create: " << retry - 1 << " retries because ERROR_PIPE_BUSY\n");
    }
    if (rc != 0) {
      CIPC_TRACE(DBG::LEVEL_WARNING, "Cipc::create_inpipes", "open_inport: at instance[" << i << "]: " << err(rc) << "\n");
      break;
    }
    wait_handles[i] = inport->event();
    // connect_client schedules its own retry on failure, but that is given up here: the record is
    // released and lies beyond the final instance_count, where run_inport_timers does not look.
    if (platform::is_valid(inport->pipe) && (rc = connect_client(inport)) != 0) {
      CIPC_TRACE(DBG::LEVEL_WARNING, "Cipc::create_inpipes", "conect_client: at instance[" << i << "]: " << err(rc) << "\n");
      release_inport(inport);
      wait_handles[i] = nullptr;
      break;
    }
  }
  // With max_instances 0 the loop body does not run, rc stays 0 and the endpoint is set up without
  // inports.
  if (rc != 0 && i == 0) return rc;
  if (rc != 0) CIPC_TRACE(DBG::LEVEL_VERBOSE, "Cipc::create_inpipes", "ipc_create: communication available\n");
  instance_count = i;
  wait_count = user_event_count + instance_count;
  return 0;
}

namespace {

constexpr int kGoneClientsPerConnect = 64;  // queued clients that came and went, taken in one connect
constexpr uint32_t kFirstRetryMs = 10;
constexpr uint32_t kLastRetryMs = 1000;

// Chooses the trace level only; the back-off is the same for every code.
bool is_resource_error(uint32_t code) {
  switch (code) {
    case 4:      // ERROR_TOO_MANY_OPEN_FILES
    case 8:      // ERROR_NOT_ENOUGH_MEMORY
    case 14:     // ERROR_OUTOFMEMORY
    case 1450:   // ERROR_NO_SYSTEM_RESOURCES
    case 1453:   // ERROR_WORKING_SET_QUOTA
    case 1816:   // ERROR_NOT_ENOUGH_QUOTA
    case 10055:  // WSAENOBUFS
      return true;
    default:
      return false;
  }
}

// A failed connect leaves the instance with nothing pending: the poll loop tries again after a back-off that
// doubles up to a bound, so no failure makes the instance deaf for good. Traced once per run of failures.
uint32_t schedule_connect_retry(Cipc_inport* inport, uint32_t code) {
  // Zero means that no run of failures is under way. Only a successful connect resets it, so the
  // delay keeps growing across attempts.
  bool first = inport->connect_retry_ms == 0;
  // The delays run 10, 20, 40 and so on to 640, then 1000 ms, where they stay.
  inport->connect_retry_ms = first ? kFirstRetryMs : std::min(inport->connect_retry_ms * 2, kLastRetryMs);
  // A nonzero time is what makes next_inport_deadline and run_inport_timers consider this
  // instance.
  inport->connect_retry_at = platform::tick_ms() + inport->connect_retry_ms;
  inport->phase = NEEDCONNECT;
  if (first)
    CIPC_TRACE(is_resource_error(code) ? DBG::LEVEL_WARNING : DBG::LEVEL_ERROR, "Cipc::connect_client",
               "ConnectNamedPipe to handle " << hex8(inport->pipe) << " failed (" << err(code)
                                             << ") - retrying with back-off\n");
  // A code of 0 would read as success to the caller.
  return code ? code : E_ConnectFailed;
}

}  // namespace

// Takes an inport from NEEDCONNECT to CONNECTING, or straight to NEEDREAD if a client is already
// there. On failure the phase stays NEEDCONNECT and a retry time is set, so a caller such as
// run_inport_timers can ignore the result.
uint32_t Cipc::connect_client(Cipc_inport* inport) {
  CIPC_TRACE_SCOPE("Cipc::connect_client");
  if (inport->magic != CIPC_INPORT_MAGIC) {
    CIPC_TRACE(DBG::LEVEL_FATAL, "Cipc::connect_client", "connect_client: bad magic in port structure\n");
    return E_BadMagic;
  }
  if (inport->phase != NEEDCONNECT) {
    CIPC_TRACE(DBG::LEVEL_WARNING, "Cipc::connect_client", "connect_client: phase is " << phase_name(inport->phase) << "\n");
    return E_BadPhase;
  }
  // find_client_inport matches peers by these names, so those of the previous client must not
  // outlive its connection.
  inport->client_node[0] = '\0';
  inport->client_port[0] = '\0';
  // Cleared before the attempt, otherwise the timers would find the old time due on every pass. A
  // failure sets a new one.
  inport->connect_retry_at = 0;
  for (int gone = 0;; ++gone) {
    // An overlapped connect normally returns FALSE and gives its outcome through the last error,
    // so TRUE is handled as a failure.
    if (platform::connect_named_pipe(inport->pipe, &inport->overlapped)) {
      CIPC_TRACE(DBG::LEVEL_ERROR, "Cipc::connect_client", "ConnectNamedPipe with overlap returned TRUE\n");
      return schedule_connect_retry(inport, E_ConnectFailed);
    }
    uint32_t code = platform::get_last_error();
    // A client that came and went leaves the instance to be disconnected before it can accept again; a
    // backlog may hold many of them.
    if (code == platform::kErrorNoData && gone < kGoneClientsPerConnect && platform::disconnect_named_pipe(inport->pipe))
      continue;
    // The client arrived before the call, so no operation is pending that would signal the event.
    // It is set by hand to make the poll loop start the first read.
    if (code == platform::kErrorPipeConnected && platform::set_event(inport->event())) {
      inport->phase = NEEDREAD;
    } else if (code == platform::kErrorIoPending) {
      inport->phase = CONNECTING;
    } else {
      return schedule_connect_retry(inport, code);
    }
    inport->last_activity = platform::tick_ms();
    ++inport->connection;
    // With no message counted, idle_deadline also applies to a client that connects and stays
    // silent.
    inport->messages_received = 0;
    inport->forget_bytes();
    if (inport->connect_retry_ms != 0)
      CIPC_TRACE(DBG::LEVEL_WARNING, "Cipc::connect_client", "instance " << inport->index << " accepts clients again\n");
    inport->connect_retry_ms = 0;
    return 0;
  }
}

uint32_t Cipc::ipc_close_inport(Cipc_inport* inport) {
  CIPC_TRACE_SCOPE("Cipc::ipc_close_inport");
  if (inport->magic != CIPC_INPORT_MAGIC) {
    CIPC_TRACE(DBG::LEVEL_FATAL, "Cipc::ipc_close_inport",
               "ipc_close_inport (" << hex8(inport) << ") has Bad Magic (" << int32_t(inport->magic) << ")\n");
    return E_BadMagic;
  }
  uint32_t rc = 0;
  // A bound outport holds the same pipe handle, copied when the two were linked, so the handle is
  // not closed directly here.
  if (inport->outport) {
    remove_outport_from_poll_list(inport->outport);
  } else if (platform::is_valid(inport->pipe) && !platform::close_handle(inport->pipe)) {
    rc = platform::get_last_error();
    if (rc != 0) {
      CIPC_TRACE(DBG::LEVEL_VERBOSE, "Cipc::ipc_close_inport",
                 "inport " << inport->index << " (client " << inport->client_node << "\\" << inport->client_port
                           << ") close failed (" << err(rc) << ")\n");
    }
  }
  if (rc == 0 && inport->client_node[0]) {
    CIPC_TRACE(DBG::LEVEL_DEBUG, "Cipc::ipc_close_inport",
               "inport " << inport->index << " (client " << inport->client_node << "\\" << inport->client_port
                         << ") closed\n");
  }
  // Memory is freed and the magic cleared even if closing the pipe failed, so a second close ends
  // with E_BadMagic instead of freeing twice.
  std::free(inport->buffer);
  std::free(inport->spill);
  delete inport->moved_header;
  inport->moved_header = nullptr;
  inport->buffer = nullptr;
  inport->spill = nullptr;
  inport->magic = 0;
  return rc;
}
