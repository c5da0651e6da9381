// Pieces the procedural tests share: a header to send, and an endpoint deleted at the end of the test.
#pragma once

#include <string>

#include "cipc/ipc_c.h"
#include "temp_dir.h"

namespace procedural_test {

inline ipc_hdr make_header(uint32_t command) {
  ipc_hdr h{};
  h.magic = CIPC_HEADER_MAGIC;
  h.command = command;
  return h;
}

// A procedural endpoint: a server of ipc_create, or one of ipc_create_mode in the mode given.
struct Server {
  std::string port = cipc_test::unique_name("ipcc");
  ipc_handle handle = nullptr;
  uint32_t created = 0;
  explicit Server(int instances = 2) { created = ipc_create(port.c_str(), instances, &handle); }
  Server(uint32_t mode, int instances) { created = ipc_create_mode(port.c_str(), instances, mode, &handle); }
  ~Server() { ipc_delete(handle); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
};

}  // namespace procedural_test
