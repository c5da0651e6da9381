// Receiving on one inport: every read takes as much as the buffer holds, so the bytes of the messages behind
// the current one are already there when it has been delivered (read-ahead); checks the header as soon as
// magic and length are there, and ends a connection with its report to the host. The buffer grows as the
// bytes of a message arrive; a large message is read straight into it, with a small spill behind the buffer so
// that a read which fills the buffer tells whether more was there.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "trace/trace_macro.h"
#include "transport/header_codec.h"
#include "transport/inport_ops.h"
#include "transport/outport_table.h"
#include "transport/records.h"
#include "transport/trace_text.h"
#include "transport/transport_state.h"

using namespace cipc_transport;

namespace {

// Gives the buffer exactly `size` bytes; the old buffer stays when that fails.
uint32_t resize_buffer(Cipc_inport* inport, int32_t size) {
  void* grown = std::realloc(inport->buffer, size_t(size));
  if (!grown) {
    CIPC_TRACE(DBG::LEVEL_ERROR, "ipc::ipc_start_read", "ipc_start_read: Buffer extension failed - no memory\n");
    return E_NoMemory;
  }
  CIPC_TRACE(DBG::LEVEL_VERBOSE, "ipc::ipc_start_read",
             "realloc [from " << inport->buffer_size << " to " << size << "]\n");
  inport->buffer = static_cast<uint8_t*>(grown);
  inport->buffer_size = size;
  return 0;
}

constexpr uint32_t kGrowStep = 0x10000;
constexpr int32_t kReadAheadSize = 0x10000;

// The buffer size for the next read of a message of `length` bytes: what is held, plus room for at least
// one step more, never beyond the message. A header cannot make the receiver reserve bytes not yet sent.
int32_t grown_size(const Cipc_inport* inport, uint32_t length) {
  uint64_t wanted = std::max<uint64_t>(uint64_t(inport->buffer_size) * 2, uint64_t(inport->received) + kGrowStep);
  return int32_t(std::min<uint64_t>(wanted, length));
}

// Room past the end of a read into a buffer grown for a message larger than the read-ahead window: a read that
// fills it can still end short, which says the pipe is empty (the next read waits instead of trying), and when
// it does not, the spill holds the bytes that come next. A window is rarely filled by one read, and a plain
// read costs less than one into two places. None where the platform cannot read into it, or when it cannot be
// had.
platform::ReadSpill spill_for(Cipc_inport* inport) {
  if (inport->buffer_size <= kReadAheadSize) return {};
  const uint32_t size = std::min(kSpillSize, platform::read_spill_limit());
  if (size == 0) return {};
  if (!inport->spill && !(inport->spill = static_cast<uint8_t*>(std::malloc(kSpillSize)))) return {};
  return {inport->spill, size};
}

// Appends what the last read took into the spill after the bytes in the buffer, as much as fits (the rest stays
// for the next step), and checks it as a read that asked for nothing.
uint32_t take_spill(Cipc_inport* inport) {
  const uint32_t n = std::min(inport->spilled, uint32_t(inport->buffer_size) - inport->received);
  std::memcpy(inport->buffer + inport->received, inport->spill, n);
  inport->spilled -= n;
  std::memmove(inport->spill, inport->spill + n, inport->spilled);
  inport->last_read = n;
  inport->requested = 0;  // no read: drained stays
  return ipc_check_data(inport);
}

std::string peer_text(const Cipc_inport* inport) {
  if (!inport->client_node[0]) return "a new client at instance " + std::to_string(inport->index);
  return std::string(inport->client_node) + "\\" + inport->client_port;
}

// Length checks of a header whose first 8 bytes have arrived. Lengths of 2^31 and more are refused like short
// ones: the receive side counts in signed 32-bit.
uint32_t check_header_start(const Cipc_inport* inport) {
  uint32_t magic = load_u32(inport->buffer + inport->start + kOffMagic);
  uint32_t length = load_u32(inport->buffer + inport->start + kOffLength);
  if (magic != CIPC_HEADER_MAGIC) {
    CIPC_TRACE(DBG::LEVEL_ERROR, "ipc::ipc_check_data", "ipc_header with bad magic (" << hex8(magic) << ") received\n");
    return E_BadMagic;
  }
  if (length < kHeaderSize || length >= 0x80000000u) {
    CIPC_TRACE(DBG::LEVEL_ERROR, "ipc::ipc_check_data",
               "ipc_header with illegal length (" << int32_t(length) << ") received\n");
    return E_OutOfRange;
  }
  uint32_t limit = transport().max_message_size.load();
  if (limit != 0 && length > limit) {
    CIPC_TRACE(DBG::LEVEL_ERROR, "ipc::ipc_check_data",
               "message of " << length << " bytes from " << peer_text(inport) << " is above the limit of " << limit
                             << " bytes - connection dropped\n");
    return E_OutOfRange;
  }
  if (length > kLargeMessage)
    CIPC_TRACE(DBG::LEVEL_WARNING, "ipc::ipc_check_data", "A very large packet (" << length << " bytes) is being received\n");
  return 0;
}

}  // namespace

