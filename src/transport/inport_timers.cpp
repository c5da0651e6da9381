// Timed work on inports, done by the poll loop when it falls due: a failed connect is tried again after its
// back-off, and a connection that has sent nothing, or stopped in the middle of a message, for longer than
// Cipc::idle_timeout is dropped so that it holds no instance for ever.
#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "trace/trace_macro.h"
#include "transport/inport_ops.h"
#include "transport/records.h"
#include "transport/transport_state.h"

using namespace cipc_transport;

namespace {

// When the connection of a server inport counts as idle (0: it cannot): between messages after the first
// one a client may stay silent as long as it likes.
uint64_t idle_deadline(const Cipc& e, const Cipc_inport& in, uint32_t idle_ms) {
  if (idle_ms == 0 || e.mode == MODE_CLIENTONLY) return 0;
  if (in.phase != NEEDREAD && in.phase != READING) return 0;
  if (in.received == 0 && in.messages_received > 0) return 0;
  return in.last_activity + idle_ms;
}

// Whether the connection's pending read has ended (bytes came, or the client went) while the poll loop was away,
// in a host callback that took long or between polls: it is served first and judged by what it sent, not
// dropped for a silence that was the loop's own.
bool has_news(Cipc_inport* in) { return platform::wait_for_single_object(in->event(), 0) == platform::kWaitObject0; }

uint32_t drop_idle(Cipc& e, Cipc_inport* in, uint32_t idle_ms) {
  CIPC_TRACE(DBG::LEVEL_WARNING, "Cipc::poll",
             "connection at instance " << in->index << " (" << (in->client_node[0] ? in->client_node : "no message yet")
                                       << "\\" << in->client_port << ") idle for " << idle_ms << " ms - dropped\n");
  if (in->phase == READING) platform::cancel_io(in->pipe, &in->overlapped);
  uint32_t rc = e.disconnect_client(in);
  e.connect_client(in);
  return rc;
}

}  // namespace

namespace cipc_transport {

uint64_t next_inport_deadline(const Cipc& e) {
  uint32_t idle_ms = transport().idle_timeout_ms.load();
  uint64_t next = 0;
  for (int32_t i = 0; i < e.instance_count; ++i) {
    const Cipc_inport& in = e.inport_element[i];
    for (uint64_t at : {in.connect_retry_at, idle_deadline(e, in, idle_ms)})
      if (at != 0 && (next == 0 || at < next)) next = at;
  }
  return next;
}

uint32_t run_inport_timers(Cipc& e) {
  uint32_t idle_ms = transport().idle_timeout_ms.load();
  uint64_t now = platform::tick_ms();
  uint32_t status = 0;
  for (int32_t i = 0; i < e.instance_count; ++i) {
    Cipc_inport* in = &e.inport_element[i];
    if (in->connect_retry_at != 0 && in->connect_retry_at <= now) e.connect_client(in);
    uint64_t idle_at = idle_deadline(e, *in, idle_ms);
    if (idle_at == 0 || idle_at > now || has_news(in)) continue;
    if (drop_idle(e, in, idle_ms) == E_ExitRequested) status = E_ExitRequested;
  }
  return status;
}

}  // namespace cipc_transport
