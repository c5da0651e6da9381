// The way out of an endpoint. sendport writes one message (header, optional 32-byte extension, payload) in one
// gathered blocking write straight from the caller's memory; sendport_batch writes many in as few writes as
// possible; every other operation here ends in one of them. Lock order: the transport lock first, then the outport's own lock.
#include <climits>
#include <new>
#include <optional>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "trace/trace_macro.h"
#include "transport/header_codec.h"
#include "transport/outport_table.h"
#include "transport/records.h"
#include "transport/sending.h"
#include "transport/trace_text.h"
#include "transport/transport_state.h"

using namespace cipc_transport;

namespace {

constexpr const char* kSendport = "Cipc::sendport";
constexpr int kMaxReopens = 3;  // a peer that fails every first write cannot hold the sender for ever

// How one attempt to write ended: code 0 when every byte went out, else the error and the bytes that did.
struct WriteOutcome {
  uint32_t code = 0;
  uint32_t written = 0;
};

WriteOutcome write_pieces(platform::Handle pipe, const platform::WritePiece* pieces, uint32_t count) {
  WriteOutcome w;
  if (!platform::write_file_gather(pipe, pieces, count, &w.written, transport().send_timeout_ms.load()))
    w.code = platform::get_last_error();
  return w;
}

uint32_t payload_size(const ipc_hdr* h, const char* extension) {
  return h->data ? h->length - kHeaderSize - (extension ? CIPC_EXTENSION_SIZE : 0) : 0;
}

// One message in one gathered write, straight from the caller's memory.
WriteOutcome write_one(platform::Handle pipe, const ipc_hdr* h, const char* extension) {
  uint8_t wire[kHeaderSize];
  encode_header(*h, wire);
  uint8_t block[CIPC_EXTENSION_SIZE] = {};
  if (extension) std::memcpy(block, extension, strnlen(extension, sizeof block));
  const platform::WritePiece pieces[] = {{wire, kHeaderSize},
                                         {block, extension ? uint32_t(CIPC_EXTENSION_SIZE) : 0u},
                                         {h->data, payload_size(h, extension)}};
  return write_pieces(pipe, pieces, 3);
}

// Payloads up to this size are copied next to their header, so a batch of small messages is one buffer.
constexpr uint32_t kBatchCopyLimit = 1024;
constexpr uint64_t kBatchWriteLimit = 4u << 20;  // bytes of one write of a batch (one message may be more)

// Many messages in as few writes as possible: headers and small payloads copied into one buffer per thread,
// larger payloads written from where they lie.
WriteOutcome write_batch(platform::Handle pipe, ipc_hdr* const* headers, uint32_t count) {
  thread_local std::vector<uint8_t> staging;
  thread_local std::vector<platform::WritePiece> pieces;
  size_t staged = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t payload = payload_size(headers[i], nullptr);
    staged += kHeaderSize + (payload <= kBatchCopyLimit ? payload : 0);
  }
  staging.resize(staged);  // sized once, so the pieces' pointers into it stay valid
  pieces.clear();
  uint8_t* at = staging.data();
  const uint8_t* run = at;  // the staged bytes not yet in a piece
  for (uint32_t i = 0; i < count; ++i) {
    const ipc_hdr* h = headers[i];
    uint32_t payload = payload_size(h, nullptr);
    encode_header(*h, at);
    at += kHeaderSize;
    if (payload <= kBatchCopyLimit) {
      if (payload) std::memcpy(at, h->data, payload);
      at += payload;
      continue;
    }
    pieces.push_back({run, uint32_t(at - run)});
    pieces.push_back({h->data, payload});
    run = at;
  }
  if (at > run) pieces.push_back({run, uint32_t(at - run)});
  return write_pieces(pipe, pieces.data(), uint32_t(pieces.size()));
}

// The bytes of the first n messages.
uint64_t written_before(ipc_hdr* const* headers, uint32_t n) {
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < n; ++i) bytes += headers[i]->length;
  return bytes;
}

