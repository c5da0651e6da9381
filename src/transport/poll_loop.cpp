// The poll loop: one wait on the inport events, the user events and the thread's message queue; each wake-up
// does the one piece of work the signalled object asks for, then waits again. Every host callback runs inside
// a catch, so a throwing host cannot end the loop.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/platform.h"
#include "trace/trace_macro.h"
#include "transport/answer_tokens.h"
#include "transport/header_codec.h"
#include "transport/inport_ops.h"
#include "transport/poll_scope.h"
#include "transport/records.h"
#include "transport/trace_text.h"
#include "transport/transport_state.h"

using namespace cipc_transport;

namespace {

constexpr const char* kPoll = "Cipc::poll";
constexpr uint32_t kWaitAbandoned0 = 0x80;  // WAIT_ABANDONED_0: a mutex whose owner ended
constexpr int kBurst = 16;  // messages handed out of one inport's buffer before the next wait

// What the wait waits on: every inport event and user event. A free client-only slot keeps its event reset;
// an outport that another thread opens sets it, which wakes a running wait to read there. The wait reports the
// lowest signalled position, so the inports are listed starting after the one served last: busy clients are
// served in turn, one step each, and none waits behind another.
struct WaitSet {
  platform::Handle handles[CIPC_MAX_WAIT_OBJECTS];
  int32_t source[CIPC_MAX_WAIT_OBJECTS];  // inport index, or -1 - user event number
  uint32_t count = 0;
};

// The inport served most recently (-1 before the first).
int32_t last_served(const Cipc& e, uint64_t* turn) {
  int32_t last = -1;
  *turn = 0;
  for (int32_t i = 0; i < e.instance_count; ++i)
    if (e.inport_element[i].served_turn > *turn) *turn = e.inport_element[i].served_turn, last = i;
  return last;
}

void build_wait_set(const Cipc& e, WaitSet* w) {
  w->count = 0;
  uint64_t turn = 0;
  int32_t start = last_served(e, &turn) + 1;
  for (int32_t k = 0; k < e.instance_count; ++k) {
    int32_t i = (start + k) % e.instance_count;
    if (e.inport_element[i].connect_retry_at != 0) continue;  // nothing pending; retried when due
    w->handles[w->count] = e.wait_handles[i];
    w->source[w->count++] = i;
  }
  for (int32_t j = 0; j < e.user_event_count; ++j) {
    w->handles[w->count] = e.wait_handles[e.instance_count + j];
    w->source[w->count++] = -1 - j;
  }
}

void leave_protection(CipcLock* cbp) {
  if (!cbp) {
    CIPC_TRACE(DBG::LEVEL_VERBOSE, kPoll, "callback_protection not set !\n");
    return;
  }
  cbp->leave();
  CIPC_TRACE(DBG::LEVEL_VERBOSE, kPoll, "Have left critical section " << hex8(cbp) << "\n");
  if (--transport().cbp_use_count != 0)
    CIPC_TRACE(DBG::LEVEL_ERROR, kPoll, "Cipc::poll: left cbp but use count not 0 !\n");
}

void enter_protection(CipcLock* cbp) {
  if (!cbp) {
    CIPC_TRACE(DBG::LEVEL_VERBOSE, kPoll, "callback_protection not set !\n");
    return;
  }
  cbp->enter();
  CIPC_TRACE(DBG::LEVEL_VERBOSE, kPoll, "Have entered critical section " << hex8(cbp) << "\n");
  if (++transport().cbp_use_count != 1)
    CIPC_TRACE(DBG::LEVEL_ERROR, kPoll, "Cipc::poll: entered cbp but use count not 1 !\n");
}

// How long the next wait may sleep: the host's time-out, cut short by timed inport work that falls due first.
uint32_t wait_ms(uint32_t timeout, uint64_t wait_started, uint64_t now, uint64_t retry_at, bool* for_retry) {
  uint64_t left = timeout == platform::kInfinite ? UINT64_MAX : wait_started + timeout - std::min(now, wait_started + timeout);
  *for_retry = retry_at != 0 && retry_at - std::min(now, retry_at) < left;
  if (!*for_retry) return timeout == platform::kInfinite ? timeout : uint32_t(left);
  return uint32_t(retry_at - std::min(now, retry_at));
}

// Starts reads while the inport waits for more of its message and every read completes at once.
uint32_t read_on(Cipc_inport* inport) {
  uint32_t rc = 0;
  while (rc == 0 && inport->phase == NEEDREAD) rc = ipc_start_read(inport);
  return rc;
}

// Whether the bytes read past the last delivered message (in the buffer, or in the spill) hold the whole next one.
bool whole_message_ahead(const Cipc_inport* inport) {
  if (inport->phase != NEEDREAD) return false;
  if (inport->ahead > 0)
    return inport->ahead >= kHeaderCheckSize && load_u32(inport->buffer + inport->ahead_at + kOffLength) <= inport->ahead;
  // With nothing ahead in the buffer, the message delivered ended at its end: the spill starts the next one.
  return inport->spilled >= kHeaderCheckSize && load_u32(inport->spill + kOffLength) <= inport->spilled;
}

// Whether the next message is likely there without a wait: whole in the bytes read past the last one, or the
// last read took all it asked for, so the pipe held more than that.
bool next_message_likely(const Cipc_inport* inport) {
  return whole_message_ahead(inport) || (inport->phase == NEEDREAD && !inport->drained);
}

// Whether to give the CPU away before the next wait, once a pipe is found empty after a burst of messages. A
// writer that shares this CPU is cut short by every wake-up of its reader; given the CPU it fills the pipe, and
// the next burst is many times larger. Where it is not (the writer runs on another CPU, or the scheduler did
// not let it run) the call was wasted, and the following bursts skip it, ever more of them. Kept per thread,
// across polls: it is this thread's CPU that is shared.
class GiveWay {
 public:
  // A pipe was found empty after `burst` messages: true when the wait that follows should yield first.
  bool pipe_emptied(int burst) {
    if (checking_) {
      checking_ = false;
      const bool paid = burst >= std::min(4 * before_, kLargeBurst);
      gap_ = paid ? 0 : std::min(2 * gap_ + 1, kWidestGap);
      skip_ = gap_;
    }
    if (burst < 2) return false;
    if (skip_ > 0) {
      --skip_;
      return false;
    }
    checking_ = true;
    before_ = burst;
    return true;
  }

