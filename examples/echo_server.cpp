// The echo server: answers every request with its own payload, until a client sends the stop command.
//   echo_server [PORT]          (default port "cipc_echo")
#include <cstdio>

#include "cipc/cipc.h"

constexpr uint32_t kStop = 0xFFFF;

class EchoServer : public Cipc {
 public:
  // Every complete message that is not an answer to one of our own questions arrives here.
  uint32_t callback(ipc_hdr* request) override {
    if (request->command == kStop) {
      std::printf("server: stop requested by %s\n", request->source_port);
      acknowledge(request, 0);
      return E_ExitRequested;  // ends poll()
    }
    std::printf("server: request %u from %s, %d bytes\n", request->command, request->source_port, request->data_length);
    // The header still points at the request's payload: the answer carries the same bytes back.
    return reply(request);
  }
};

int main(int argc, char** argv) {
  const char* port = argc > 1 ? argv[1] : "cipc_echo";
  EchoServer server;
  // Four pipe instances, no user events, 4 KiB pipe buffers; duplex, so client-only peers get answers too.
  uint32_t rc = server.Create(port, 4, 0, 4096, MODE_BIDISERVER);
  if (rc != 0) {
    std::fprintf(stderr, "server: cannot listen on %s: %s\n", port, errstr(int32_t(rc)));
    return 1;
  }
  std::printf("server: listening on \\\\.\\Pipe\\%s\n", port);
  std::fflush(stdout);
  while ((rc = server.poll(0xFFFFFFFF)) != E_ExitRequested) {
    std::fprintf(stderr, "server: poll: %s\n", errstr(int32_t(rc)));
    return 1;
  }
  return 0;
}