// How many of the messages went out whole in `written` bytes.
uint32_t whole_messages(ipc_hdr* const* headers, uint32_t count, uint32_t written) {
  uint32_t n = 0;
  for (uint64_t at = 0; n < count && at + headers[n]->length <= written; ++n) at += headers[n]->length;
  return n;
}

std::string node_port(const Cipc_outport* o) { return std::string(o->node) + "\\" + o->port; }

}  // namespace

namespace cipc_transport {

void fill_source_node(Cipc& e, const Cipc_outport* o, ipc_hdr* h) {
  // Built in place, without allocation: this runs for every message sent. The record's node is normalised, so
  // this machine is kLocalNode byte for byte; local_node, which the host may set, is compared as before.
  const char* marker = "";
  const char* name = kLocalNode;
  bool local = std::strcmp(o->node, kLocalNode) == 0;
  if (!local || e.client_marker) {
    e.check_local_machine_node();
    if (e.client_marker) {
      // Marked, so the receiver answers over this connection: a client-only endpoint has no pipe to answer to.
      // Locally the node is "\\.\Pipe", which the receiver reads as its own machine.
      marker = "*--*";
      name = local ? kLocalNode : e.local_node;
    } else if (!equal_nocase(o->node, e.local_node)) {
      name = e.local_node;
    }
  }
  size_t m = std::strlen(marker);
  std::memset(h->source_node, 0, sizeof h->source_node);
  std::memcpy(h->source_node, marker, m);
  std::memcpy(h->source_node + m, name, strnlen(name, sizeof h->source_node - m));
  if (e.port_name[0]) {
    // At most 28 characters; the last 4 bytes of the field keep what the caller put there.
    size_t n = strnlen(e.port_name, 28);
    std::memcpy(h->source_port, e.port_name, n);
    std::memset(h->source_port + n, 0, 28 - n);
  }
}

}  // namespace cipc_transport

// Gives up the connection `pipe` of o after a failed write, as close_outport does, keeping the record. Nothing
// happens when o has moved on to another connection meanwhile. A write that timed out leaves a message cut
// short: a borrowed instance is disconnected too, so its peer does not read the rest of it as a new message.
static void release_connection(Cipc& e, Cipc_outport* o, platform::Handle pipe, const WriteOutcome& w,
                               const char* close_failed_opening, const std::string& closed_text) {
  TransportLockGuard transport_guard;
  RecordLockGuard record_guard(o);
  if (!o->is_open || o->pipe != pipe) return;
  e.remove_outport_from_poll_list(o);
  if (o->poll_slot) {
    if (w.code == platform::kErrorWaitTimeout) {
      platform::disconnect_named_pipe(pipe);
      // What that peer sent behind the message being answered is not served: its connection is gone. (A read
      // in progress ends with the disconnection; the current message stays readable until its callback ends.)
      if (o->poll_slot->phase != READING) o->poll_slot->forget_bytes();
    }
    o->poll_slot->outport = nullptr;
    o->poll_slot = nullptr;
    o->pipe = platform::kInvalidHandle;
  } else if (!platform::close_handle(o->pipe)) {
    CIPC_TRACE(DBG::LEVEL_ERROR, kSendport,
               close_failed_opening << o->node << "\\" << o->port << " failed (" << err(platform::get_last_error())
                                    << ")\n");
  } else {
    o->pipe = platform::kInvalidHandle;
    CIPC_TRACE(DBG::LEVEL_ERROR, kSendport, closed_text);
  }
  o->is_open = 0;
}

// Takes the transport lock, then the record's, the order of every holder of both. Another thread may be writing
// through this outport to a peer that takes nothing for a while, holding the record's lock: that is waited for
// without the transport lock, which the rest of the process (poll loops, every other send) needs meanwhile.
// The send counts as in flight meanwhile (its caller holds an OutportInUse), so a deletion leaves the record to
// it. False when it was deleted meanwhile; neither lock is held then.
static bool lock_transport_then_record(Cipc_outport* o, CipcLock* transport_lock, platform::RecursiveLock* record_lock) {
  if (!transport_lock) return true;
  transport_lock->enter();
  while (record_lock && !record_lock->try_enter()) {
    transport_lock->leave();
    record_lock->enter();
    record_lock->leave();
    transport_lock->enter();
    if (o->deleted) {
      transport_lock->leave();
      return false;
    }
  }
  return true;
}