 private:
  static constexpr int kLargeBurst = 64;  // messages that show the writer had the CPU, whatever came before
  static constexpr int kWidestGap = 63;   // bursts without a yield
  int before_ = 0;                        // the burst before the last yield
  int gap_ = 0, skip_ = 0;
  bool checking_ = false;
};

// Whether this thread's peers keep writing while it works: a burst of messages says they do, a run of single
// messages that they wait for its answers. The platform's waits are told when that changes.
class PeerPace {
 public:
  void pipe_emptied(int burst) {
    quiet_ = burst >= 2 ? 0 : std::min(quiet_ + 1, kQuietRun);
    const bool busy = quiet_ < kQuietRun;
    if (busy != busy_) platform::expect_busy_peers(busy_ = busy);
  }

 private:
  static constexpr int kQuietRun = 8;  // single messages in a row that show the peers wait
  int quiet_ = kQuietRun;
  bool busy_ = false;
};

// The messages handed out since a pipe was last found empty, and what is made of each burst; per thread.
struct Bursts {
  int messages = 0;
  GiveWay give_way;
  PeerPace peer_pace;

  // A pipe was found empty: true when the wait that follows should yield first.
  bool pipe_emptied() {
    const int burst = messages;
    messages = 0;
    peer_pace.pipe_emptied(burst);
    return give_way.pipe_emptied(burst);
  }
};

thread_local Bursts bursts;

thread_local PollScope* innermost_poll = nullptr;

}  // namespace

namespace cipc_transport {

PollScope::PollScope(const Cipc* endpoint) : endpoint_(endpoint), outer_(innermost_poll) { innermost_poll = this; }

PollScope::~PollScope() { innermost_poll = outer_; }

bool PollScope::polling(const Cipc& endpoint) {
  for (const PollScope* scope = innermost_poll; scope; scope = scope->outer_)
    if (scope->endpoint_ == &endpoint) return true;
  return false;
}

}  // namespace cipc_transport

