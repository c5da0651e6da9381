// Fan-in fairness: 1, 8 and 32 peer processes send 104-byte messages to one server endpoint as fast as it
// takes them for one second each; the figures are messages per second and the fewest and most messages any
// one client got through. Next to it the same traffic read from raw AF_UNIX sockets with poll(), one message
// per ready socket and wake-up. cpus=1 pins server and clients to one CPU; cpus=2 puts the clients on another.
// The two servers take turns, shape by shape, over several rounds (each round starting with the other one), so
// that a machine whose speed drifts slows them alike; the closing table gives each shape's median over rounds.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench_child.h"
#include "bench_support.h"
#include "cipc/cipc.h"
#include "platform/platform.h"
#include "transport/header_codec.h"

namespace {

using bench::pin_to;
using bench::raw_address;

// Each client process repeats one prepared message until its second is up, then closes its
// connection, and the server runs until all the clients have gone. The message carries the
// client's number as its source port, which lets both servers count per client whatever the order
// of connection. Every run hands its counts to report(), which publishes the counters and also
// stores the result in the global rounds table. After the last benchmark, print_summary() reads
// that table, so it has to run after the benchmarks and in the same process.
constexpr uint32_t kSize = 104;
constexpr int kSendMs = 1000;

// The number is written as decimal text, so client 7 sends source port "7" and the servers get it
// back with atoi. The data length stays zero: the 104 bytes are the header alone.
std::vector<char> wire_message(int client) {
  std::vector<char> bytes(kSize, 'x');
  ipc_hdr h{};
  h.magic = CIPC_HEADER_MAGIC;
  h.length = kSize;
  std::strcpy(h.source_node, "\\\\.\\Pipe");
  std::snprintf(h.source_port, sizeof h.source_port, "%d", client);
  cipc_transport::encode_header(h, reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes;
}

bool sending(std::chrono::steady_clock::time_point end) { return std::chrono::steady_clock::now() < end; }

int layer_child(const std::string& port, int client) {
  std::string path = "\\\\.\\Pipe\\" + port;
  platform::Handle h = platform::kInvalidHandle;
  // Up to 2000 tries with 2 ms between them give the endpoint about four seconds to accept the
  // connection before the child gives up with exit code 1.
  for (int i = 0; i < 2000 && !platform::is_valid(h); ++i) {
    h = platform::create_file(path.c_str(), platform::kGenericWrite, 0);
    if (!platform::is_valid(h)) platform::sleep_ms(2);
  }
  if (!platform::is_valid(h)) return 1;
  std::vector<char> message = wire_message(client);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendMs);
  uint32_t written = 0;
  // The deadline is tested between messages only, so a write held up by a busy server may finish
  // after it. A failed write ends the loop as well.
  while (sending(end) && platform::write_file(h, message.data(), kSize, &written)) {
  }
  platform::close_handle(h);
  return 0;
}

// If no connect succeeds within the tries, the first send fails and the child exits with 2.
int raw_child(const std::string& name, int client) {
  socklen_t length;
  const sockaddr_un a = raw_address(name, &length);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  for (int tries = 0; connect(fd, reinterpret_cast<const sockaddr*>(&a), length) != 0 && tries < 2000; ++tries)
    usleep(2000);
  std::vector<char> message = wire_message(client);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendMs);
  // The inner loop finishes a message even when the second is over, since a stream cut in
  // mid-message would lose its framing.
  while (sending(end))
    for (uint32_t at = 0; at < kSize;) {
      // MSG_NOSIGNAL turns a closed reader into an error return instead of a SIGPIPE that would
      // kill the child.
      ssize_t n = send(fd, message.data() + at, kSize - at, MSG_NOSIGNAL);
      if (n <= 0) return 2;
      at += uint32_t(n);
    }
  close(fd);
  return 0;
}

// The last argument is the CPU the child pins itself to: cpus=1 gives CPU 0, which the server also
// uses, and cpus=2 gives CPU 1.
std::vector<pid_t> start_clients(const char* kind, const std::string& name, int clients, int cpus) {
  std::vector<pid_t> children;
  for (int c = 0; c < clients; ++c)
    children.push_back(bench::spawn_self({kind, name, std::to_string(c), std::to_string(cpus - 1)}));
  return children;
}

