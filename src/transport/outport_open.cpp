// Creating outport records on demand and opening their connections: an own client connection with exponential
// back-off, or a loose link that borrows the inport through which a client-only peer is connected. In
// MODE_CLIENTONLY every opened outport also becomes a poll slot, so its answers are read by the poll loop.
#include <cstring>
#include <new>
#include <string>

#include "platform/platform.h"
#include "trace/trace_macro.h"
#include "transport/outport_table.h"
#include "transport/records.h"
#include "transport/trace_text.h"
#include "transport/transport_state.h"

using namespace cipc_transport;

namespace {

constexpr uint32_t kFirstWaitMs = 100;
constexpr uint32_t kWaitBudgetMs = 10000;  // failed waits, and also the time spent finding every instance busy

// A closed record for node (normalised) and port, which fit its fields.
Cipc_outport* new_outport(const char* node, const char* port) {
  Cipc_outport* o = new (std::nothrow) Cipc_outport{};
  if (!o) return nullptr;
  o->lock = new (std::nothrow) platform::RecursiveLock;
  if (!o->lock) {
    delete o;
    return nullptr;
  }
  o->magic = CIPC_OUTPORT_MAGIC;
  copy_text(o->node, node, sizeof o->node);
  copy_text(o->port, port, sizeof o->port);
  make_outport_key(o->node, o->port, &o->key);
  o->pipe = platform::kInvalidHandle;
  return o;
}

// The inport through which the loose-link peer node\port is connected now, or none.
Cipc_inport* find_client_inport(Cipc& e, const Cipc_outport* o) {
  if (o->poll_slot) return e.instance_count != 0 ? o->poll_slot : nullptr;
  for (int32_t i = 0; i < e.instance_count; ++i) {
    Cipc_inport* in = &e.inport_element[i];
    bool connected = in->phase == NEEDREAD || in->phase == READING || in->phase == READCOMPLETE;
    if (connected && !in->outport && equal_nocase(in->client_node, o->node) && equal_nocase(in->client_port, o->port))
      return in;
  }
  return nullptr;
}

constexpr int kReclaimAbove = 64;  // records of the library's own that may stay closed before a sweep

// Frees the records that the library made for itself (answer connections, loose links) and nobody uses, so the
// table holds what is open plus a few, however many peers came and went: the closed ones, and those whose own
// connection the peer has left (a peer that ended after its last message; nothing else would ever close it,
// and the next send to that name opens anew). Runs when many are closed, or after kReclaimAbove new records.
void reclaim_closed_records(Cipc& e) {
  int closed = 0;
  for (Cipc_outport* o = e.outports; o; o = o->next)
    if (!o->is_open && !o->host_held) ++closed;
  bool probe_open = e.outport_index && ++e.outport_index->made_since_sweep >= kReclaimAbove;
  if (closed < kReclaimAbove && !probe_open) return;
  if (e.outport_index) e.outport_index->made_since_sweep = 0;
  for (Cipc_outport *o = e.outports, *next = nullptr; o; o = next) {
    next = o->next;
    bool unused = !o->host_held && o->uses_in_progress == 0 && !o->poll_slot && o->lock->try_enter();
    if (!unused) continue;
    if (o->is_open && platform::pipe_peer_gone(o->pipe) && platform::close_handle(o->pipe)) {
      o->pipe = platform::kInvalidHandle;
      o->is_open = 0;
    }
    o->lock->leave();
    if (!o->is_open) free_outport_record(e, o);
  }
}

}  // namespace

namespace cipc_transport {

uint32_t outport_record(Cipc& e, const char* node, const char* port, Cipc_outport** out) {
  TransportLockGuard guard;
  if (!port || !*port) return E_MissingData;
  const char* wanted = normalise_node(e, node);
  Cipc_outport* o = indexed_outport(e, wanted, port);
  if (o && o->magic != CIPC_OUTPORT_MAGIC) {
    CIPC_TRACE(DBG::LEVEL_ERROR, "Cipc::set_outport", "ipc_set_outport: outport found with bad magic !\n");
    return E_BadMagic;
  }
  if (!o) {
    if (std::strlen(wanted) > kMaxNodeLength || std::strlen(port) > kMaxPortLength) {
      CIPC_TRACE(DBG::LEVEL_ERROR, "Cipc::set_outport",
                 "ipc_set_port: node or port name too long (" << wanted << "\\" << port << ")\n");
      return 206;  // ERROR_FILENAME_EXCED_RANGE
    }
    if (!(o = new_outport(wanted, port))) {
      CIPC_TRACE(DBG::LEVEL_ERROR, "Cipc::set_outport", "ipc_set_port: no memory for a new port\n");
      return E_NoMemory;
    }
    CIPC_TRACE(DBG::LEVEL_DEBUG, "Cipc::set_outport", "new outport to " << wanted << "\\" << port << "\n");
    reclaim_closed_records(e);
    if (!add_outport_record(e, o)) {
      CIPC_TRACE(DBG::LEVEL_ERROR, "Cipc::set_outport", "ipc_set_port: no memory for the index of a new port\n");
      delete o->lock;
      delete o;
      return E_NoMemory;
    }
  }
  *out = o;
  return 0;
}

OutportInUse::OutportInUse(Cipc_outport* o) : o_(o) {
  TransportLockGuard guard;
  ++o_->uses_in_progress;
}

OutportInUse::~OutportInUse() {
  TransportLockGuard guard;
  if (--o_->uses_in_progress == 0 && o_->deleted) destroy_outport_record(o_);
}

void bind_loose_link(Cipc_outport* o, Cipc_inport* in) {
  TransportLockGuard guard;
  RecordLockGuard record(o);
  if (o->is_open && o->poll_slot == in) return;
  if (o->is_open && o->poll_slot && o->poll_slot->outport == o) o->poll_slot->outport = nullptr;
  if (Cipc_outport* other = in->outport; other && other != o) {
    other->poll_slot = nullptr;
    other->pipe = platform::kInvalidHandle;
    other->is_open = 0;
  }
  o->poll_slot = in;
  o->pipe = in->pipe;
  o->is_open = 1;
  in->outport = o;
}

uint32_t open_outport_record(Cipc& e, const char* node, const char* port, Cipc_outport** out) {
  TransportLockGuard guard;
  Cipc_outport* o = nullptr;
  if (uint32_t rc = outport_record(e, node, port, &o)) return rc;
  if (!o->is_open) {
    if (uint32_t rc = e.open_outport(o)) return rc;
  }
  *out = o;
  return 0;
}

}  // namespace cipc_transport

