// Per-peer state over time: rounds of 10,000 requests, each from a sender name never seen before (the senders
// are absent, so every answer fails at once), next to the same rounds from one sender name. Time per round and
// the resident memory after it should stay flat from round to round. cpus=1 pins server and writer to one
// CPU; cpus=2 puts the writer on another.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_child.h"
#include "bench_support.h"
#include "cipc/cipc.h"
#include "platform/platform.h"
#include "transport/header_codec.h"
#include "transport/records.h"

namespace {

using bench::pin_to;

// The parent owns one server endpoint for a whole run, and for each round starts a child that
// writes 10,000 header-only questions in one go. The endpoint answers each question as it arrives
// and leaves its poll loop once the round is complete. Because the same server object serves all
// the rounds, whatever it keeps per sender accumulates, and this is what the counters expose:
// first against last round time, first against last memory, and the final number of outport
// records. Both benchmarks share this path and differ only in how the child names its senders.
constexpr int kPerRound = 10000;

// The second field of statm is the resident size in pages, hence the scaling by the page size. An
// unreadable file gives 0 rather than an error.
double rss_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Writes one round of questions; distinct: each from its own sender name.
int writer_child(const std::string& port, int round, bool distinct) {
  std::string path = "\\\\.\\Pipe\\" + port;
  platform::Handle h = platform::kInvalidHandle;
  for (int i = 0; i < 2000 && !platform::is_valid(h); ++i) {
    h = platform::create_file(path.c_str(), platform::kGenericWrite, 0);
    if (!platform::is_valid(h)) platform::sleep_ms(2);
  }
  if (!platform::is_valid(h)) return 1;
  // All headers are encoded into one buffer before the single write, so the server finds a backlog
  // instead of waiting for each question to be built.
  std::vector<uint8_t> all(size_t(kPerRound) * cipc_transport::kHeaderSize);
  for (int i = 0; i < kPerRound; ++i) {
    ipc_hdr q{};
    q.magic = CIPC_HEADER_MAGIC;
    q.length = cipc_transport::kHeaderSize;
    q.mode = WANTS_ANSWER;
    std::strcpy(q.source_node, "\\\\.\\Pipe");
    // Distinct senders in round 2 run from "absent2_0" to "absent2_9999", so no name repeats
    // between rounds. The other format has no conversions, and its surplus arguments are ignored.
    std::snprintf(q.source_port, sizeof q.source_port, distinct ? "absent%d_%d" : "absent", round, i);
    cipc_transport::encode_header(q, all.data() + size_t(i) * cipc_transport::kHeaderSize);
  }
  uint32_t written = 0;
  bool ok = platform::write_file(h, all.data(), uint32_t(all.size()), &written);
  platform::close_handle(h);
  return ok ? 0 : 2;
}

// The reply is issued before the question is counted, so the last one is answered too before
// E_ExitRequested ends the poll.
class Answering : public Cipc {
 public:
  int received = 0, wanted = 0;
  uint32_t callback(ipc_hdr* h) override {
    reply(h);
    return ++received == wanted ? E_ExitRequested : 0;
  }
  uint32_t report_disconnect(const char*, const char*, Cipc_outport*) override { return 0; }
};

void rounds(benchmark::State& state, bool distinct) {
  const int cpus = int(state.range(0));
  pin_to(0);
  std::string port = "cipcdistinct" + std::to_string(getpid()) + (distinct ? "d" : "s") + std::to_string(cpus);
  Answering server;
  if (server.Create(port.c_str(), 1, 0, 65536, MODE_SYMSERVER) != 0) {
    state.SkipWithError("Create failed");
    return;
  }
  int round = 0;
  double first_rss = 0, first_ms = 0, last_ms = 0;
  for (auto _ : state) {
    uint64_t started = platform::tick_ms();
    // The count restarts before the child exists, so no question of the new round can be lost to
    // the reset.
    server.received = 0;
    server.wanted = kPerRound;
    pid_t child = bench::spawn_self({port, std::to_string(round), distinct ? "1" : "0", std::to_string(cpus - 1)});
    while (server.received < kPerRound)
      if (server.poll(5000) == E_TimedOut) break;
    bench::reap(child);
    if (server.received < kPerRound) state.SkipWithError("questions missing");
    last_ms = double(platform::tick_ms() - started);
    // The post-increment makes this true for the first round only; the comma keeps both
    // assignments under the if.
    if (round++ == 0) first_rss = rss_mb(), first_ms = last_ms;
  }
  int records = 0;
  for (Cipc_outport* o = server.outports; o; o = o->next) ++records;
  state.counters["first_round_ms"] = first_ms;
  state.counters["last_round_ms"] = last_ms;
  state.counters["rss_mb_after_first"] = first_rss;
  state.counters["rss_mb_after_last"] = rss_mb();
  state.counters["outport_records"] = records;
  state.SetItemsProcessed(state.iterations() * kPerRound);
}

void BM_DistinctSenders(benchmark::State& state) { rounds(state, true); }
void BM_OneSender(benchmark::State& state) { rounds(state, false); }

void Shapes(benchmark::internal::Benchmark* b) {
  // Four iterations are four rounds against one server, which gives the first and last figures
  // something to compare.
  b->Arg(1)->Arg(2)->ArgName("cpus")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(4);
}

BENCHMARK(BM_DistinctSenders)->Apply(Shapes);
BENCHMARK(BM_OneSender)->Apply(Shapes);

}  // namespace

int main(int argc, char** argv) {
  // The child is recognised before the benchmark library sees the arguments: port, round, distinct
  // flag and CPU number.
  if (argc == 6 && std::string(argv[1]) == "--child") {
    pin_to(std::atoi(argv[5]));
    return writer_child(argv[2], std::atoi(argv[3]), std::string(argv[4]) == "1");
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
