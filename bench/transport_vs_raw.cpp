// cipc next to a raw AF_UNIX socket, measured in the same run: request/answer round trips (median and p99)
// and one-way messages per second at 0 B, 64 B, 1 KiB, 64 KiB and 1 MiB of payload. Both processes are pinned:
// to one CPU (--cpus same), where wake-ups are cheap and the library's own cost shows, or to two (--cpus two).
// The raw side moves the same bytes (104-byte header + payload) with one send per message and reads each
// message whole; it is the floor the wire allows. A second raw side ("waited") moves them the same way but
// reads like an event loop: a wait over the socket and another object before it reads what is there; it is the
// floor for a loop that must hear more than one object. The sides run in alternating rounds within one run.
//
//   bench_transport_vs_raw [--cpus same|two] [--sizes 0,64,1024] [--only rtt|oneway] [--scale F]
//                          [--side cipc|raw|waited] [--count N]
//
// --side and --count run one side a fixed number of times: bench/syscalls.sh counts system calls that way.
// The peer processes are this program started again with --child.
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_child.h"
#include "bench_support.h"
#include "cipc_peers.h"
#include "figures.h"
#include "cipc/cipc.h"
#include "platform/platform.h"

namespace {

using bench::allowed_cpus;
using bench::ratio;
using bench::size_name;
using bench::pin_to;
using bench::raw_address;
using bench::recv_all;
using bench::send_all;
using bench::Asker;
using bench::kStop;

using Clock = std::chrono::steady_clock;
constexpr size_t kHeader = 104;

// ---- placement ----

struct Placement {
  int mine = 0, peer = 0;
};

// ---- figures ----

struct Figures {
  double median_us = 0, p99_us = 0, per_s = 0;
  bool ok = false;
};

Figures round_trip_figures(std::vector<double>& samples) {
  Figures f;
  f.median_us = bench::percentile(samples, 50);
  f.p99_us = bench::percentile(samples, 99);
  f.ok = !samples.empty();
  return f;
}

// Iterations for a size: enough bytes to average out, never so few that a percentile means nothing.
int iterations_for(size_t size, double scale, int most) {
  const double n = scale * 64e6 / double(size + kHeader);
  return std::clamp(int(n), 200, most);
}

// ---- raw socket ----

int raw_connect(const std::string& name) {
  socklen_t length;
  const sockaddr_un a = raw_address(name, &length);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  for (int tries = 0; connect(fd, reinterpret_cast<const sockaddr*>(&a), length) != 0 && tries < 2500; ++tries)
    usleep(2000);
  return fd;
}

struct RawListener {
  int fd = -1;
  explicit RawListener(const std::string& name) {
    socklen_t length;
    const sockaddr_un a = raw_address(name, &length);
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    bind(fd, reinterpret_cast<const sockaddr*>(&a), length);
    listen(fd, 4);
  }
  ~RawListener() { close(fd); }
};

// How a raw end reads a message: a blocking recv, or behind a wait (WaitingReader).
class RawReader {
 public:
  RawReader(int fd, bool waits) : fd_(fd) {
    if (waits) waiting_ = std::make_unique<bench::WaitingReader>(fd);
  }
  bool read(char* out, size_t size) { return waiting_ ? waiting_->read(out, size) : recv_all(fd_, out, size); }

 private:
  int fd_;
  std::unique_ptr<bench::WaitingReader> waiting_;
};

// Peer of the raw round trip: echoes each message whole.
int raw_answer_child(const std::string& name, size_t size, bool waits) {
  const int fd = raw_connect(name);
  std::vector<char> buffer(size + kHeader);
  RawReader reader(fd, waits);
  while (reader.read(buffer.data(), buffer.size()) && send_all(fd, buffer.data(), buffer.size())) {
  }
  close(fd);
  return 0;
}

// Peer of the raw one-way run: acknowledges every `chunk` messages with one byte, until the asker closes.
int raw_sink_child(const std::string& name, size_t size, int chunk, bool waits) {
  const int fd = raw_connect(name);
  std::vector<char> buffer(size + kHeader);
  RawReader reader(fd, waits);
  const char ack = 1;
  for (;;) {
    for (int i = 0; i < chunk; ++i)
      if (!reader.read(buffer.data(), buffer.size())) return close(fd), 0;
    if (!send_all(fd, &ack, 1)) return close(fd), 2;
  }
}

// The raw socket's end of a run: the listener, the peer process and the accepted connection.
struct RawPeer {
  RawListener listener;
  pid_t child = -1;
  int fd = -1;
  std::unique_ptr<RawReader> reader;
  RawPeer(const std::string& name, std::vector<std::string> child_args, bool waits) : listener(name) {
    child_args.push_back(waits ? "waits" : "blocks");
    child = bench::spawn_self(child_args);
    fd = accept(listener.fd, nullptr, nullptr);
    reader = std::make_unique<RawReader>(fd, waits);
  }
  ~RawPeer() {
    close(fd);
    bench::reap(child);
  }
};

struct CipcPeer {
  std::string port;
  pid_t child = -1;
  Asker asker;