uint32_t Cipc::set_outport(const char* node, const char* port, Cipc_outport** out) {
  CIPC_TRACE_SCOPE("Cipc::set_outport");
  TransportLockGuard guard;
  if (!out) return E_NullPointer;  // an outport opened for nobody could never be used or named
  Cipc_outport* o = nullptr;
  uint32_t rc = outport_record(*this, node, port, &o);
  if (rc != 0) return rc;
  o->host_held = true;
  if (!o->is_open && (rc = open_outport(o)) != 0) return rc;
  *out = o;
  return 0;
}

uint32_t Cipc::open_outport(Cipc_outport* o) {
  CIPC_TRACE_SCOPE("Cipc::open_outport");
  TransportLockGuard guard;
  CIPC_TRACE(DBG::LEVEL_DEBUG, "Cipc::open_outport", "Port name = '" << o->port << "'\n");
  bool read_write = is_client_only(state);
  if (o->is_open) return 0;

  if (is_loose_link_node(o->node)) {
    Cipc_inport* in = find_client_inport(*this, o);
    if (!in) {
      CIPC_TRACE(DBG::LEVEL_ERROR, "Cipc::open_outport", "Failed to locate " << o->node << "\\" << o->port << "\n");
      return E_NoSuchObject;
    }
    o->poll_slot = in;
    o->pipe = in->pipe;
    in->outport = o;
    o->is_open = 1;
    if (read_write) add_outport_to_poll_list(o);
    return 0;
  }

  std::string path = std::string(o->node) + "\\" + o->port;
  uint32_t access = read_write ? platform::kGenericRead | platform::kGenericWrite : platform::kGenericWrite;
  // Overlapped: polled connections are read asynchronously, and every write can give up after the write
  // time-out.
  uint32_t flags = platform::kFileFlagOverlapped;
  uint32_t timeout = kFirstWaitMs, waited = 0;
  uint64_t started = platform::tick_ms();
  for (;;) {
    if (!platform::wait_named_pipe(path.c_str(), timeout)) {
      uint32_t code = platform::get_last_error();
      waited += timeout;
      timeout *= 2;
      if (waited > kWaitBudgetMs) {
        CIPC_TRACE(DBG::LEVEL_WARNING, "Cipc::open_outport",
                   "WaitNamedPipe to " << o->node << "\\" << o->port << " failed (" << err(code) << ")\n");
        return E_TimedOut;
      }
    }
    o->pipe = platform::create_file(path.c_str(), access, flags);
    if (platform::is_valid(o->pipe)) {
      o->is_open = 1;
      if (read_write) add_outport_to_poll_list(o);
      return 0;
    }
    uint32_t code = platform::get_last_error();
    if (code != platform::kErrorPipeBusy && code != platform::kErrorSharingViolation) {
      CIPC_TRACE(DBG::LEVEL_WARNING, "Cipc::open_outport",
                 "Pipe '" << path << "' could not be opened (" << err(code) << ")\n");
      return code ? code : E_CreateFile;
    }
    CIPC_TRACE(DBG::LEVEL_DEBUG, "Cipc::open_outport", "All pipe instances are busy, waiting ....\n");
    // Waits that succeed while every open finds the instances taken would otherwise go on for ever.
    if (platform::tick_ms() - started > kWaitBudgetMs) {
      CIPC_TRACE(DBG::LEVEL_WARNING, "Cipc::open_outport",
                 "WaitNamedPipe to " << o->node << "\\" << o->port << " failed (" << err(code) << ")\n");
      return E_TimedOut;
    }
  }
}

uint32_t Cipc::add_outport_to_poll_list(Cipc_outport* o) {
  if (mode != MODE_CLIENTONLY || o->poll_slot) return 0;
  if (polled_outports >= max_instances) {
    CIPC_TRACE(DBG::LEVEL_ERROR, "Cipc::add_outport_to_poll_list",
               "No. in poll list already at maximum (" << max_instances << ")\n");
    return E_2ManyEvents;
  }
  if (!platform::is_valid(o->pipe)) return E_NullPointer;
  Cipc_inport* slot = nullptr;
  for (int32_t i = 0; i < instance_count && !slot; ++i)
    if (!inport_element[i].outport) slot = &inport_element[i];
  if (!slot) {
    CIPC_TRACE(DBG::LEVEL_ERROR, "Cipc::add_outport_to_poll_list", "add_outport_to_list: list FULL\n");
    return E_InternalError;
  }
  o->poll_slot = slot;
  slot->outport = o;
  slot->phase = NEEDREAD;
  slot->pipe = o->pipe;
  slot->forget_bytes();
  ++slot->connection;
  slot->client_node[0] = slot->client_port[0] = '\0';
  platform::set_event(slot->event());  // NEEDREAD keeps its event signalled: the next pass starts the read
  ++polled_outports;
  state = kStateClientPolling;
  return 0;
}
