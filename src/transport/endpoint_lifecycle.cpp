// Bringing an endpoint up (Create) and down (the destructor), and closing all its outports.
// Teardown cancels every pending connect and read and waits for it before buffers are freed, so it needs no
// fixed delay; only closing an own outport connection pauses 100 ms, which lets the peer see the close first.
#include <cstring>
#include <new>

#include "platform/platform.h"
#include "trace/trace_macro.h"
#include "transport/outport_table.h"
#include "transport/poll_scope.h"
#include "transport/records.h"
#include "transport/trace_text.h"
#include "transport/transport_state.h"

using namespace cipc_transport;

namespace {

// Server modes need the platform's named-pipe servers.
uint32_t check_pipe_servers() {
  uint32_t version = 0;
  if (!platform::pipe_servers_supported(&version)) {
    CIPC_TRACE(DBG::LEVEL_ERROR, "Cipc::Create", "Operating system version is not NT (" << hex8(version) << ")\n");
    return E_NoOpSysSupport;
  }
  CIPC_TRACE(DBG::LEVEL_VERBOSE, "Cipc::Create", "Operating system version is NT (" << hex8(version) << ")\n");
  return 0;
}

// Closes the inports that create_inpipes set up and frees the three tables; traced under the caller's name.
// Transport lock held.
void release_inports(Cipc& e, const char* traced_as) {
  for (int32_t i = e.instance_count - 1; i >= 0; --i) {
    Cipc_inport* inport = &e.inport_element[i];
    // A pending connect or read writes into this record; end it before anything is freed.
    if ((inport->phase == CONNECTING || inport->phase == READING) && platform::is_valid(inport->pipe))
      platform::cancel_io(inport->pipe, &inport->overlapped);
    if (!platform::close_handle(e.wait_handles[i])) {
      CIPC_TRACE(DBG::LEVEL_WARNING, traced_as,
                 "CloseHandle on event handle number " << i << " failed (" << err(platform::get_last_error())
                                                       << ")\n");
    }
    CIPC_TRACE(DBG::LEVEL_DEBUG, traced_as,
               "&inport_element[" << i << "].phase=" << reinterpret_cast<intptr_t>(&inport->phase) << "\n");
    e.ipc_close_inport(inport);
    inport->magic = 0;
  }
  delete[] e.inport_element;
  delete[] e.wait_handles;
  delete[] e.user_event_codes;
  e.inport_element = nullptr;
  e.wait_handles = nullptr;
  e.user_event_codes = nullptr;
  e.instance_count = e.user_event_count = e.wait_count = 0;
}

// A host may run Create again: to retry after a failure (a busy name), or to come up under another name, mode or
// size. What the endpoint holds from before goes first, as in the destructor: the old pipe instances would keep
// the name, and their descriptors and tables would leak. Every connection is closed, since poll slots and loose
// links live in the inports that go; the outports that set_outport handed to the host stay, closed, so the
// host's pointers stay good and the next send reopens them under the new mode.
void release_earlier_create(Cipc& e) {
  if (!e.inport_element && !e.wait_handles && !e.user_event_codes && !e.outports) return;
  CIPC_TRACE(DBG::LEVEL_VERBOSE, "Cipc::Create", "Create again: what the endpoint held is released first\n");
  TransportLockGuard guard;
  e.close_all_outports(0);
  for (Cipc_outport *o = e.outports, *next = nullptr; o && o->magic == CIPC_OUTPORT_MAGIC; o = next) {
    next = o->next;
    if (!o->host_held) free_outport_record(e, o);
  }
  release_inports(e, "Cipc::Create");
  e.state = kStateNotUp;
}

}  // namespace

