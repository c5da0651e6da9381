// The endpoint object: constructors, the lock type of the API and the default bodies of the virtual slots.
// Create and the destructor are in endpoint_lifecycle.cpp.
#include <cstring>

#include "platform/platform.h"
#include "trace/trace_macro.h"
#include "transport/records.h"
#include "transport/trace_text.h"
#include "transport/transport_state.h"

using namespace cipc_transport;

// Puts a new endpoint into an empty state and supplies the answers for slots a host has not
// overridden. Both constructors set magic and run clear_fields; the one with arguments goes on to
// Create, whose outcome is kept in create_status and read through result(). The defaults of
// callback, user_event and report_disconnect trace a reminder and return 0. CipcLock keeps the
// platform's lock behind an untyped pointer, which its methods cast back before use.
CipcLock::CipcLock() : lock_(new platform::RecursiveLock) {}
CipcLock::~CipcLock() { delete static_cast<platform::RecursiveLock*>(lock_); }
void CipcLock::enter() { static_cast<platform::RecursiveLock*>(lock_)->enter(); }
void CipcLock::leave() { static_cast<platform::RecursiveLock*>(lock_)->leave(); }

// Overwrites the pointers without freeing anything, so it suits only an object that owns nothing
// yet. Setting magic is left to the caller.
void Cipc::clear_fields() {
  create_status = 0;
  max_instances = 0;
  mode = 0;
  instance_count = max_user_events = user_event_count = wait_count = polled_outports = 0;
  inport_element = nullptr;
  wait_handles = nullptr;
  user_event_codes = nullptr;
  client_marker = 0;
  std::memset(port_name, 0, sizeof port_name);
  state = kStateNotUp;
  in_buffer_size = out_buffer_size = 0;
  outports = nullptr;
  outport_index = nullptr;
  std::memset(local_node, 0, sizeof local_node);
  callback_protection = nullptr;
}

Cipc::Cipc() {
  CIPC_TRACE_SCOPE("Cipc::Cipc");
  magic = CIPC_ENDPOINT_MAGIC;
  clear_fields();
  CIPC_TRACE(DBG::LEVEL_VERBOSE, "Cipc::Cipc", "callback_protection is now " << hex8(callback_protection) << "\n");
}

Cipc::Cipc(const char* port, uint32_t instances, uint32_t user_events, uint32_t buffer_size, uint32_t mode_arg) {
  magic = CIPC_ENDPOINT_MAGIC;
  // Create finds magic set and releases whatever the table pointers name, so they have to be null
  // before it runs.
  clear_fields();
  Create(port, instances, user_events, buffer_size, mode_arg);
}

// A null endpoint counts as a failed allocation.
uint32_t Cipc::result(const Cipc* endpoint) { return endpoint ? endpoint->create_status : E_NoMemory; }

uint32_t Cipc::callback(ipc_hdr*) {
  CIPC_TRACE(DBG::LEVEL_VERBOSE, "Cipc::callback", "Cipc::callback: virtual function should be overloaded !\n");
  return 0;
}

uint32_t Cipc::debug_receive(ipc_hdr*) { return 0; }

uint32_t Cipc::debug_send(ipc_hdr*, const char*, const char*) { return 0; }

uint32_t Cipc::debug_send(ipc_hdr* header, char* node, char* port) {
  // The casts select the const overload; with plain char* arguments this call would pick itself
  // and recurse without end.
  return debug_send(header, const_cast<const char*>(node), const_cast<const char*>(port));
}

uint32_t Cipc::report_disconnect(const char*, const char*, Cipc_outport*) {
  CIPC_TRACE(DBG::LEVEL_WARNING, "Cipc::report_disconnect",
             "Cipc::report_disconnect: virtual function should be overloaded !\n");
  return 0;
}

uint32_t Cipc::report_disconnect(char* node, char* port, Cipc_outport* outport) {
  return report_disconnect(const_cast<const char*>(node), const_cast<const char*>(port), outport);
}

uint32_t Cipc::user_event(uint32_t) {
  CIPC_TRACE(DBG::LEVEL_WARNING, "Cipc::user_event", "Cipc::user_event: virtual function should be overloaded !\n");
  return 0;
}

uint32_t Cipc::OnWindowsMessage(ipc_msg* message) {
  CIPC_TRACE_SCOPE("Cipc::OnWindowsMessage");
  // The caller's record is read in place as a platform::Message, so it must have that layout.
  const platform::Message* m = reinterpret_cast<const platform::Message*>(message);
  platform::translate_message(m);
  platform::dispatch_message(m);
  CIPC_TRACE(DBG::LEVEL_DEBUG, "Cipc::OnWindowsMessage", "wnd_poll: message dispatched !\n");
  return 0;
}

// Status 0 gives 0 and any other status gives E_ExitRequested; the status itself stays in the
// header.
uint32_t Cipc::request_exit_on_error(ipc_hdr* header) {
  if (!header) return E_NullPointer;
  if (header->status == 0) return 0;
  CIPC_TRACE(DBG::LEVEL_FATAL, "Cipc::request_exit_on_error", "halt_on_error called: " << err(header->status) << "\n");
  return E_ExitRequested;
}

uint32_t Cipc::do_nothing(ipc_hdr*) { return 0; }