// Opens o when needed and writes the messages (one with its extension, or a batch without), reopening an own
// connection whose first write fails. The transport lock is held only while o is opened: a peer that stops
// reading holds nobody but this outport's writers, for at most the write time-out. *sent: the messages that
// went out whole. The caller counts the send as in flight.
static uint32_t write_message(Cipc& e, Cipc_outport* o, ipc_hdr* const* headers, uint32_t count,
                              const char* extension, uint32_t* sent) {
  *sent = 0;
  for (int reopens = 0;; ++reopens) {
    CipcLock* transport_lock = transport().lock;
    platform::RecursiveLock* record_lock = transport_lock ? o->lock : nullptr;
    if (!lock_transport_then_record(o, transport_lock, record_lock)) return E_NoSuchObject;
    // A record deleted meanwhile is not opened again: nothing would ever close that connection.
    uint32_t rc = o->deleted ? E_NoSuchObject : o->is_open ? 0 : e.open_outport(o);
    headers[0]->magic = CIPC_HEADER_MAGIC;
    fill_source_node(e, o, headers[0]);
    for (uint32_t i = 1; i < count; ++i) {  // the same source for every message of a batch
      headers[i]->magic = CIPC_HEADER_MAGIC;
      std::memcpy(headers[i]->source_node, headers[0]->source_node, sizeof headers[i]->source_node);
      if (e.port_name[0]) std::memcpy(headers[i]->source_port, headers[0]->source_port, 28);
    }
    if (transport_lock) transport_lock->leave();
    platform::Handle pipe = o->pipe;
    WriteOutcome w;
    if (rc == 0) w = count == 1 ? write_one(pipe, headers[0], extension) : write_batch(pipe, headers, count);
    if (record_lock) record_lock->leave();
    if (rc != 0) return rc;
    *sent = w.code == 0 ? count : whole_messages(headers, count, w.written);
    if (w.code == 0) return 0;

    bool timed_out = w.code == platform::kErrorWaitTimeout;
    bool reopen = w.written == 0 && !timed_out && !is_loose_link_node(o->node) && reopens < kMaxReopens;
    if (reopen) {
      CIPC_TRACE(DBG::LEVEL_WARNING, kSendport, "First write failed (" << err(w.code) << ") - reopening pipe\n");
      release_connection(e, o, pipe, w, "WriteFile failed, then CloseHandle on outport ",
                         "WriteFile to outport " + node_port(o) + " failed (" + err(w.code) + ")\n");
      continue;
    }
    uint32_t cut = w.written - written_before(headers, *sent);  // bytes of the message that was cut short
    if (timed_out)
      CIPC_TRACE(DBG::LEVEL_ERROR, kSendport,
                 "ipc_send: no write to " << node_port(o) << " for " << transport().send_timeout_ms.load()
                                          << " ms - connection dropped\n");
    else if (cut >= kHeaderSize)
      CIPC_TRACE(DBG::LEVEL_ERROR, kSendport,
                 "ipc_send: WriteFile failed (" << err(w.code) << ") after header+" << cut - kHeaderSize << " bytes"
                     << (extension && cut < kHeaderSize + CIPC_EXTENSION_SIZE ? " (extension)" : "") << "\n");
    release_connection(e, o, pipe, w, "ipc_send: CloseHandle after write error on outport ",
                       "ipc_send: WriteError->CloseHandle on outport " + node_port(o) + " (" + err(w.code) + ")\n");
    return timed_out ? E_TimedOut : w.code;
  }
}

