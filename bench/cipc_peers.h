// The endpoints the transport benchmarks put on both ends: a duplex server that answers what wants an answer
// (a message with command kStop ends it), and an asker whose answer callback ends its poll.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cipc/cipc.h"

namespace bench {

constexpr uint32_t kStop = 0xFFFF;

class Answerer : public Cipc {
 public:
  uint32_t callback(ipc_hdr* h) override {
    if (h->command == kStop) return E_ExitRequested;
    return (h->mode & WANTS_ANSWER) ? reply(h) : 0;
  }
  uint32_t report_disconnect(const char*, const char*, Cipc_outport*) override { return 0; }
};

// Serves port until a kStop message comes (or 30 s pass without one); 1 when it cannot be created.
inline int run_answerer(const std::string& port) {
  Answerer a;
  if (a.Create(port.c_str(), 2, 0, 65536, MODE_BIDISERVER) != 0) return 1;
  while (a.poll(30000) != E_ExitRequested) {
  }
  return 0;
}

class Asker : public Cipc {
 public:
  uint32_t on_answer(ipc_hdr*) { return E_ExitRequested; }  // the answer is in: poll returns
  uint32_t report_disconnect(const char*, const char*, Cipc_outport*) override { return 0; }
};

// One request carrying payload to port, from an asker whose poll ends when the answer is in; true then.
inline bool ask(Asker& asker, const std::string& port, std::vector<char>& payload, uint32_t token) {
  ipc_hdr h{};
  h.mode = WANTS_ANSWER;
  h.adata.callback = token;
  h.data = payload.empty() ? nullptr : payload.data();
  h.data_length = int32_t(payload.size());
  return asker.send(nullptr, port.c_str(), &h) == 0 && asker.poll(10000) == E_ExitRequested;
}

}  // namespace bench
