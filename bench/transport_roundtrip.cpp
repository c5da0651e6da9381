// Request/answer round trips between two processes at 0, 1 KiB and 64 KiB payloads: the asker sends with
// WANTS_ANSWER and polls until the answer reaches its answer callback; the other process (this program with
// --child) answers with reply(). Next to it, a raw AF_UNIX ping-pong of the same message sizes.
// Counters: round trips per second and the median round-trip time in microseconds.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "cipc/cipc.h"
#include "bench_child.h"
#include "bench_support.h"
#include "cipc_peers.h"
#include "platform/platform.h"

namespace {

using bench::raw_address;
using bench::recv_all;
using bench::send_all;
using bench::Asker;
using bench::kStop;

using Clock = std::chrono::steady_clock;

// Both benchmarks start one partner process, wait for the connection to be possible, and then time
// strictly alternating exchanges, one sample per round trip. On the transport side the answer
// comes back to the asker's own endpoint and ends its poll; on the raw side the child echoes the
// bytes on the same socket. The partner has to be told to finish before it is reaped: by a stop
// command in the first case, by closing the socket in the second.
pid_t spawn_child(const char* kind, const std::string& name, size_t size) {
  return bench::spawn_self({kind, name, std::to_string(size)});
}

using bench::reap;

// Reorders the caller's samples, which is harmless as they are used last here. It finds the middle
// without a full sort; for an even count it takes the upper of the two, so {1, 2, 3, 4} gives 3.
double median_us(std::vector<double>& samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + long(samples.size() / 2), samples.end());
  return samples[samples.size() / 2];
}

// ---- the transport ----

void BM_TransportRoundTrip(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const std::string peer = "cipcrtt" + std::to_string(getpid()) + "_" + std::to_string(size);
  const std::string me = "cipcask" + std::to_string(getpid()) + "_" + std::to_string(size);
  Asker asker;
  // The asker's endpoint exists before the partner starts, so there is somewhere for the answers
  // to go.
  asker.Create(me.c_str(), 2, 0, 65536, MODE_BIDISERVER);
  pid_t child = spawn_child("transport", peer, size);
  // Waiting for the partner's pipe here keeps its start-up time out of the first sample.
  for (int i = 0; i < 500 && !platform::wait_named_pipe(("\\\\.\\Pipe\\" + peer).c_str(), 10); ++i)
    platform::sleep_ms(5);
  std::vector<char> payload(size, 'p');
  // Registered once; the token then stands for the answer callback in each request header.
  const uint32_t token = Cipc::register_answer_member<&Asker::on_answer>();
  std::vector<double> samples;
  for (auto _ : state) {
    auto start = Clock::now();
    // A new header for each request, so nothing from the previous exchange is carried over.
    // Filling it in is part of the timed work.
    ipc_hdr h{};
    h.mode = WANTS_ANSWER;
    h.adata.callback = token;
    h.data = size ? payload.data() : nullptr;
    h.data_length = int32_t(size);
    // Only E_ExitRequested counts as a completed exchange; a timeout or another result stops the
    // benchmark.
    if (asker.send(nullptr, peer.c_str(), &h) != 0 || asker.poll(5000) != E_ExitRequested) {
      state.SkipWithError("round trip failed");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // Also reached after a failed round trip, since the partner needs the command before reap() can
  // wait for it.
  ipc_hdr stop{};
  stop.command = kStop;
  asker.send(nullptr, peer.c_str(), &stop);
  reap(child);
  // The rate counter divides by elapsed time, which UseRealTime() makes wall-clock time; CPU time
  // would leave out the waiting.
  state.counters["round_trips_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["median_us"] = median_us(samples);
}

// ---- raw sockets ----

int raw_child(const std::string& name, size_t size) {
  socklen_t length;
  const sockaddr_un a = raw_address(name, &length);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  int tries = 0;
  while (connect(fd, reinterpret_cast<const sockaddr*>(&a), length) != 0 && ++tries < 1000) usleep(2000);
  std::vector<char> buffer(size);
  // The whole message is read before any of it is echoed, so the two sides never send at once. The
  // loop ends when the parent closes its end.
  while (recv_all(fd, buffer.data(), size) && send_all(fd, buffer.data(), size)) {
  }
  close(fd);
  return 0;
}

void BM_RawSocketRoundTrip(benchmark::State& state) {
  const size_t size = size_t(state.range(0)) + 104;  // the same bytes as a message with a header
  const std::string name = "cipc-bench-rtt-" + std::to_string(getpid()) + "_" + std::to_string(size);
  socklen_t length;
  const sockaddr_un a = raw_address(name, &length);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  bind(listener, reinterpret_cast<const sockaddr*>(&a), length);
  listen(listener, 1);
  pid_t child = spawn_child("raw", name, size);
  // Accepted before the timed loop, so connecting is not part of any sample.
  const int fd = accept(listener, nullptr, nullptr);
  std::vector<char> out(size, 'p'), in(size);
  std::vector<double> samples;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!send_all(fd, out.data(), size) || !recv_all(fd, in.data(), size)) {
      state.SkipWithError("raw round trip failed");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // Closing the connection makes the child's next receive fail and lets it exit; reaping first
  // would wait on a child that is itself waiting for data.
  close(fd);
  close(listener);
  reap(child);
  state.counters["round_trips_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["median_us"] = median_us(samples);
}

BENCHMARK(BM_TransportRoundTrip)->Arg(0)->Arg(1024)->Arg(65536)->ArgName("payload")->UseRealTime();
BENCHMARK(BM_RawSocketRoundTrip)->Arg(0)->Arg(1024)->Arg(65536)->ArgName("payload")->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // One argument fewer than a child with a message count needs: this one serves until it is
  // stopped. The size matters to the raw child only, which must know how much to read.
  if (argc == 5 && std::string(argv[1]) == "--child") {
    return std::string(argv[2]) == "transport" ? bench::run_answerer(argv[3])
                                               : raw_child(argv[3], size_t(std::stoul(argv[4])));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