// Completes a header for the wire as every send does; false for a length the receiver cannot take (negative,
// or beyond 2^31), refused before anything is written.
static bool prepare_header(ipc_hdr* h, const char* extension) {
  if (h->data && (h->data_length < 0 || h->data_length > INT32_MAX - int32_t(kHeaderSize + CIPC_EXTENSION_SIZE)))
    return false;
  if (h->status & 0xC0000000u) h->status |= 0x20000000u;
  if (!h->data) h->data_length = 0;
  if (extension) {
    h->mode |= HAS_EXTENSION;
    h->data_length += int32_t(CIPC_EXTENSION_SIZE);
  }
  h->length = uint32_t(h->data_length) + kHeaderSize;
  if (h->length > kLargeMessage)
    CIPC_TRACE(DBG::LEVEL_WARNING, kSendport, "The requested packet to send is LARGE !! (" << h->length << " bytes)\n");
  return true;
}

// After messages went out: debug_send for each of them, and the close a LOOSE_LINK message asks for.
static uint32_t after_send(Cipc& e, Cipc_outport* outport, ipc_hdr* const* headers, uint32_t sent, bool loose,
                           uint32_t result) {
  for (uint32_t i = 0; i < sent; ++i) {
    try {
      e.debug_send(headers[i], outport->node, outport->port);
    } catch (...) {
      CIPC_TRACE(DBG::LEVEL_WARNING, kSendport, "debug_send() caused an exception\n");
    }
  }
  if (loose) {
    char node[32], port[32];
    copy_text(node, outport->node, sizeof node);
    copy_text(port, outport->port, sizeof port);
    // The close's status replaces only a success: a message that did not go out must not report 0.
    uint32_t closed = e.close_outport(node, port, 0);
    if (result == 0) result = closed;
  }
  return result;
}

// Counts the send on o to its end: a record the host deletes from another thread meanwhile is freed by the
// send when it is done with it (its report and a LOOSE_LINK close still read the record).
static uint32_t hold_for_send(Cipc_outport* o, std::optional<OutportInUse>* in_flight) {
  TransportLockGuard guard;
  if (o->magic != CIPC_OUTPORT_MAGIC) return E_BadMagic;
  in_flight->emplace(o);
  return 0;
}

// sendport's work on a record its caller already counts as in use (send and reply do, from their look-up on).
static uint32_t sendport_held(Cipc& e, Cipc_outport* outport, ipc_hdr* h, const char* extension) {
  CIPC_TRACE_SCOPE("Cipc::sendport");
  if (!h) return E_NullPointer;
  if (!prepare_header(h, extension)) return E_OutOfRange;

  uint32_t sent = 0;
  uint32_t result = write_message(e, outport, &h, 1, extension, &sent);
  if (result != 0)
    CIPC_TRACE(DBG::LEVEL_WARNING, kSendport, "ipc_send of " << command_name(h->command) << " failed (" << err(result) << ")\n");
  return after_send(e, outport, &h, sent, h->mode & LOOSE_LINK, result);
}

uint32_t Cipc::sendport(Cipc_outport* outport, ipc_hdr* h, const char* extension) {
  if (!outport) {
    CIPC_TRACE_SCOPE("Cipc::sendport");
    CIPC_TRACE(DBG::LEVEL_ERROR, kSendport, "ipc_sendport received NULL handle as 'ipc_outport'\n");
    return E_NullPointer;
  }
  if (!h) return E_NullPointer;
  std::optional<OutportInUse> in_flight;
  if (uint32_t rc = hold_for_send(outport, &in_flight)) return rc;
  return sendport_held(*this, outport, h, extension);
}