namespace cipc_transport {

uint32_t ipc_start_read(Cipc_inport* inport) {
  CIPC_TRACE_SCOPE("ipc::ipc_start_read");
  if (inport->magic != CIPC_INPORT_MAGIC) {
    CIPC_TRACE(DBG::LEVEL_FATAL, "ipc::ipc_start_read", "ipc_start_read: bad magic in port structure\n");
    return E_BadMagic;
  }
  if (inport->phase != NEEDREAD) {
    CIPC_TRACE(DBG::LEVEL_ERROR, "ipc::ipc_start_read", "ipc_start_read: port not connected\n");
    return E_BadPhase;
  }
  // Reads that fill the buffer to its end mean a sender at least as fast as this reader: the buffer takes a
  // window of kReadAheadSize from now on, so reads end short and take the messages behind (a failed growth
  // only keeps the smaller buffer).
  if (inport->filled && inport->buffer_size < kReadAheadSize) resize_buffer(inport, kReadAheadSize);
  inport->filled = false;
  if (inport->ahead > 0) {
    // Bytes that came with the message delivered last: the next message starts there, read without a call.
    inport->start = inport->ahead_at;
    inport->received = 0;
    inport->last_read = inport->ahead;
    inport->requested = 0;  // no read: says nothing about the pipe, drained stays
    inport->ahead = 0;
    return ipc_check_data(inport);
  }
  // What is there of the current message moves to the front, so the read has the whole buffer after it.
  if (inport->start > 0) {
    std::memmove(inport->buffer, inport->buffer + inport->start, inport->received);
    inport->start = 0;
  }
  uint32_t rc = 0;
  if (inport->received < kHeaderCheckSize) {
    if (inport->buffer_size > kBufferLimit || inport->buffer_size < int32_t(kHeaderSize))
      rc = resize_buffer(inport, kResetBufferSize);
  } else {
    uint32_t length = load_u32(inport->buffer + kOffLength);  // start is 0 here
    if (uint32_t(inport->buffer_size) < length && inport->received == uint32_t(inport->buffer_size))
      rc = resize_buffer(inport, grown_size(inport, length));
  }
  if (rc != 0) return rc;
  // The stream goes on in the spill when the last read filled it: no read before that is in the buffer.
  if (inport->spilled > 0) return take_spill(inport);
  // As much as the buffer takes: what is already there of the next messages comes with this read. A message
  // larger than the buffer is read straight into it, never past its end.
  uint32_t size = uint32_t(inport->buffer_size);

  inport->last_read = 0;
  inport->requested = size - inport->received;
  uint8_t* into = inport->buffer + inport->received;
  const platform::ReadSpill spill = spill_for(inport);
  inport->spill_asked = spill.size;
  // The next message after a read that emptied the pipe is not there yet: the read waits for its bytes
  // instead of trying first. Within a message the sender is still writing, so the read tries at once.
  bool done = inport->drained && inport->received == 0
                  ? platform::read_file_later(inport->pipe, into, inport->requested, &inport->overlapped, spill)
                  : platform::read_file(inport->pipe, into, inport->requested, &inport->last_read,
                                        &inport->overlapped, spill);
  if (done && inport->last_read > 0) return ipc_check_data(inport);
  uint32_t code = done ? 0 : platform::get_last_error();
  if (!done && code == platform::kErrorIoPending) {
    inport->phase = READING;
    return 0;
  }
  CIPC_TRACE(DBG::LEVEL_DEBUG, "ipc::ipc_start_read",
             "ipc_start_read: ReadFile returned " << (done ? "TRUE" : "FALSE") << " (" << err(code) << ")\n");
  return code ? code : E_ReadError;
}

uint32_t ipc_check_data(Cipc_inport* inport) {
  CIPC_TRACE_SCOPE("ipc::ipc_check_data");
  uint32_t before = inport->received;
  uint32_t got = inport->last_read;
  if (inport->requested) {  // a read, not a message already buffered
    inport->drained = got < inport->requested + inport->spill_asked;
    inport->last_activity = platform::tick_ms();
    if (got > inport->requested) {  // the buffer is full; the rest is in the spill
      inport->spilled = got - inport->requested;
      got = inport->requested;
    }
  }
  inport->received += got;
  if (inport->received < kHeaderCheckSize) {
    inport->phase = NEEDREAD;
    CIPC_TRACE(DBG::LEVEL_DEBUG, "ipc::ipc_check_data", "ipc_check_data: more data required for header\n");
    return 0;
  }
  if (before < kHeaderCheckSize) {
    if (uint32_t rc = check_header_start(inport)) return rc;
  }
  uint8_t* message = inport->buffer + inport->start;
  uint32_t length = load_u32(message + kOffLength);
  if (inport->received < length) {
    inport->phase = NEEDREAD;
    return 0;
  }
  inport->ahead = inport->received - length;
  inport->ahead_at = inport->start + length;
  inport->filled = inport->ahead_at + inport->ahead == uint32_t(inport->buffer_size);
  inport->received = length;

  ipc_hdr& h = inport->current_header();
  decode_header(message, &h);
  // A received text field may lack its terminator; keep every reader of it inside the field.
  h.source_node[31] = '\0';
  h.source_port[31] = '\0';
  bool extension = (h.mode & HAS_EXTENSION) != 0;
  if (extension && length - kHeaderSize < CIPC_EXTENSION_SIZE) {
    CIPC_TRACE(DBG::LEVEL_ERROR, "ipc::ipc_check_data",
               "ipc_header with extension but only " << length - kHeaderSize << " bytes after it received\n");
    return E_OutOfRange;
  }
  inport->phase = READCOMPLETE;
  ++inport->messages_received;

  if (!inport->client_node[0]) {
    if (!h.source_node[0])
      CIPC_TRACE(DBG::LEVEL_WARNING, "ipc::ipc_check_data",
                 "ipc_hdr (" << command_name(h.command) << ") received with source_node NOT set\n");
    copy_text(inport->client_node, h.source_node, sizeof inport->client_node);
    copy_text(inport->client_port, h.source_port, sizeof inport->client_port);
    CIPC_TRACE(DBG::LEVEL_DEBUG, "ipc::ipc_check_data",
               "new client at instance " << inport->index << ": " << inport->client_node << "\\"
                                         << inport->client_port << "\n");
  }

  h.data_length = int32_t(length - kHeaderSize);
  if (h.data_length <= 0) {
    h.data = nullptr;
    return 0;
  }
  uint8_t* after_header = message + kHeaderSize;
  h.data = after_header;
  if (extension) {
    const char* text = reinterpret_cast<const char*>(after_header);
    CIPC_TRACE(DBG::LEVEL_DEBUG, "ipc::ipc_check_data",
               "Hiding extended data: '" << std::string(text, strnlen(text, CIPC_EXTENSION_SIZE)) << "'\n");
    h.data = after_header + CIPC_EXTENSION_SIZE;
    h.data_length -= int32_t(CIPC_EXTENSION_SIZE);
  }
  return 0;
}

}  // namespace cipc_transport