uint32_t Cipc::Create(const char* port, uint32_t instances, uint32_t user_events, uint32_t buffer_size,
                      uint32_t mode_arg) {
  CIPC_TRACE_SCOPE("Cipc::Create");
  if (PollScope::polling(*this)) {
    CIPC_TRACE(DBG::LEVEL_ERROR, "Cipc::Create", "Cipc::Create called from a callback of its own poll - refused\n");
    return E_BadPhase;
  }
  if (magic == CIPC_ENDPOINT_MAGIC) release_earlier_create(*this);
  magic = CIPC_ENDPOINT_MAGIC;
  mode = uint16_t(mode_arg);
  max_instances = int16_t(instances);
  max_user_events = int32_t(user_events);
  instance_count = user_event_count = wait_count = polled_outports = 0;

  // A user-event count beyond the limit on its own is refused first: its 32-bit sum with the instances could
  // wrap below the limit and reach the allocation of the tables.
  if (user_events > CIPC_MAX_WAIT_OBJECTS ||
      uint32_t(int32_t(max_instances)) + user_events > CIPC_MAX_WAIT_OBJECTS) {
    CIPC_TRACE(DBG::LEVEL_ERROR, "Cipc::Create",
               "Instances+User events (" << max_instances << "+" << user_events << ") greater than total allowed ("
                                         << int(CIPC_MAX_WAIT_OBJECTS) << ")\n");
    return create_status = E_2ManyEvents;
  }

  inport_element = nullptr;
  wait_handles = nullptr;
  user_event_codes = nullptr;
  std::memset(port_name, 0, sizeof port_name);
  std::memset(local_node, 0, sizeof local_node);
  client_marker = 0;
  callback_protection = nullptr;
  in_buffer_size = mode >= MODE_SYMSERVER ? buffer_size : 0;
  out_buffer_size = mode >= MODE_BIDISERVER ? buffer_size : 0;
  CIPC_TRACE(DBG::LEVEL_VERBOSE, "Cipc::Create", "callback_protection is now " << hex8(callback_protection) << "\n");

  state = kStateNotUp;
  check_debug_prefix();
  if (mode > MODE_BIDISERVER) return create_status = E_OutOfRange;
  CIPC_TRACE(DBG::LEVEL_DEBUG, "Cipc::Create", "Cipc:mode==" << endpoint_mode_name(mode) << "\n");

  uint32_t rc = 0;
  if (mode == MODE_SENDONLY) {
    if (max_instances > 0) return create_status = E_OutOfRange;
    copy_text(port_name, port, sizeof port_name);
    state = kStateSendOnly;
    return create_status = 0;
  }
  if (mode == MODE_CLIENTONLY) {
    if (max_instances == 0) return create_status = E_OutOfRange;
    client_marker = kClientMarker;
  } else if ((rc = check_pipe_servers()) != 0) {
    return create_status = rc;
  }
  // A negative instance count cannot be set up; the sum check above lets it through.
  if (max_instances < 0) return create_status = E_OutOfRange;
  copy_text(port_name, port, sizeof port_name);
  wait_handles = new (std::nothrow) void*[size_t(max_instances) + user_events]();
  if (!wait_handles) return create_status = E_NoMemory;
  if (user_events != 0) {
    user_event_codes = new (std::nothrow) uint32_t[user_events]();
    if (!user_event_codes) return create_status = E_NoMemory;
  }
  if ((rc = create_inpipes()) != 0) return create_status = rc;
  state = mode == MODE_CLIENTONLY ? kStateClientIdle : kStateServing;
  return create_status = 0;
}

Cipc::~Cipc() {
  CIPC_TRACE_SCOPE("Cipc::~Cipc");
  if (magic != CIPC_ENDPOINT_MAGIC) {
    CIPC_TRACE(DBG::LEVEL_FATAL, "Cipc::~Cipc", "delete Cipc called with incorrect structure !\n");
    return;
  }
  TransportLockGuard guard;
  close_all_outports(1);
  delete outport_index;
  outport_index = nullptr;
  release_inports(*this, "Cipc::~Cipc");
  magic = 0;
  CIPC_TRACE(DBG::LEVEL_VERBOSE, "Cipc::~Cipc", "ipc_delete: DONE\n");
}

uint32_t Cipc::remove_outport_from_poll_list(Cipc_outport* outport) {
  if (mode != MODE_CLIENTONLY || !outport->poll_slot) return 0;
  Cipc_inport* slot = outport->poll_slot;
  // The slot's read runs on the outport's connection into the slot's buffer: end it before the slot is free.
  if (slot->phase == READING && platform::is_valid(slot->pipe)) platform::cancel_io(slot->pipe, &slot->overlapped);
  platform::reset_event(slot->event());  // a free slot stays in the wait set and must not wake it
  outport->poll_slot = nullptr;
  slot->outport = nullptr;
  slot->phase = NEEDCONNECT;
  slot->pipe = platform::kInvalidHandle;
  slot->forget_bytes();
  if (--polled_outports == 0) state = kStateClientIdle;
  return 0;
}

uint32_t Cipc::close_all_outports(int delete_records) {
  CIPC_TRACE_SCOPE("Cipc::close_all_outports");
  uint32_t result = 0;
  for (Cipc_outport *o = outports, *next = nullptr; o; o = next) {
    next = o->next;
    if (o->magic != CIPC_OUTPORT_MAGIC) {
      CIPC_TRACE(DBG::LEVEL_FATAL, "Cipc::close_all_outports", "close_all_outports: outport found with bad magic !\n");
      break;
    }
    remove_outport_from_poll_list(o);
    if (o->is_open) {
      if (o->poll_slot) {
        o->poll_slot->outport = nullptr;
        o->poll_slot = nullptr;
        o->pipe = platform::kInvalidHandle;
      } else if (platform::close_handle(o->pipe)) {
        o->pipe = platform::kInvalidHandle;
        CIPC_TRACE(DBG::LEVEL_DEBUG, "Cipc::close_all_outports",
                   "outport to " << o->node << "\\" << o->port << " closed\n");
        platform::sleep_ms(100);
      } else {
        result = platform::get_last_error();
        CIPC_TRACE(DBG::LEVEL_ERROR, "Cipc::close_all_outports",
                   "CloseHandle on outport " << o->node << "\\" << o->port << " failed (" << err(result) << ")\n");
      }
    }
    if (delete_records)
      free_outport_record(*this, o);
    else
      o->is_open = 0;
  }
  if (delete_records) drop_outport_records(*this);  // records behind a damaged one stay unfreed
  release_raw_send_endpoint();
  return result;
}