  CipcPeer(const Placement& p, size_t size, const char* what) {
    port = "cipcvsraw" + std::string(what) + std::to_string(getpid()) + "_" + std::to_string(size);
    const std::string me = "cipcvsask" + std::to_string(getpid()) + "_" + std::to_string(size);
    asker.Create(me.c_str(), 1, 0, 0, MODE_CLIENTONLY);
    child = bench::spawn_self({"cipc-answer", port, std::to_string(p.peer)});
    const std::string path = "\\\\.\\Pipe\\" + port;
    for (int i = 0; i < 1000 && !platform::wait_named_pipe(path.c_str(), 10); ++i) platform::sleep_ms(5);
  }
  ~CipcPeer() {
    ipc_hdr stop{};
    stop.command = kStop;
    asker.send(nullptr, port.c_str(), &stop);
    bench::reap(child);
  }
  bool ask(std::vector<char>& payload, uint32_t token) { return bench::ask(asker, port, payload, token); }
};

// The sides take turns, kRounds rounds each, so that a machine whose speed drifts during the run slows them
// alike; each round starts with the next side, so that none always follows the same one (a side run right
// after another meets what that one left in the caches and the kernel's allocators).
constexpr int kRounds = 10;
constexpr int kSides = 3;    // raw, waited (the raw peers' indexes), the library
constexpr int kLibrary = 2;

struct Sides {
  bool cipc, raw, waited;
};

// What one size measured: cipc, the raw socket, and the raw socket read behind a wait.
struct Outcome {
  Figures lib, raw, waited;
  bool ok() const { return lib.ok && raw.ok && waited.ok; }
};

// One raw end per kind the run measures: index 0 reads with a blocking recv, 1 behind a wait.
using RawPeers = std::unique_ptr<RawPeer>[2];

// Starts the peer process `role` once for each raw kind the run measures, each on a socket of its own.
void start_raw_peers(const Sides& sides, const std::string& role, const std::string& name, const Placement& p,
                     const std::vector<std::string>& rest, RawPeers& peers) {
  const bool wanted[2] = {sides.raw, sides.waited};
  for (int k = 0; k < 2; ++k) {
    if (!wanted[k]) continue;
    const std::string socket_name = name + (k ? "-w" : "-b");
    std::vector<std::string> args{role, socket_name, std::to_string(p.peer)};
    args.insert(args.end(), rest.begin(), rest.end());
    peers[k] = std::make_unique<RawPeer>(socket_name, args, k == 1);
  }
}

void round_trips(const Placement& p, size_t size, int count, Sides sides, Outcome* o) {
  const std::string name = "cipc-vsraw-rtt-" + std::to_string(getpid()) + "-" + std::to_string(size);
  RawPeers raw_peers;
  start_raw_peers(sides, "raw-answer", name, p, {std::to_string(size)}, raw_peers);
  std::unique_ptr<CipcPeer> cipc_peer;
  std::vector<char> payload(size, 'p'), out(size + kHeader, 'p'), in(size + kHeader);
  const uint32_t token = Cipc::register_answer_member<&Asker::on_answer>();
  bool lib_ok = sides.cipc, raw_ok[2] = {sides.raw, sides.waited};
  if (sides.cipc) {
    cipc_peer = std::make_unique<CipcPeer>(p, size, "rtt");
    lib_ok = cipc_peer->ask(payload, token);  // opens the outport outside the timed rounds
  }
  std::vector<double> lib_samples, raw_samples[2];
  const int per_round = std::max(1, count / kRounds);
  const auto side_round = [&](int side) {
    if (side == kLibrary) {
      for (int i = 0; lib_ok && i < per_round; ++i) {
        auto start = Clock::now();
        lib_ok = cipc_peer->ask(payload, token);
        lib_samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      return;
    }
    const int k = side;
    for (int i = 0; raw_ok[k] && i < per_round; ++i) {
      auto start = Clock::now();
      raw_ok[k] = send_all(raw_peers[k]->fd, out.data(), out.size()) &&
                  raw_peers[k]->reader->read(in.data(), in.size());
      raw_samples[k].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  };
  for (int r = 0; r < kRounds; ++r)
    for (int s = 0; s < kSides; ++s) side_round((r + s) % kSides);
  o->lib = round_trip_figures(lib_samples);
  o->lib.ok = !sides.cipc || (o->lib.ok && lib_ok);
  o->raw = round_trip_figures(raw_samples[0]);
  o->raw.ok = !sides.raw || (o->raw.ok && raw_ok[0]);
  o->waited = round_trip_figures(raw_samples[1]);
  o->waited.ok = !sides.waited || (o->waited.ok && raw_ok[1]);
}

void one_way(const Placement& p, size_t size, int count, Sides sides, Outcome* o) {
  const int per_round = std::max(1, count / kRounds);
  const std::string name = "cipc-vsraw-ow-" + std::to_string(getpid()) + "-" + std::to_string(size);
  RawPeers raw_peers;
  start_raw_peers(sides, "raw-sink", name, p, {std::to_string(size), std::to_string(per_round)}, raw_peers);
  std::unique_ptr<CipcPeer> cipc_peer;
  std::vector<char> payload(size, 'p'), message(size + kHeader, 'p');
  std::vector<char> nothing;  // the end of a round is a bare request and answer, as the raw side's ack is a byte
  const uint32_t token = Cipc::register_answer_member<&Asker::on_answer>();
  bool lib_ok = sides.cipc, raw_ok[2] = {sides.raw, sides.waited};
  if (sides.cipc) {
    cipc_peer = std::make_unique<CipcPeer>(p, size, "ow");
    lib_ok = cipc_peer->ask(nothing, token);
  }
  ipc_hdr h{};
  h.data = payload.empty() ? nullptr : payload.data();
  h.data_length = int32_t(size);
  double lib_seconds = 0, raw_seconds[2] = {0, 0};
  const auto side_round = [&](int side) {
    if (side == kLibrary) {
      if (!lib_ok) return;
      auto start = Clock::now();
      for (int i = 0; i < per_round && lib_ok; ++i) {
        ipc_hdr m = h;
        lib_ok = cipc_peer->asker.send(nullptr, cipc_peer->port.c_str(), &m) == 0;
      }
      lib_ok = lib_ok && cipc_peer->ask(nothing, token);  // answered once the peer has taken the round
      lib_seconds += std::chrono::duration<double>(Clock::now() - start).count();
      return;
    }
    const int k = side;
    if (!raw_ok[k]) return;
    auto start = Clock::now();
    for (int i = 0; i < per_round && raw_ok[k]; ++i)
      raw_ok[k] = send_all(raw_peers[k]->fd, message.data(), message.size());
    char ack = 0;
    raw_ok[k] = raw_ok[k] && recv_all(raw_peers[k]->fd, &ack, 1);
    raw_seconds[k] += std::chrono::duration<double>(Clock::now() - start).count();
  };
  for (int r = 0; r < kRounds; ++r)
    for (int s = 0; s < kSides; ++s) side_round((r + s) % kSides);
  const auto rate = [&](double seconds) { return seconds > 0 ? per_round * kRounds / seconds : 0; };
  o->lib.ok = !sides.cipc || lib_ok;
  o->lib.per_s = rate(lib_seconds);
  o->raw.ok = !sides.raw || raw_ok[0];
  o->raw.per_s = rate(raw_seconds[0]);
  o->waited.ok = !sides.waited || raw_ok[1];
  o->waited.per_s = rate(raw_seconds[1]);
}

// ---- the table ----

struct Options {
  std::string cpus = "same";
  std::vector<size_t> sizes{0, 64, 1024, 65536, 1048576};
  bool rtt = true, oneway = true;
  Sides sides{true, true, true};
  double scale = 1;
  int count = 0;  // iterations per size; 0: from the size and the scale
};


void print_round_trips(const Options& o, const Placement& p) {
  std::printf("\nround trip, %s (cpu %d and %d)\n", o.cpus == "same" ? "one CPU" : "two CPUs", p.mine, p.peer);
  std::printf("%-8s %12s %12s %12s %12s %9s %9s %13s %10s\n", "payload", "cipc med us", "cipc p99 us",
              "raw med us", "raw p99 us", "med ratio", "p99 ratio", "waited med us", "waited/raw");
  for (size_t size : o.sizes) {
    const int n = o.count ? o.count : iterations_for(size, o.scale, 20000);
    Outcome m;
    round_trips(p, size, n, o.sides, &m);
    std::printf("%-8s %12.2f %12.2f %12.2f %12.2f %8.2fx %8.2fx %13.2f %9.2fx%s\n", size_name(size).c_str(),
                m.lib.median_us, m.lib.p99_us, m.raw.median_us, m.raw.p99_us,
                ratio(m.lib.median_us, m.raw.median_us), ratio(m.lib.p99_us, m.raw.p99_us), m.waited.median_us,
                ratio(m.waited.median_us, m.raw.median_us), m.ok() ? "" : "  (failed)");
    std::fflush(stdout);
  }
}

void print_one_way(const Options& o, const Placement& p) {
  std::printf("\none-way, %s (cpu %d and %d)\n", o.cpus == "same" ? "one CPU" : "two CPUs", p.mine, p.peer);
  std::printf("%-8s %14s %14s %9s %12s %14s %10s\n", "payload", "cipc msg/s", "raw msg/s", "ratio", "cipc MB/s",
              "waited msg/s", "waited/raw");
  for (size_t size : o.sizes) {
    const int n = o.count ? o.count : iterations_for(size, o.scale * 4, 400000);
    Outcome m;
    one_way(p, size, n, o.sides, &m);
    std::printf("%-8s %14.0f %14.0f %8.2fx %12.1f %14.0f %9.2fx%s\n", size_name(size).c_str(), m.lib.per_s,
                m.raw.per_s, ratio(m.lib.per_s, m.raw.per_s), m.lib.per_s * double(size + kHeader) / 1e6,
                m.waited.per_s, ratio(m.waited.per_s, m.raw.per_s), m.ok() ? "" : "  (failed)");
    std::fflush(stdout);
  }
}

int usage() {
  std::fprintf(stderr, "usage: bench_transport_vs_raw [--cpus same|two] [--sizes 0,64,...] [--only rtt|oneway] "
                       "[--scale F] [--side cipc|raw|waited] [--count N]\n");
  return 2;
}

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const std::string v = argv[++i];
    if (a == "--cpus" && (v == "same" || v == "two")) {
      o->cpus = v;
    } else if (a == "--sizes") {
      o->sizes = bench::parse_sizes(v);
    } else if (a == "--only" && (v == "rtt" || v == "oneway")) {
      o->rtt = v == "rtt";
      o->oneway = v == "oneway";
    } else if (a == "--side" && (v == "cipc" || v == "raw" || v == "waited")) {
      o->sides = Sides{v == "cipc", v == "raw", v == "waited"};
    } else if (a == "--count") {
      o->count = std::atoi(v.c_str());
    } else if (a == "--scale") {
      o->scale = std::atof(v.c_str());
    } else {
      return false;
    }
  }
  return o->scale > 0;
}

int child_main(int argc, char** argv) {
  const std::string role = argv[2], name = argv[3];
  pin_to(std::atoi(argv[4]));
  if (role == "cipc-answer") return bench::run_answerer(name);
  const bool waits = std::string(argv[argc - 1]) == "waits";
  if (role == "raw-answer" && argc == 7) return raw_answer_child(name, std::stoul(argv[5]), waits);
  if (role == "raw-sink" && argc == 8) return raw_sink_child(name, std::stoul(argv[5]), std::atoi(argv[6]), waits);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--child") return child_main(argc, argv);
  Options o;
  if (!parse(argc, argv, &o)) return usage();
  const std::vector<int> cpus = allowed_cpus();
  if (cpus.empty() || (o.cpus == "two" && cpus.size() < 2)) {
    std::fprintf(stderr, "not enough CPUs for --cpus %s\n", o.cpus.c_str());
    return 1;
  }
  Placement p{cpus[0], o.cpus == "same" ? cpus[0] : cpus[1]};
  pin_to(p.mine);
  if (o.rtt) print_round_trips(o, p);
  if (o.oneway) print_one_way(o, p);
  return 0;
}
