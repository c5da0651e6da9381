// Feeds arbitrary byte streams through the receiving path of a server endpoint: a client of this process
// writes the stream in pieces to a real pipe instance while the endpoint polls (header check, extension,
// buffer growth, dispatch to a callback that answers). Input: one byte that chooses how the stream is cut,
// then the stream itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cipc/cipc.h"
#include "platform/platform.h"

namespace {

class AnsweringServer : public Cipc {
 public:
  int disconnects = 0;
  uint32_t callback(ipc_hdr* h) override {
    // Every byte handed to the host is read, so a header that points past its message shows up at once.
    volatile uint8_t sum = 0;
    for (int32_t i = 0; h->data && i < h->data_length; ++i) sum = sum + static_cast<const uint8_t*>(h->data)[i];
    return (h->mode & WANTS_ANSWER) ? reply(h) : 0;
  }
  uint32_t report_disconnect(const char*, const char*, Cipc_outport*) override {
    ++disconnects;
    return 0;
  }
};

const std::string& port() {
  static const std::string name = "cipc-fuzz-" + std::to_string(platform::current_process_id());
  return name;
}

AnsweringServer& server() {
  static AnsweringServer* s = [] {
    // Answers go back to a client that never reads: they must give up soon.
    Cipc::send_timeout(50);
    auto* e = new AnsweringServer;
    e->Create(port().c_str(), 1, 0, 4096, MODE_BIDISERVER);
    return e;
  }();
  return *s;
}

void poll_out(Cipc& e) {
  for (int i = 0; i < 64 && e.poll(0) != E_TimedOut; ++i) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  AnsweringServer& e = server();
  if (e.result() != 0) __builtin_trap();
  platform::Handle client = platform::create_file(("\\\\.\\Pipe\\" + port()).c_str(),
                                                  platform::kGenericRead | platform::kGenericWrite, 0);
  if (!platform::is_valid(client)) __builtin_trap();
  int before = e.disconnects;
  uint32_t cut = uint32_t(data[0]) * 8u + 1u, state = data[0] | 0x100u;
  for (size_t at = 1; at < size;) {
    state ^= state << 13, state ^= state >> 17, state ^= state << 5;
    uint32_t n = uint32_t(std::min<size_t>(1 + state % cut, size - at)), written = 0;
    if (!platform::write_file(client, data + at, n, &written, 1000)) break;  // the server dropped the client
    at += written;
    poll_out(e);
  }
  platform::close_handle(client);
  for (int i = 0; i < 200 && e.disconnects == before; ++i) e.poll(5);
  if (e.disconnects == before) __builtin_trap();  // the instance must be free for the next input
  return 0;
}