// Whether the connect or read that just failed was aborted with the thread that started it: Windows ends a
// thread's pending I/O with it, and a host may create an endpoint on one thread and poll it on others, or poll
// from threads that come and go. The peer did nothing, so the operation starts again from this thread and the
// connection stays. (Teardown, the idle drop and the release of a client-only slot cancel on purpose; they
// wait for the end of what they cancel and never get here with it.)
static bool aborted_with_its_thread() { return platform::get_last_error() == platform::kErrorOperationAborted; }

// Drives inport r one step. Returns its status; *failed tells whether the connection is to be dropped.
static uint32_t serve_inport(Cipc& e, Cipc_inport* inport, bool* failed) {
  uint32_t rc = 0;
  *failed = true;
  switch (inport->phase) {
    case NEEDCONNECT:
      CIPC_TRACE(DBG::LEVEL_DEBUG, kPoll, "PHASE_NEEDCONNECT\n");
      rc = e.connect_client(inport);
      if (rc != 0) {
        CIPC_TRACE(DBG::LEVEL_ERROR, kPoll, "connect_client failed (" << err(rc) << ")\n");
        return rc;
      }
      break;
    case CONNECTING: {
      CIPC_TRACE(DBG::LEVEL_DEBUG, kPoll, "PHASE_CONNECTING\n");
      uint32_t bytes = 0;
      if (!platform::get_overlapped_result(inport->pipe, &inport->overlapped, &bytes)) {
        if (aborted_with_its_thread()) {
          inport->phase = NEEDCONNECT;
          if ((rc = e.connect_client(inport)) != 0) return rc;
          break;
        }
        rc = platform::get_last_error();
        return rc ? rc : E_ConnectFailed;
      }
      inport->phase = NEEDREAD;
      inport->last_activity = platform::tick_ms();
      CIPC_TRACE(DBG::LEVEL_DEBUG, kPoll, "PHASE_NEEDREAD\n");
      if ((rc = read_on(inport)) != 0) return rc;
      break;
    }
    case NEEDREAD:
      CIPC_TRACE(DBG::LEVEL_DEBUG, kPoll, "PHASE_NEEDREAD\n");
      if ((rc = read_on(inport)) != 0) return rc;
      break;
    case READING: {
      CIPC_TRACE(DBG::LEVEL_DEBUG, kPoll, "PHASE_READING\n");
      inport->last_read = 0;
      bool ok = platform::get_overlapped_result(inport->pipe, &inport->overlapped, &inport->last_read);
      if (!ok && aborted_with_its_thread()) {
        inport->phase = NEEDREAD;
        if ((rc = read_on(inport)) != 0) return rc;
        break;
      }
      if (!ok || inport->last_read == 0) {
        rc = ok ? 0 : platform::get_last_error();
        return rc ? rc : E_ReadError;
      }
      if ((rc = ipc_check_data(inport)) != 0) return rc;
      if ((rc = read_on(inport)) != 0) return rc;
      break;
    }
    default:
      CIPC_TRACE(DBG::LEVEL_FATAL, kPoll, "Unknown phase encountered !?!?!\n");
      platform::reset_event(inport->event());
      return E_BadPhase;
  }
  *failed = false;
  return rc;
}

// A poll nested in a callback serves the inport whose message that callback still holds: its reads go on in a
// buffer of their own, with the bytes not yet handed out, and its headers are decoded elsewhere, so the message
// held stays as it was handed out (a read into the old buffer, or its growth, would overwrite or free it). The
// holder frees what it held when it is done (HeldMessage).
static uint32_t leave_held_message(Cipc_inport* inport) {
  if (inport->held_header && inport->held_header == &inport->current_header()) {
    ipc_hdr* moved = new (std::nothrow) ipc_hdr{};
    if (!moved) return E_NoMemory;
    inport->moved_header = moved;
  }
  if (!inport->held_buffer || inport->held_buffer != inport->buffer) return 0;
  uint8_t* own = static_cast<uint8_t*>(std::malloc(size_t(inport->buffer_size)));
  if (!own) return E_NoMemory;
  if (inport->ahead > 0) {
    std::memcpy(own, inport->buffer + inport->ahead_at, inport->ahead);
    inport->ahead_at = 0;
  } else {
    std::memcpy(own, inport->buffer + inport->start, inport->received);
  }
  inport->start = 0;
  inport->buffer = own;
  return 0;
}

