// Messages per second that one server endpoint receives from 1 and from 8 peer processes, at 104-byte and
// 64 KiB messages, next to the same traffic read from raw AF_UNIX sockets with poll(). The peers are this
// program started again with --child; they write ready-made wire messages as fast as the reader takes them.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "cipc/cipc.h"
#include "bench_child.h"
#include "bench_support.h"
#include "platform/platform.h"
#include "transport/header_codec.h"

namespace {

using bench::raw_address;

// A run spawns its peers, each with an equal share of a fixed message total, and reads until
// everything has arrived. The endpoint side counts messages in its callback and stops at the
// expected number, while the raw side counts completed frames and stops when all the peers have
// closed. Both kinds of peer send the same bytes from wire_message(), so the difference between
// the two results lies in the transport. A run that falls short is marked as an error instead of
// being reported as a fast one.
constexpr int kTotalSmall = 200000;
constexpr int kTotalLarge = 20000;

// Large messages get a tenth of the count, which still moves far more data: 20,000 of 65,536 bytes
// are about 1.3 GB, against about 21 MB for the small ones.
int total_for(uint32_t size) { return size <= 104 ? kTotalSmall : kTotalLarge; }

// The size includes the 104-byte header and must not be below it, or the subtraction would wrap. A
// 65,536-byte message announces 65,432 bytes of data, a 104-byte one announces none.
std::vector<char> wire_message(uint32_t size) {
  std::vector<char> bytes(size, 'x');
  ipc_hdr h{};
  h.magic = CIPC_HEADER_MAGIC;
  h.length = size;
  h.data_length = int32_t(size - 104);
  std::strcpy(h.source_node, "\\\\.\\Pipe");
  std::strcpy(h.source_port, "BENCHPEER");
  cipc_transport::encode_header(h, reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes;
}

pid_t spawn_child(const char* kind, const std::string& name, uint32_t size, int count) {
  return bench::spawn_self({kind, name, std::to_string(size), std::to_string(count)});
}

void reap(const std::vector<pid_t>& children) {
  for (pid_t pid : children) bench::reap(pid);
}

int layer_child(const std::string& port, uint32_t size, int count) {
  std::string path = "\\\\.\\Pipe\\" + port;
  platform::Handle h = platform::kInvalidHandle;
  for (int i = 0; i < 1000 && !platform::is_valid(h); ++i) {
    h = platform::create_file(path.c_str(), platform::kGenericWrite, 0);
    if (!platform::is_valid(h)) platform::sleep_ms(2);
  }
  if (!platform::is_valid(h)) return 1;
  // Built once, outside the loop, so that the peer spends its time writing rather than encoding.
  std::vector<char> message = wire_message(size);
  for (int i = 0; i < count; ++i) {
    uint32_t written = 0;
    if (!platform::write_file(h, message.data(), size, &written)) return 2;
  }
  platform::close_handle(h);
  return 0;
}

// Disconnects return 0, so a peer that finishes early does not end the poll while others are still
// sending.
class Counter : public Cipc {
 public:
  int received = 0, wanted = 0;
  uint32_t callback(ipc_hdr*) override { return ++received == wanted ? E_ExitRequested : 0; }
  uint32_t report_disconnect(const char*, const char*, Cipc_outport*) override { return 0; }
};

void BM_EndpointReceive(benchmark::State& state) {
  const uint32_t size = uint32_t(state.range(0));
  // Eight peers share 200,000 messages as 25,000 each, or 20,000 as 2,500 each. The expected total
  // is computed back as each * peers, so it would still match if a division left a remainder.
  const int peers = int(state.range(1)), total = total_for(size), each = total / peers;
  int run = 0;
  for (auto _ : state) {
    std::string port = "cipcbench" + std::to_string(getpid()) + "_" + std::to_string(run++);
    Counter server;
    server.wanted = each * peers;
    if (server.Create(port.c_str(), uint32_t(peers), 0, 65536, MODE_SYMSERVER) != 0) {
      state.SkipWithError("Create failed");
      break;
    }
    std::vector<pid_t> children;
    for (int p = 0; p < peers; ++p) children.push_back(spawn_child("layer", port, size, each));
    // Five seconds of silence break the loop, and the check after reaping then reports the missing
    // messages.
    while (server.received < each * peers)
      if (server.poll(5000) == E_TimedOut) break;
    reap(children);
    if (server.received < each * peers) state.SkipWithError("messages missing");
  }
  // iterations() is 64 bits wide and comes first, so the products are too. Three runs of the large
  // size are about 3.9 billion bytes, more than 32 bits can hold.
  state.SetItemsProcessed(state.iterations() * each * peers);
  state.SetBytesProcessed(state.iterations() * each * peers * int64_t(size));
}

// ---- raw sockets ----

int raw_child(const std::string& name, uint32_t size, int count) {
  socklen_t length;
  const sockaddr_un a = raw_address(name, &length);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  int tries = 0;
  while (connect(fd, reinterpret_cast<const sockaddr*>(&a), length) != 0 && ++tries < 1000) usleep(2000);
  std::vector<char> message = wire_message(size);
  // send() may take only part of a message, so the inner loop continues from where it stopped.
  // After a connect that never succeeded, the first send fails and gives exit code 2.
  for (int i = 0; i < count; ++i)
    for (uint32_t at = 0; at < size;) {
      ssize_t n = send(fd, message.data() + at, size - at, MSG_NOSIGNAL);
      if (n <= 0) return 2;
      at += uint32_t(n);
    }
  close(fd);
  return 0;
}

void BM_RawSocketReceive(benchmark::State& state) {
  const uint32_t size = uint32_t(state.range(0));
  const int peers = int(state.range(1)), total = total_for(size), each = total / peers;
  int run = 0;
  // One buffer serves all the peers: the bytes are only counted, never looked at, so each recv may
  // overwrite the previous one.
  std::vector<char> buffer(size);
  for (auto _ : state) {
    std::string name = "cipc-bench-rx-" + std::to_string(getpid()) + "_" + std::to_string(run++);
    socklen_t length;
    const sockaddr_un a = raw_address(name, &length);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    bind(listener, reinterpret_cast<const sockaddr*>(&a), length);
    // The backlog matches the number of peers, so they can all queue while the parent is still
    // spawning.
    listen(listener, peers);
    std::vector<pid_t> children;
    for (int p = 0; p < peers; ++p) children.push_back(spawn_child("raw", name, size, each));
    std::vector<pollfd> fds;
    // Bytes received so far of each peer's current message. A large message can arrive in several
    // pieces, interleaved with those of other peers.
    std::vector<uint32_t> got(peers, 0);
    for (int p = 0; p < peers; ++p) fds.push_back({accept(listener, nullptr, nullptr), POLLIN, 0});
    int messages = 0, open = peers;
    while (open > 0 && ::poll(fds.data(), fds.size(), 5000) > 0) {
      for (int p = 0; p < peers; ++p) {
        if (fds[p].fd < 0 || !(fds[p].revents & (POLLIN | POLLHUP))) continue;
        // Framed like the endpoint: never read past the current message.
        ssize_t n = recv(fds[p].fd, buffer.data(), size - got[p], 0);
        // End of stream or an error retires the peer. The descriptor becomes -1, which poll()
        // ignores, and the loop ends when none is open.
        if (n <= 0) {
          close(fds[p].fd);
          fds[p].fd = -1;
          --open;
          continue;
        }
        got[p] += uint32_t(n);
        if (got[p] == size) {
          got[p] = 0;
          ++messages;
        }
      }
    }
    close(listener);
    reap(children);
    if (messages < each * peers) state.SkipWithError("messages missing");
  }
  state.SetItemsProcessed(state.iterations() * each * peers);
  state.SetBytesProcessed(state.iterations() * each * peers * int64_t(size));
}

// Both benchmarks run the same four combinations, three iterations each, so their rows can be
// compared one to one.
void Sizes(benchmark::internal::Benchmark* b) {
  for (int size : {104, 65536})
    for (int peers : {1, 8}) b->Args({size, peers});
  b->ArgNames({"bytes", "peers"})->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
}

BENCHMARK(BM_EndpointReceive)->Apply(Sizes);
BENCHMARK(BM_RawSocketReceive)->Apply(Sizes);

}  // namespace

int main(int argc, char** argv) {
  // A child gets the kind, the name, the message size and its own share of the messages, not the
  // total.
  if (argc == 6 && std::string(argv[1]) == "--child") {
    uint32_t size = uint32_t(std::stoul(argv[4]));
    int count = std::stoi(argv[5]);
    return std::string(argv[2]) == "layer" ? layer_child(argv[3], size, count) : raw_child(argv[3], size, count);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
