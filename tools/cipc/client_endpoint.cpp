/*
 * Names an endpoint after its role and the calling thread, then creates it.
 */
#include "client_endpoint.h"

uint32_t create_client(Cipc* endpoint, const char* role) {
  const std::string name = std::string("cipc_") + role + "_" + std::to_string(ipc_current_thread_id());
  return endpoint->Create(name.c_str(), 1, 0, 0, MODE_CLIENTONLY);
}
