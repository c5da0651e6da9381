// The default functions of a procedural endpoint and the registry of live handles.
#include <mutex>
#include <unordered_set>

#include "trace/trace_macro.h"
#include "transport/procedural.h"
#include "transport/transport_state.h"

namespace cipc_procedural {

// Reports E_ExitRequested rather than success, and Cipc_old::user_event hands that status on
// unchanged.
uint32_t default_user_event() {
  CIPC_TRACE(DBG::LEVEL_FATAL, "ipc_c::default_user_event", "User event called: pointer not set\n");
  return E_ExitRequested;
}

uint32_t default_report_in(ipc_hdr*) { return 0; }

uint32_t default_report_out(ipc_hdr*, char*, char*) { return 0; }

uint32_t default_report_disconnect(char*, char*, Cipc_outport*) {
  CIPC_TRACE(DBG::LEVEL_VERBOSE, "ipc_c::default_report_disconnect", "report_disconnect: no routine specified\n");
  return 0;
}

uint32_t default_callback(ipc_hdr*) {
  CIPC_TRACE(DBG::LEVEL_FATAL, "ipc_c::default_callback", "No callback routine specified\n");
  return E_ExitRequested;
}

namespace {

// The mutex guards the set and also each endpoint's calls_running, so a delete and the end of the
// last call cannot both claim the endpoint, nor both leave it.
struct Registry {
  std::mutex mutex;
  std::unordered_set<const void*> live;
};

// Never destroyed: handles may be checked from static destructors of the host.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// False for an endpoint that is not a Cipc_old, since the cast then yields null.
bool deletion_pending(const Cipc& endpoint) {
  const Cipc_old* mine = dynamic_cast<const Cipc_old*>(&endpoint);
  return mine && mine->delete_pending;
}

}  // namespace

void register_endpoint(Cipc_old* endpoint) {
  // Every registration stores the same function pointer, so repeating it changes nothing, and
  // relaxed order suffices because no other data is published with it.
  cipc_transport::transport().deletion_pending.store(deletion_pending, std::memory_order_relaxed);
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.mutex);
  r.live.insert(static_cast<const void*>(endpoint));
}

Cipc_old* unregister_endpoint(const void* handle) {
  if (!handle) return nullptr;
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.mutex);
  auto it = r.live.find(handle);
  if (it == r.live.end()) return nullptr;
  // Erased even while calls run: no new call can start, so the count can only fall, and a second
  // delete of the handle finds nothing.
  r.live.erase(it);
  Cipc_old* endpoint = static_cast<Cipc_old*>(const_cast<void*>(handle));
  if (endpoint->calls_running == 0) return endpoint;
  endpoint->delete_pending = true;
  return nullptr;
}

EndpointCall::EndpointCall(const void* handle) : endpoint_(nullptr) {
  if (!handle) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.mutex);
  if (r.live.find(handle) == r.live.end()) return;
  Cipc_old* endpoint = static_cast<Cipc_old*>(const_cast<void*>(handle));
  // Leaves before counting, so the destructor has nothing to undo.
  if (endpoint->magic != CIPC_ENDPOINT_MAGIC) return;
  ++endpoint->calls_running;
  endpoint_ = endpoint;
}

EndpointCall::~EndpointCall() {
  if (!endpoint_) return;
  bool last;
  {
    std::lock_guard<std::mutex> hold(registry().mutex);
    // The decrement comes first, so it happens whether or not a delete is pending. With two calls
    // running and a delete pending, the first to end leaves 1 and the second reaches 0 and
    // deletes.
    last = --endpoint_->calls_running == 0 && endpoint_->delete_pending;
  }
  // Runs after the lock is released, as the mutex is not recursive and the endpoint's destructor
  // may run long.
  if (last) delete endpoint_;
}

}  // namespace cipc_procedural
