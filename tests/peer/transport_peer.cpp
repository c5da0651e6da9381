// Peer process of the transport tests. Each mode plays one side of a conversation:
//   raw <port> <file> <chunk> <delay_ms> <linger_ms>  writes the file's bytes to \\.\Pipe\<port> through the
//                                                     platform layer (no sender code involved), in chunks
//   hold <port> <instances> <ms>                      holds a server endpoint's instances without serving them
//   server <port> <mode> <instances> <log>            serves: logs every message and disconnect, answers every
//                                                     message that wants one with its own payload; command 999 ends
//   readhalf <port> <bytes>                           accepts one client, reads that many bytes, then dies
// Exit code 0 on success.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cipc/cipc.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kStop = 999;

uint32_t fnv1a(const void* data, size_t n) {
  uint32_t h = 2166136261u;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

std::string pipe_path(const char* port) { return std::string("\\\\.\\Pipe\\") + port; }

platform::Handle open_client(const char* port) {
  for (int i = 0; i < 500; ++i) {
    platform::Handle h = platform::create_file(pipe_path(port).c_str(), platform::kGenericWrite, 0);
    if (platform::is_valid(h)) return h;
    platform::sleep_ms(10);
  }
  return platform::kInvalidHandle;
}

int raw(int argc, char** argv) {
  if (argc < 7) return 2;
  std::ifstream in(argv[3], std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint32_t chunk = uint32_t(std::atoi(argv[4])), delay = uint32_t(std::atoi(argv[5]));
  platform::Handle h = open_client(argv[2]);
  if (!platform::is_valid(h)) return 3;
  for (size_t at = 0; at < bytes.size();) {
    uint32_t n = uint32_t(std::min<size_t>(chunk, bytes.size() - at)), written = 0;
    if (!platform::write_file(h, bytes.data() + at, n, &written)) return 4;
    at += written;
    if (delay) platform::sleep_ms(delay);
  }
  platform::sleep_ms(uint32_t(std::atoi(argv[6])));
  platform::close_handle(h);
  return 0;
}

int hold(int argc, char** argv) {
  if (argc < 5) return 2;
  Cipc endpoint(argv[2], uint32_t(std::atoi(argv[3])), 0, 1024, MODE_SYMSERVER);
  if (endpoint.result() != 0) return 3;
  platform::sleep_ms(uint32_t(std::atoi(argv[4])));
  return 0;
}

// Logs one line per message: command length data_length mode status source_node|source_port hash extension
class Server : public Cipc {
 public:
  explicit Server(const char* log) : log_(std::fopen(log, "w")) {}
  ~Server() override {
    if (log_) std::fclose(log_);
  }
  bool stop = false;

  uint32_t callback(ipc_hdr* h) override {
    const char* ext = (h->mode & HAS_EXTENSION) ? static_cast<const char*>(h->data) - CIPC_EXTENSION_SIZE : "";
    if ((h->mode & HAS_EXTENSION) && !h->data) ext = "?";
    std::string extension(ext, strnlen(ext, CIPC_EXTENSION_SIZE));
    std::fprintf(log_, "msg %u %u %d %u 0x%08X %s|%.32s %08X [%s]\n", h->command, h->length, h->data_length, h->mode,
                 h->status, h->source_node, h->source_port, h->data ? fnv1a(h->data, size_t(h->data_length)) : 0u,
                 extension.c_str());
    std::fflush(log_);
    if (h->mode & WANTS_ANSWER) reply(h);
    if (h->command == kStop) stop = true;
    return stop ? E_ExitRequested : 0;
  }
  uint32_t report_disconnect(const char* node, const char* port, Cipc_outport*) override {
    std::fprintf(log_, "gone %s|%s\n", node, port);
    std::fflush(log_);
    return 0;
  }

 private:
  FILE* log_;
};

int server(int argc, char** argv) {
  if (argc < 6) return 2;
  Server s(argv[5]);
  if (s.Create(argv[2], uint32_t(std::atoi(argv[4])), 0, 4096, uint32_t(std::atoi(argv[3]))) != 0) return 3;
  while (!s.stop) {
    uint32_t rc = s.poll(60000);
    if (rc != E_TimedOut && rc != E_ExitRequested && rc != 0) return 4;
  }
  return 0;
}

int readhalf(int argc, char** argv) {
  if (argc < 4) return 2;
  platform::Handle pipe = platform::create_named_pipe(pipe_path(argv[2]).c_str(), platform::kPipeAccessInbound,
                                                      platform::kPipeTypeByteWait, 1, 0, 65536, 1000, nullptr);
  if (!platform::is_valid(pipe)) return 3;
  if (!platform::connect_named_pipe(pipe, nullptr) && platform::get_last_error() != platform::kErrorPipeConnected)
    return 4;
  std::vector<char> buffer(65536);
  uint32_t want = uint32_t(std::atoi(argv[3])), got = 0;
  while (got < want) {
    uint32_t n = 0;
    if (!platform::read_file(pipe, buffer.data(), std::min<uint32_t>(want - got, 65536), &n, nullptr)) return 5;
    got += n;
  }
  std::_Exit(0);  // dies with the rest unread
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "raw") return raw(argc, argv);
  if (mode == "hold") return hold(argc, argv);
  if (mode == "server") return server(argc, argv);
  if (mode == "readhalf") return readhalf(argc, argv);
  return 2;
}