uint32_t Cipc::disconnect_client(Cipc_inport* inport) {
  CIPC_TRACE_SCOPE("Cipc::disconnect_client");
  CIPC_TRACE(DBG::LEVEL_DEBUG, "Cipc::disconnect_client",
             "disconnect_client(" << inport->client_node << "," << inport->client_port << ")\n");
  if (inport->magic != CIPC_INPORT_MAGIC) {
    CIPC_TRACE(DBG::LEVEL_FATAL, "Cipc::disconnect_client", "disconnect_client: bad magic in port structure\n");
    return E_BadMagic;
  }
  if (inport->phase == NEEDCONNECT) {
    CIPC_TRACE(DBG::LEVEL_WARNING, "Cipc::disconnect_client", "disconnect_client: no connection\n");
    return 0;
  }
  uint32_t result = 0;
  if (mode == MODE_CLIENTONLY) {
    // The slot reads an outport's own connection: giving that outport up frees the slot; there is no
    // server instance to disconnect.
    if (Cipc_outport* o = inport->outport) result = close_outport(o->node, o->port, 0);
  } else {
    result = close_outport(inport->client_node, inport->client_port, 0);
    if (result != 0)
      CIPC_TRACE(DBG::LEVEL_DEBUG, "Cipc::disconnect_client", "ipc_close_outport failed (" << err(result) << ")\n");
    if (!platform::disconnect_named_pipe(inport->pipe)) {
      result = platform::get_last_error();
      CIPC_TRACE(DBG::LEVEL_WARNING, "Cipc::disconnect_client", "DisconnectNamedPipe failed (" << err(result) << ")\n");
    }
  }
  inport->phase = NEEDCONNECT;
  inport->forget_bytes();

  // Held for the report: what the host does in it (sends that sweep closed records, a delete) must not free
  // the outport it was handed.
  std::optional<OutportInUse> in_use;
  Cipc_outport* outport = nullptr;
  {
    TransportLockGuard guard;
    if ((outport = find_outport(inport->client_node, inport->client_port))) in_use.emplace(outport);
  }
  if (!outport)
    CIPC_TRACE(DBG::LEVEL_DEBUG, "Cipc::disconnect_client",
               "disconnect_client: cannot find outport " << inport->client_port << "\n");
  uint32_t reported = 0;
  try {
    reported = report_disconnect(inport->client_node, inport->client_port, outport);
  } catch (...) {
    CIPC_TRACE(DBG::LEVEL_ERROR, "Cipc::disconnect_client", "report_disconnect() caused an exception\n");
    result = E_InternalError;
  }
  return reported == E_ExitRequested ? E_ExitRequested : result;
}
