// The endpoint of the procedural interface: Cipc_old, a Cipc whose virtual operations call function pointers
// that a C host stores, and the registry that tells a live handle from any other value.
#pragma once

#include <cstdint>

#include "cipc/cipc.h"
#include "cipc/ipc_c.h"

namespace cipc_procedural {

// The defaults of the function fields.
uint32_t default_user_event();
uint32_t default_report_in(ipc_hdr* header);
uint32_t default_report_out(ipc_hdr* header, char* node, char* port);
uint32_t default_report_disconnect(char* node, char* port, Cipc_outport* outport);
uint32_t default_callback(ipc_hdr* header);

}  // namespace cipc_procedural

class Cipc_old : public Cipc {
 public:
  Cipc_old(const char* port_name, uint32_t instances, uint32_t user_events, uint32_t buffer_size, uint32_t mode)
      : Cipc(port_name, instances, user_events, buffer_size, mode) {}

  // A host function that deleted this endpoint while it is polled ends the poll: the poll then deletes it.
  uint32_t callback(ipc_hdr* header) override { return ended(callback_fn(header)); }
  uint32_t debug_receive(ipc_hdr* header) override { return report_in_fn(header); }
  using Cipc::debug_send;
  uint32_t debug_send(ipc_hdr* header, char* node, char* port) override { return report_out_fn(header, node, port); }
  using Cipc::report_disconnect;
  uint32_t report_disconnect(char* node, char* port, Cipc_outport* outport) override {
    return ended(report_disconnect_fn(node, port, outport));
  }
  // The event's code is not passed on: all user events of the endpoint share one function.
  uint32_t user_event(uint32_t) override { return ended(user_event_fn()); }

  int polls_running = 0;        // ipc_poll calls on this endpoint that have not returned (registry lock)
  bool delete_pending = false;  // ipc_delete came while one ran: the outermost deletes it when it returns

  ipc_user_event_fn user_event_fn = cipc_procedural::default_user_event;
  ipc_report_in_fn report_in_fn = cipc_procedural::default_report_in;
  ipc_report_out_fn report_out_fn = cipc_procedural::default_report_out;
  ipc_report_disconnect_fn report_disconnect_fn = cipc_procedural::default_report_disconnect;
  ipc_message_fn callback_fn = cipc_procedural::default_callback;
  ipc_hdr* current_hdr = nullptr;
  void* user_data = nullptr;

 private:
  uint32_t ended(uint32_t status) const { return delete_pending ? E_ExitRequested : status; }
};

namespace cipc_procedural {

// Live endpoints of this process made by ipc_create. A value is looked up, never read through, so a deleted
// or made-up handle cannot fault; lookups and changes are serialised by one lock.
void register_endpoint(Cipc_old* endpoint);
// Removes the endpoint and returns it for deletion, or null when handle names no live endpoint or when an
// ipc_poll on it is running (that poll deletes it as it returns: see end_poll).
Cipc_old* unregister_endpoint(const void* handle);
// The live endpoint that handle names, counted as polled until end_poll; null for any other value.
Cipc_old* begin_poll(const void* handle);
// Ends a poll of begin_poll; true when the endpoint was deleted meanwhile and is now the caller's to delete.
bool end_poll(Cipc_old* endpoint);
// The endpoint that handle names, or null.
Cipc_old* live_endpoint(const void* handle);

}  // namespace cipc_procedural