uint32_t Cipc::sendport_batch(Cipc_outport* outport, ipc_hdr* const* headers, uint32_t count, uint32_t* sent) {
  CIPC_TRACE_SCOPE("Cipc::sendport_batch");
  uint32_t ignored;
  if (!sent) sent = &ignored;
  *sent = 0;
  if (!outport || (count && !headers)) return E_NullPointer;
  std::optional<OutportInUse> in_flight;
  if (uint32_t rc = hold_for_send(outport, &in_flight)) return rc;
  bool loose = false;
  for (uint32_t i = 0; i < count; ++i) {
    if (!headers[i]) return E_NullPointer;
    if (!prepare_header(headers[i], nullptr)) return E_OutOfRange;
    loose = loose || (headers[i]->mode & LOOSE_LINK);
  }
  uint32_t result = 0;
  while (result == 0 && *sent < count) {
    // Writes of a bounded size, so a batch of large messages is not one huge write.
    uint32_t n = 1;
    for (uint64_t bytes = headers[*sent]->length;
         *sent + n < count && bytes + headers[*sent + n]->length <= kBatchWriteLimit; ++n)
      bytes += headers[*sent + n]->length;
    uint32_t done = 0;
    result = write_message(*this, outport, headers + *sent, n, nullptr, &done);
    after_send(*this, outport, headers + *sent, done, false, 0);
    *sent += done;
  }
  if (result != 0)
    CIPC_TRACE(DBG::LEVEL_WARNING, kSendport,
               "ipc_send_batch failed after " << *sent << " of " << count << " messages (" << err(result) << ")\n");
  return after_send(*this, outport, headers, 0, loose, result);
}

uint32_t Cipc::send_batch(const char* node, const char* port, ipc_hdr* const* headers, uint32_t count,
                          uint32_t* sent) {
  CIPC_TRACE_SCOPE("Cipc::send_batch");
  if (sent) *sent = 0;
  Cipc_outport* o = nullptr;
  if (uint32_t rc = set_outport(node, port, &o)) return rc;
  return sendport_batch(o, headers, count, sent);
}

uint32_t Cipc::sendport(Cipc_outport* outport, ipc_hdr* header) { return sendport(outport, header, nullptr); }

uint32_t Cipc::send(const char* node, const char* port, ipc_hdr* h, const char* extension) {
  CIPC_TRACE_SCOPE("Cipc::send");
  if (!h) return E_NullPointer;
  CIPC_TRACE(DBG::LEVEL_DEBUG, "Cipc::send",
             (extension ? "Port/Command/Extension = " : "Port/Command = ")
                 << (port ? port : "") << ", " << command_name(h->command)
                 << (extension ? ", " + std::string(extension) : std::string()) << "\n");
  Cipc_outport* o = nullptr;
  std::optional<OutportInUse> in_flight;
  uint32_t rc = 0;
  {
    TransportLockGuard guard;
    if ((rc = open_outport_record(*this, node, port, &o)) == 0) in_flight.emplace(o);
  }
  if (rc == 206)
    CIPC_TRACE(DBG::LEVEL_WARNING, "Cipc::send",
               (extension ? "Cipc::send failed (ERROR_FILENAME_EXCED_RANGE)\n" : "Cipc::send failed\n"));
  if (rc != 0) return rc;
  return sendport_held(*this, o, h, extension);
}

uint32_t Cipc::send(const char* node, const char* port, ipc_hdr* h) { return send(node, port, h, nullptr); }

uint32_t Cipc::raw_send(char* node, char* port, ipc_hdr* h) {
  return raw_send(const_cast<const char*>(node), const_cast<const char*>(port), h);
}

uint32_t Cipc::raw_send(const char* node, const char* port, ipc_hdr* h) {
  CIPC_TRACE_SCOPE("Cipc::raw_send");
  if (!port || !*port) return E_NoSuchObject;
  if (!h) return E_NullPointer;
  TransportState& t = transport();
  Cipc* temporary = nullptr;
  Cipc_outport* o = nullptr;
  {
    TransportLockGuard guard;
    if (!t.raw_send_endpoint) {
      Cipc* made = new (std::nothrow) Cipc("", 0, 0, 0, 0);
      if (!made) return E_NoMemory;
      t.raw_send_endpoint = made;
      if (h->source_port[0]) copy_text(made->port_name, h->source_port, sizeof made->port_name);
      if (uint32_t rc = made->create_status) {
        t.raw_send_endpoint = nullptr;
        delete made;
        return rc;
      }
    }
    temporary = t.raw_send_endpoint;
    uint32_t rc = temporary->set_outport(node, port, &o);
    if (rc == 206) CIPC_TRACE(DBG::LEVEL_WARNING, "Cipc::raw_send", "Cipc::raw_send failed\n");
    if (rc != 0) return rc;
    // While it counts, closes only mark the temporary endpoint; the last raw_send to end destroys it.
    ++t.raw_sends_running;
  }
  h->mode |= LOOSE_LINK;
  uint32_t rc = temporary->sendport(o, h);
  TransportLockGuard guard;
  if (--t.raw_sends_running == 0 && t.raw_send_destroy_pending) {
    t.raw_send_destroy_pending = false;
    release_raw_send_endpoint();
  }
  return rc;
}

