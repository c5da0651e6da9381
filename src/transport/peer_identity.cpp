// Who sent the message being handled: the header handed out is the one kept in its inport record, so the
// record, and the connection the message came on, are found by address among the endpoint's records.
#include "cipc/cipc.h"
#include "cipc/ipc_c.h"
#include "platform/platform.h"
#include "transport/procedural.h"
#include "transport/records.h"
#include "transport/transport_state.h"

namespace {

// The peer of the connection whose inport record holds header: process and user id, 0 where unknown.
void peer_of(const Cipc& e, const ipc_hdr* header, uint32_t* process_id, uint32_t* user_id) {
  *process_id = 0;
  *user_id = 0;
  if (!header || e.magic != CIPC_ENDPOINT_MAGIC || !e.inport_element) return;
  cipc_transport::TransportLockGuard guard;
  for (int32_t i = 0; i < e.instance_count; ++i) {
    const Cipc_inport& in = e.inport_element[i];
    if (in.holds_header(header)) {
      if (platform::is_valid(in.pipe)) platform::pipe_peer_identity(in.pipe, process_id, user_id);
      return;
    }
  }
}

}  // namespace

uint32_t Cipc::client_process_id(const ipc_hdr* header) const {
  uint32_t pid, uid;
  peer_of(*this, header, &pid, &uid);
  return pid;
}

uint32_t Cipc::client_user_id(const ipc_hdr* header) const {
  uint32_t pid, uid;
  peer_of(*this, header, &pid, &uid);
  return uid;
}

uint32_t ipc_client_process_id(ipc_handle handle, const ipc_hdr* header) {
  cipc_procedural::EndpointCall e(handle);
  return e ? e->client_process_id(header) : 0;
}

uint32_t ipc_client_user_id(ipc_handle handle, const ipc_hdr* header) {
  cipc_procedural::EndpointCall e(handle);
  return e ? e->client_user_id(header) : 0;
}
