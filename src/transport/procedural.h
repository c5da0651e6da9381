// The endpoint of the procedural interface: Cipc_old, a Cipc whose virtual operations call function pointers
// that a C host stores, and the registry that tells a live handle from any other value.
#pragma once

#include <atomic>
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

  int calls_running = 0;  // ipc_* calls on this endpoint, on any thread, that have not returned (registry lock)
  std::atomic<bool> delete_pending{false};  // ipc_delete came while one ran: the last to return deletes it
  int polls_running = 0;  // ipc_poll calls of the polling thread on this endpoint, nested ones included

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
// Removes the endpoint and returns it for deletion, or null when handle names no live endpoint or when a
// call on it is running, on this thread or another (the last such call deletes it as it returns: EndpointCall).
Cipc_old* unregister_endpoint(const void* handle);

// One ipc_* call on the endpoint that a handle names: null for a handle that names no live endpoint. While
// calls run, ipc_delete (from any thread) only marks the endpoint; the last call to end deletes it.
class EndpointCall {
 public:
  explicit EndpointCall(const void* handle);
  ~EndpointCall();
  EndpointCall(const EndpointCall&) = delete;
  EndpointCall& operator=(const EndpointCall&) = delete;

  explicit operator bool() const { return endpoint_ != nullptr; }
  Cipc_old* operator->() const { return endpoint_; }
  Cipc_old* get() const { return endpoint_; }

 private:
  Cipc_old* endpoint_;
};

}  // namespace cipc_procedural
