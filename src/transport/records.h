// The two records that hang from an endpoint: the inport (one pipe instance, or a client-only poll slot) and
// the outport (one outbound connection). Plain structures the transport allocates and frees itself.
#pragma once

#include <cstdint>

#include "cipc/cipc.h"
#include "platform/platform.h"
#include "transport/outport_table.h"
#include "transport/transport_state.h"

// An inport. All pipe I/O on it is overlapped; the event (overlapped.event) is what the poll loop waits on.
// Invariant the poll loop relies on: in NEEDREAD the event is signalled, so the next pass starts the read.
struct Cipc_inport {
  uint32_t magic;                  // 72002 while set up
  int32_t phase;                   // NEEDCONNECT .. READCOMPLETE
  platform::Handle pipe;           // server instance; in MODE_CLIENTONLY the occupying outport's connection
  platform::Overlapped overlapped; // every connect and read; its event member is the inport's event
  uint8_t* buffer;                 // wire bytes of the current message, from start, and of those behind it
  int32_t buffer_size;
  uint32_t start;                  // where the current message begins in buffer
  uint32_t last_read;
  uint32_t received;               // bytes of the current message in buffer
  uint32_t ahead;                  // bytes read past the current message once it is complete, from ahead_at
  uint32_t ahead_at;
  uint32_t requested;              // bytes the last read asked for into buffer
  uint8_t* spill;                  // room past a read into a buffer above the window (kSpillSize), made on first use
  uint32_t spill_asked;            // bytes the last read asked for into spill
  uint32_t spilled;                // bytes in spill: the stream after the last byte in buffer
  bool drained;                    // the last read took less than it asked for: the pipe was empty after it
  bool filled;                     // the bytes of the last complete message reached the end of buffer
  int32_t index;
  char client_node[32];            // source of the first message on this connection
  char client_port[32];
  Cipc_outport* outport;           // polled outport or loose link occupying this record
  ipc_hdr header;                  // the decoded header of the message in buffer; handed to callbacks
  ipc_hdr* moved_header;           // decoded here instead once a nested poll found `header` held (below), or none
  const ipc_hdr* held_header;      // the header of the message that the innermost running callback holds, or none
  uint8_t* held_buffer;            // the buffer that holds that message, or none
  uint32_t held_connection;        // the connection that message came on
  uint32_t connection;             // counts the connections made on this record
  uint64_t connect_retry_at;       // NEEDCONNECT after a failed connect: when the poll loop tries again (0: none)
  uint32_t connect_retry_ms;       // the back-off that led there; 0 while connects succeed
  uint64_t last_activity;          // when the current connection was made or last delivered bytes
  uint32_t messages_received;      // complete messages on the current connection
  uint64_t served_turn;            // when the poll loop served this inport last (a count of the endpoint's turns)

  platform::Handle& event() { return overlapped.event; }
  ipc_hdr& current_header() { return moved_header ? *moved_header : header; }
  // Whether h is the header of this inport's current message, or of the message a running callback holds while
  // its connection lasts (a poll nested in the callback may have ended it and accepted another client).
  bool holds_header(const ipc_hdr* h) const {
    if (h == held_header) return held_connection == connection;
    return h == (moved_header ? moved_header : &header);
  }
  // Drops what was read of a connection that ends; the buffers stay for the next one.
  void forget_bytes() {
    received = ahead = spilled = 0;
    filled = false;
  }
};

class Cipc_outport {
 public:
  uint32_t magic;                  // 72003 while alive
  Cipc_outport* next;
  Cipc_outport* previous;          // the list is linked both ways, so a record found by its key unlinks at once
  int32_t is_open;
  platform::Handle pipe;           // own client end, or the borrowed inport pipe of a loose link
  char node[32];                   // normalised: this machine is exactly kLocalNode
  char port[32];
  cipc_transport::OutportKey key;  // node and port folded once, when the record is made
  platform::RecursiveLock* lock;   // taken by sends while the transport lock is on
  Cipc_inport* poll_slot;          // poll-list entry (MODE_CLIENTONLY) or borrowed inport (loose link)
  bool host_held;                  // handed to the host by set_outport: lives until the host deletes it
  int32_t uses_in_progress;        // sends and disconnect reports holding it (OutportInUse; transport lock)
  bool deleted;                    // deleted while such uses ran: out of the table, freed by the last of them
};

namespace cipc_transport {

// Holds the outport's lock while the transport lock is switched on (taken after the transport lock).
class RecordLockGuard {
 public:
  explicit RecordLockGuard(Cipc_outport* o) : lock_(transport().lock ? o->lock : nullptr) {
    if (lock_) lock_->enter();
  }
  ~RecordLockGuard() {
    if (lock_) lock_->leave();
  }
  RecordLockGuard(const RecordLockGuard&) = delete;
  RecordLockGuard& operator=(const RecordLockGuard&) = delete;

 private:
  platform::RecursiveLock* lock_;
};

// The states of an endpoint (Cipc::state; hosts see these values).
enum EndpointState : uint32_t {
  kStateNotUp = 0,
  kStateSendOnly = 1,
  kStateClientIdle = 2,     // client-only, no outport in the poll list
  kStateClientPolling = 3,  // client-only with polled outports
  kStateServing = 4,        // a server endpoint
};
inline bool can_poll(uint32_t state) { return state >= kStateClientPolling; }
inline bool is_client_only(uint32_t state) { return state == kStateClientIdle || state == kStateClientPolling; }

constexpr int32_t kFirstBufferSize = 232;
constexpr int32_t kResetBufferSize = 2152;
constexpr int32_t kBufferLimit = 0x200000;
constexpr uint32_t kSpillSize = 2048;
constexpr uint32_t kLargeMessage = 10000000;
constexpr uint32_t kPipeTimeoutMs = 30000;
constexpr uint32_t kClientMarker = 0x2A2D2D2A;  // "*--*" in memory order
constexpr const char* kLocalNode = "\\\\.\\Pipe";

}  // namespace cipc_transport