enum Server { kCipc, kRaw };

// What each round measured, by server and shape (clients, cpus): messages/s and fewest/most.
struct Round {
  double per_s, fairness;
};
// Indexed by Server, then keyed by {clients, cpus}; each vector gains one entry per completed run.
std::map<std::pair<int, int>, std::vector<Round>> rounds[2];

// The counts must not be empty, because both ends of the minmax result are dereferenced. With a
// slowest client at 900 messages and a fastest at 1000 the fairness is 0.9; if nothing arrived at
// all it is 0, which avoids a division by zero.
void report(benchmark::State& state, Server server, const std::vector<int64_t>& per_client, double seconds) {
  int64_t total = 0;
  for (int64_t n : per_client) total += n;
  auto [least, most] = std::minmax_element(per_client.begin(), per_client.end());
  const double per_s = double(total) / seconds, fairness = *most ? double(*least) / double(*most) : 0.0;
  state.counters["msgs_per_s"] = per_s;
  state.counters["min_per_client"] = double(*least);
  state.counters["max_per_client"] = double(*most);
  state.counters["min_over_max"] = fairness;
  rounds[server][{int(state.range(0)), int(state.range(1))}].push_back({per_s, fairness});
}

// Sorts its own copy. An even number of values gives the mean of the middle two, so {1, 2, 4, 9}
// yields 3, and an empty list yields 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double median_of(const std::vector<Round>& r, double Round::*field) {
  std::vector<double> v;
  for (const Round& x : r) v.push_back(x.*field);
  return median(v);
}

void print_summary() {
  std::printf("\nfan-in, medians over rounds\n%-8s %-5s %14s %14s %7s %14s %14s\n", "clients", "cpus", "cipc msg/s",
              "raw msg/s", "ratio", "cipc few/most", "raw few/most");
  // A shape is printed only when both servers have results for it, so a filter that selects just
  // one of them leaves the table empty.
  for (const auto& [shape, lib] : rounds[kCipc]) {
    const auto raw = rounds[kRaw].find(shape);
    if (raw == rounds[kRaw].end()) continue;
    const double a = median_of(lib, &Round::per_s), b = median_of(raw->second, &Round::per_s);
    std::printf("%-8d %-5d %14.0f %14.0f %6.2fx %14.2f %14.2f\n", shape.first, shape.second, a, b, b ? a / b : 0.0,
                median_of(lib, &Round::fairness), median_of(raw->second, &Round::fairness));
  }
}

// A message whose number lies outside counts is dropped from the tally. The run ends on
// disconnects rather than on a message total, because how many messages a client manages in its
// second is not known beforehand.
class PerClient : public Cipc {
 public:
  std::vector<int64_t> counts;
  int gone = 0, clients = 0;
  uint32_t callback(ipc_hdr* h) override {
    size_t c = size_t(std::atoi(h->source_port));
    if (c < counts.size()) ++counts[c];
    return 0;
  }
  uint32_t report_disconnect(const char*, const char*, Cipc_outport*) override {
    return ++gone == clients ? E_ExitRequested : 0;
  }
};

void BM_EndpointFanIn(benchmark::State& state) {
  const int clients = int(state.range(0)), cpus = int(state.range(1));
  pin_to(0);
  int run = 0;
  for (auto _ : state) {
    std::string port = "cipcfanin" + std::to_string(getpid()) + "_" + std::to_string(run++);
    PerClient server;
    server.counts.assign(size_t(clients), 0);
    if (server.Create(port.c_str(), uint32_t(clients), 0, 65536, MODE_SYMSERVER) != 0) {
      state.SkipWithError("Create failed");
      break;
    }
    // The clock starts before the clients are spawned, so process start and connection are part of
    // the measured time on both servers.
    auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> children = start_clients("layer", port, clients, cpus);
    // report_disconnect() compares against this number, so it is set before the first poll.
    server.clients = clients;
    // A poll may return before everyone has left, hence the loop; five seconds without progress
    // abandon the run with the counts reached so far.
    while (server.gone < clients)
      if (server.poll(5000) == E_TimedOut) break;
    // Taken before the children are reaped, so their exit does not lengthen the measurement.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (pid_t pid : children) bench::reap(pid);
    report(state, kCipc, server.counts, seconds);
  }
}