// Drives inport one step; a connection that fails is dropped, and a server instance listens again before the
// loop may end, or no later poll would ever serve it (a client-only slot has no instance to reconnect: it is
// free once its outport is given up). True when the step failed; *status is then the outcome of the drop.
static bool step_or_drop(Cipc& e, Cipc_inport* inport, uint32_t* status) {
  bool failed = true;
  *status = leave_held_message(inport);
  if (*status == 0) *status = serve_inport(e, inport, &failed);
  if (!failed) return false;
  CIPC_TRACE(DBG::LEVEL_DEBUG, kPoll, "Error in switch block: " << err(*status) << "\n");
  uint32_t rc = e.disconnect_client(inport);
  *status = e.mode == MODE_CLIENTONLY ? rc : e.connect_client(inport);
  if (rc == E_ExitRequested) *status = rc;
  return true;
}

// While the answer callback or callback runs, the message handed to it, header and payload, stays as it was,
// also when the callback polls again and that poll serves this inport (leave_held_message).
class HeldMessage {
 public:
  explicit HeldMessage(Cipc_inport* inport)
      : inport_(inport), header_(&inport->current_header()), buffer_(inport->buffer),
        outer_header_(inport->held_header), outer_buffer_(inport->held_buffer), outer_connection_(inport->held_connection) {
    inport->held_header = header_;
    inport->held_buffer = buffer_;
    inport->held_connection = inport->connection;
  }
  ~HeldMessage() {
    inport_->held_header = outer_header_;
    inport_->held_buffer = outer_buffer_;
    inport_->held_connection = outer_connection_;
    // What a nested poll moved away from is this holder's to free; the record's own header never is.
    if (inport_->buffer != buffer_ && outer_buffer_ != buffer_) std::free(buffer_);
    if (header_ != &inport_->current_header() && header_ != &inport_->header && outer_header_ != header_) delete header_;
  }
  HeldMessage(const HeldMessage&) = delete;
  HeldMessage& operator=(const HeldMessage&) = delete;
  ipc_hdr* header() const { return header_; }

 private:
  Cipc_inport* inport_;
  ipc_hdr* header_;
  uint8_t* buffer_;
  const ipc_hdr* outer_header_;
  uint8_t* outer_buffer_;
  uint32_t outer_connection_;
};

static bool deletion_pending(const Cipc& e) {
  bool (*pending)(const Cipc&) = transport().deletion_pending.load(std::memory_order_relaxed);
  return pending && pending(e);
}

// Hands a complete message to the answer callback, the caller or callback. True when it went to the caller.
static bool deliver(Cipc& e, Cipc_inport* inport, ipc_hdr** place, uint32_t* status) {
  inport->phase = NEEDREAD;
  inport->received = 0;
  try {
    e.debug_receive(&inport->current_header());
  } catch (...) {
    CIPC_TRACE(DBG::LEVEL_WARNING, kPoll, "a call to debug_receive caused an exception\n");
  }
  if (deletion_pending(e)) {
    *status = E_ExitRequested;
    return false;
  }
  // Held from here: a message that goes to the caller leaves it before any host code could poll again.
  HeldMessage held(inport);
  ipc_hdr* h = held.header();
  if ((h->mode & IS_ANSWER) && h->adata.callback) {
    CIPC_TRACE(DBG::LEVEL_DEBUG, kPoll, "PHASE_READCOMPLETE=>ipc->adata.callback(" << command_name(h->command) << ")\n");
    try {
      if (call_answer_callback(&e, h->adata.callback, h, status)) {
        CIPC_TRACE(DBG::LEVEL_DEBUG, kPoll, "RESULT==" << err(*status) << "\n");
        if (deletion_pending(e)) *status = E_ExitRequested;
        return false;
      }
      CIPC_TRACE(DBG::LEVEL_WARNING, kPoll,
                 "answer callback " << hex8(h->adata.callback) << " is not registered here - delivered as a message\n");
    } catch (...) {
      CIPC_TRACE(DBG::LEVEL_WARNING, kPoll, "a call to the specified callback address caused an exception\n");
      *status = E_InternalError;
      return false;
    }
  }
  if (place) {
    CIPC_TRACE(DBG::LEVEL_DEBUG, kPoll, "PHASE_READCOMPLETE=>returning packet address\n");
    *place = h;
    return true;
  }
  CIPC_TRACE(DBG::LEVEL_DEBUG, kPoll, "PHASE_READCOMPLETE=>callback(" << command_name(h->command) << ")\n");
  try {
    *status = e.callback(h);
    CIPC_TRACE(DBG::LEVEL_DEBUG, kPoll, "RESULT==" << err(*status) << "\n");
  } catch (...) {
    CIPC_TRACE(DBG::LEVEL_WARNING, kPoll, "callback() caused an exception\n");
    *status = E_InternalError;
  }
  return false;
}