// The inport whose message h is (the header handed to a callback or returned by poll), or none for a copy.
static Cipc_inport* receiving_inport(Cipc& e, const ipc_hdr* h) {
  if (e.mode == MODE_CLIENTONLY) return nullptr;
  for (int32_t i = 0; i < e.instance_count; ++i)
    if (e.inport_element[i].holds_header(h)) return e.inport_element[i].phase != NEEDCONNECT ? &e.inport_element[i] : nullptr;
  return nullptr;
}

// An answer addressed to this endpoint's own pipe would be written by the thread that must read it. A marked
// (loose-link) node names no pipe at all.
static bool names_this_endpoint(Cipc& e, const char* node, const char* port) {
  return e.mode >= MODE_SYMSERVER && !is_loose_link_node(node) && equal_nocase(port, e.port_name) &&
         std::strcmp(normalise_node(e, node), kLocalNode) == 0;
}

uint32_t Cipc::reply(ipc_hdr* h) {
  CIPC_TRACE_SCOPE("Cipc::reply");
  if (!h) return E_NullPointer;
  if (!(h->mode & WANTS_ANSWER) && !h->data && h->data_length == 0 && h->status == 0) return 0;
  char node[33] = {}, port[33] = {};
  std::memcpy(node, h->source_node, 32);
  std::memcpy(port, h->source_port, 32);
  if (!node[0] || !port[0]) {
    CIPC_TRACE(DBG::LEVEL_ERROR, "Cipc::reply", "ipc_reply found no node/port information in header\n");
    return E_MissingData;
  }
  if (names_this_endpoint(*this, node, port)) {
    CIPC_TRACE(DBG::LEVEL_ERROR, "Cipc::reply",
               "ipc_reply: answer addressed to this endpoint itself (" << node << "\\" << port << ") refused\n");
    return E_NoSuchObject;
  }
  // A loose-link peer is answered over the connection its message came on, never found again by name.
  Cipc_outport* bound = nullptr;
  std::optional<OutportInUse> in_flight;
  if (Cipc_inport* in = is_loose_link_node(node) ? receiving_inport(*this, h) : nullptr) {
    TransportLockGuard guard;
    if (uint32_t rc = outport_record(*this, node, port, &bound)) return rc;
    bind_loose_link(bound, in);
    in_flight.emplace(bound);
  }
  uint32_t mode_before = h->mode;
  h->mode = IS_ANSWER;
  uint32_t rc = bound ? sendport_held(*this, bound, h, nullptr) : send(node, port, h);
  h->mode = mode_before;
  std::memcpy(h->source_node, node, 32);
  std::memcpy(h->source_port, port, 28);
  return rc;
}

uint32_t Cipc::acknowledge(ipc_hdr* h, uint32_t status) {
  if (!h) return E_NullPointer;
  h->data = nullptr;
  h->data_length = 0;
  h->status = status;
  return reply(h);
}

uint32_t Cipc::forget(ipc_hdr* h) {
  if (!h) return E_NullPointer;
  char node[33] = {}, port[33] = {};
  std::memcpy(node, h->source_node, 32);
  std::memcpy(port, h->source_port, 32);
  uint32_t rc = close_outport(node, port, 1);
  if (rc != 0)
    CIPC_TRACE(DBG::LEVEL_WARNING, "Cipc::forget", "ipc_forget: " << err(rc) << " on " << node << "\\" << port << "\n");
  else
    CIPC_TRACE(DBG::LEVEL_DEBUG, "Cipc::forget", "ipc_forget: " << node << "\\" << port << "\n");
  return rc;
}