void BM_RawPollFanIn(benchmark::State& state) {
  const int clients = int(state.range(0)), cpus = int(state.range(1));
  pin_to(0);
  int run = 0;
  std::vector<char> buffer(kSize);
  for (auto _ : state) {
    std::string name = "cipc-bench-fanin-" + std::to_string(getpid()) + "_" + std::to_string(run++);
    socklen_t length;
    const sockaddr_un a = raw_address(name, &length);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    bind(listener, reinterpret_cast<const sockaddr*>(&a), length);
    listen(listener, clients);
    auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> children = start_clients("raw", name, clients, cpus);
    std::vector<pollfd> fds;
    // Accepting blocks until every client has connected, and no message is read before that. The
    // entries are in order of arrival.
    for (int c = 0; c < clients; ++c) fds.push_back({accept(listener, nullptr, nullptr), POLLIN, 0});
    std::vector<uint32_t> got(size_t(clients), 0);
    std::vector<int64_t> counts(size_t(clients), 0);
    int open = clients;
    // Ends when all the connections are closed, or when poll() fails or sees nothing for five
    // seconds.
    while (open > 0 && ::poll(fds.data(), fds.size(), 5000) > 0) {
      // A ready socket gets one recv of at most one message per pass, so a fast client cannot hold
      // up the others by keeping its queue full.
      for (size_t c = 0; c < fds.size(); ++c) {
        if (fds[c].fd < 0 || !(fds[c].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = recv(fds[c].fd, buffer.data(), kSize - got[c], 0);
        if (n <= 0) {
          close(fds[c].fd);
          // poll() skips negative descriptors, so a finished client keeps its slot and the indexes
          // of the others stay valid.
          fds[c].fd = -1;
          --open;
          continue;
        }
        got[c] += uint32_t(n);
        if (got[c] == kSize) {
          got[c] = 0;
          // The client's number is in its header; a client's connection is not its position here.
          ++counts[size_t(std::atoi(buffer.data() + cipc_transport::kOffSourcePort)) % counts.size()];
        }
      }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(listener);
    for (pid_t pid : children) bench::reap(pid);
    report(state, kRaw, counts, seconds);
  }
}

// An odd count makes each median a measured value instead of a mean of two.
constexpr int kRounds = 3;

// Registered shape by shape, the two servers alternating, round after round.
void register_rounds() {
  // Never reset between rounds. A round has six shapes, so turn keeps its parity for a given shape
  // and r alone flips the order: the first shape has r + turn = 0 in round 0 and starts with the
  // endpoint, then 1 + 6 = 7 in round 1 and starts with the raw sockets.
  int turn = 0;
  for (int r = 0; r < kRounds; ++r)
    for (int cpus : {1, 2})
      for (int clients : {1, 8, 32}) {
        const std::string shape = "/clients:" + std::to_string(clients) + "/cpus:" + std::to_string(cpus) +
                                  "/round:" + std::to_string(r);
        for (int k = 0; k < 2; ++k) {
          const bool lib = (r + turn + k) % 2 == 0;  // each shape starts with the other server next round
          const std::string name = (lib ? "BM_EndpointFanIn" : "BM_RawPollFanIn") + shape;
          benchmark::RegisterBenchmark(name.c_str(),
                                       lib ? BM_EndpointFanIn : BM_RawPollFanIn)
              ->Args({clients, cpus})
              ->UseRealTime()
              ->Unit(benchmark::kMillisecond)
              ->Iterations(1);
        }
        ++turn;
      }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--child") {
    pin_to(std::atoi(argv[5]));
    int client = std::atoi(argv[4]);
    return std::string(argv[2]) == "layer" ? layer_child(argv[3], client) : raw_child(argv[3], client);
  }
  // Registration happens at run time because the order of the runs is computed; it must precede
  // RunSpecifiedBenchmarks().
  register_rounds();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  print_summary();
  benchmark::Shutdown();
  return 0;
}