// Passes every queued thread message to OnWindowsMessage. E_ExitRequested ends at once.
static uint32_t serve_queue(Cipc& e) {
  CIPC_TRACE(DBG::LEVEL_DEBUG, kPoll, "PeekMessage\n");
  uint32_t status = 0;
  platform::Message message;
  while (platform::peek_message(&message, true)) {
    try {
      status = e.OnWindowsMessage(reinterpret_cast<ipc_msg*>(&message));
    } catch (...) {
      CIPC_TRACE(DBG::LEVEL_WARNING, kPoll, "OnWindowsMessage() caused an exception\n");
      status = E_InternalError;
    }
    if (status == E_ExitRequested) return status;
  }
  return status;
}

static uint32_t serve_user_event(Cipc& e, int32_t j) {
  CIPC_TRACE(DBG::LEVEL_DEBUG, kPoll, "UserEvent\n");
  try {
    return e.user_event(e.user_event_codes[j]);
  } catch (...) {
    CIPC_TRACE(DBG::LEVEL_WARNING, kPoll, "user_event() caused an exception\n");
    return E_InternalError;
  }
}

uint32_t Cipc::poll(uint32_t timeout, ipc_hdr** place) {
  CIPC_TRACE_SCOPE("Cipc::poll");
  if (magic != CIPC_ENDPOINT_MAGIC) return E_BadMagic;
  if (!can_poll(state)) {
    CIPC_TRACE(DBG::LEVEL_FATAL, kPoll, "Cipc::poll called - but state = " << state << " => not up yet !\n");
    return E_NotUpYet;
  }
  PollScope scope(this);
  uint32_t status = 0;
  WaitSet w;
  bool retry_woke = false;  // the last wait ended for timed inport work: the host's time-out runs on
  uint64_t wait_started = 0;
  bool yield_first = false;  // give the CPU away before the next wait
  for (;;) {
    // A client-only endpoint whose last polled outport went away during this poll has nothing left to read;
    // waiting on would outlast its peers, for ever with an endless time-out.
    if (!can_poll(state)) {
      CIPC_TRACE(DBG::LEVEL_WARNING, kPoll, "Cipc::poll: no outport left in the poll list\n");
      return E_NotUpYet;
    }
    CIPC_TRACE(DBG::LEVEL_DEBUG, kPoll, "WaitForMultipleObjects(timeout==" << hex8(timeout) << ")\n");
    CIPC_TRACE(DBG::LEVEL_DEBUG, kPoll, "WaitForMultipleObjects(&timeout==" << hex8(&timeout) << ")\n");
    // Timed inport work that is due runs first, also for a host that polls with a time-out of 0.
    uint64_t due = next_inport_deadline(*this);
    if (due != 0 && due <= platform::tick_ms()) {
      if (run_inport_timers(*this) == E_ExitRequested) return E_ExitRequested;
      due = next_inport_deadline(*this);
    }
    build_wait_set(*this, &w);
    // The host's time-out runs afresh for each wait unless the last one ended for timed work; the clock is
    // needed only when timed work is pending or was just done.
    bool for_retry = false;
    uint32_t sleep_ms = timeout;
    if (due != 0 || retry_woke) {
      const uint64_t now = platform::tick_ms();
      if (!retry_woke) wait_started = now;
      sleep_ms = wait_ms(timeout, wait_started, now, due, &for_retry);
    }
    CipcLock* cbp = callback_protection;
    leave_protection(cbp);
    if (yield_first) platform::switch_to_thread();
    yield_first = false;
    uint32_t answer = platform::msg_wait_for_multiple_objects(w.count, w.handles, sleep_ms, platform::kQsAllInput);
    uint32_t wait_error = answer == platform::kWaitFailed ? platform::get_last_error() : 0;
    enter_protection(cbp);
    // A host's mutex abandoned by its owner is now owned by this thread: served as if it were signalled.
    if (answer >= kWaitAbandoned0 && answer < kWaitAbandoned0 + w.count) answer -= kWaitAbandoned0;

    if (answer == platform::kWaitFailed) return wait_error;
    retry_woke = answer == platform::kWaitTimeout && for_retry;
    if (retry_woke) continue;  // the timed work is done at the top
    if (answer == platform::kWaitTimeout) {
      CIPC_TRACE(DBG::LEVEL_DEBUG, kPoll, "WAIT_TIMEOUT\n");
      return E_TimedOut;
    }
    if (answer == w.count) {
      status = serve_queue(*this);
      if (status == E_ExitRequested) return status;
    } else if (w.source[answer] < 0) {
      status = serve_user_event(*this, -1 - w.source[answer]);
      if (status == E_ExitRequested) return status;
      CIPC_TRACE(DBG::LEVEL_DEBUG, kPoll, "end of while loop\n");
    } else {
      Cipc_inport* inport = &inport_element[w.source[answer]];
      if (mode == MODE_CLIENTONLY && !inport->outport) {  // its outport came and went during the wait
        platform::reset_event(inport->event());
        continue;
      }
      uint64_t turn = 0;
      last_served(*this, &turn);
      inport->served_turn = turn + 1;
      // Messages that came in with the one delivered, or that the pipe still holds, are handed out without
      // waiting again, a few at a time, so the other busy inports still get their turn after every kBurst.
      int served = 0;
      do {
        if (step_or_drop(*this, inport, &status)) {
          if (status == E_ExitRequested) return status;
          break;
        }
        if (inport->phase == READCOMPLETE) {
          ++bursts.messages;
          if (deliver(*this, inport, place, &status)) return 0;
        }
        CIPC_TRACE(DBG::LEVEL_DEBUG, kPoll, "end of while loop\n");
      } while (status != E_ExitRequested && ++served < kBurst && next_message_likely(inport));
      // The pipe was empty after the last read: the next one starts now, so the wait sleeps on it at once
      // instead of first looking at a signalled event (also when the host ends this poll).
      if (inport->phase == NEEDREAD && inport->ahead == 0 && inport->spilled == 0 && inport->drained &&
          (mode != MODE_CLIENTONLY || inport->outport)) {
        uint32_t rc = 0;
        if (step_or_drop(*this, inport, &rc) && (rc == E_ExitRequested || status != E_ExitRequested)) status = rc;
        yield_first = bursts.pipe_emptied();
      }
    }
    if (status == E_ExitRequested) {
      CIPC_TRACE(DBG::LEVEL_DEBUG, kPoll, "err==E_ExitRequested\n");
      return E_ExitRequested;
    }
  }
}

uint32_t Cipc::add_user_event(ipc_waitable handle, uint32_t code) {
  CIPC_TRACE_SCOPE("Cipc::add_user_event");
  if (user_event_count >= max_user_events) {
    CIPC_TRACE(DBG::LEVEL_ERROR, "Cipc::add_user_event",
               "No. of user events already at maximum (" << max_user_events << ")\n");
    return E_2ManyEvents;
  }
  if (!handle) return E_NullPointer;
  // An endpoint that has no wait table (send-only, or not up) has nowhere to keep the event.
  if (!wait_handles || !user_event_codes) return E_NotUpYet;
  wait_handles[wait_count++] = handle;
  user_event_codes[user_event_count++] = code;
  return 0;
}
