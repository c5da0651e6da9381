// Many small messages to one port: cipc's batched send next to ZeroMQ (ZMQ_PAIR over ipc://) and next to
// cipc's one-message-per-call send, in the same run, pinned to one CPU (--cpus same) or to two (--cpus two).
// Each run sends COUNT messages one way and waits for the receiver's acknowledgement of the last.
//
//   bench_batch_vs_zeromq [--cpus same|two] [--sizes 0,64,1024] [--count N] [--batch N]
//
// The peer processes are this program started again with --child.
#include <sched.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_child.h"
#include "bench_support.h"
#include "cipc_peers.h"
#include "cipc/cipc.h"
#include "figures.h"
#include "platform/platform.h"

namespace {

using bench::pin_to;
using bench::allowed_cpus;
using bench::Asker;
using bench::kStop;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- ZeroMQ ----

int zmq_sink_child(const std::string& endpoint, int count) {
  void* context = zmq_ctx_new();
  void* socket = zmq_socket(context, ZMQ_PAIR);
  if (zmq_connect(socket, endpoint.c_str()) != 0) return 1;
  zmq_msg_t m;
  zmq_msg_init(&m);
  for (int i = 0; i < count; ++i)
    if (zmq_msg_recv(&m, socket, 0) < 0) return 2;
  zmq_msg_close(&m);
  zmq_send(socket, "k", 1, 0);
  char done;
  zmq_recv(socket, &done, 1, 0);  // until the sender has seen the acknowledgement
  zmq_close(socket);
  zmq_ctx_term(context);
  return 0;
}

double zmq_one_way(int peer_cpu, size_t size, int count) {
  const std::string endpoint = "ipc:///tmp/cipc-bench-zmq-" + std::to_string(getpid()) + "-" + std::to_string(size);
  void* context = zmq_ctx_new();
  void* socket = zmq_socket(context, ZMQ_PAIR);
  int hwm = 0;  // no high-water mark: the sender is limited by the pipe, as cipc's is
  zmq_setsockopt(socket, ZMQ_SNDHWM, &hwm, sizeof hwm);
  if (zmq_bind(socket, endpoint.c_str()) != 0) return 0;
  pid_t child = bench::spawn_self({"zmq-sink", endpoint, std::to_string(peer_cpu), std::to_string(count)});
  // The peer is connected once one message goes through both ways.
  std::vector<char> payload(size, 'p');
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) zmq_send(socket, payload.data(), size, 0);
  char ack;
  zmq_recv(socket, &ack, 1, 0);
  const double rate = count / seconds_since(start);
  zmq_send(socket, "d", 1, 0);
  bench::reap(child);
  zmq_close(socket);
  zmq_ctx_term(context);
  unlink(endpoint.c_str() + 6);
  return rate;
}

// ---- cipc ----

// One-way messages per second from a client-only endpoint; batch 0 sends one message per call.
double cipc_one_way(int peer_cpu, size_t size, int count, int batch) {
  const std::string port = "cipcvszmq" + std::to_string(getpid()) + "_" + std::to_string(size) + "_" +
                           std::to_string(batch);
  Asker sender;
  sender.Create(("cipcvszmqs" + std::to_string(getpid())).c_str(), 1, 0, 0, MODE_CLIENTONLY);
  pid_t child = bench::spawn_self({"cipc-sink", port, std::to_string(peer_cpu)});
  const std::string path = "\\\\.\\Pipe\\" + port;
  for (int i = 0; i < 1000 && !platform::wait_named_pipe(path.c_str(), 10); ++i) platform::sleep_ms(5);

  std::vector<char> payload(size, 'p');
  const uint32_t token = Cipc::register_answer_member<&Asker::on_answer>();
  auto ask = [&] {
    ipc_hdr h{};
    h.mode = WANTS_ANSWER;
    h.adata.callback = token;
    return sender.send(nullptr, port.c_str(), &h) == 0 && sender.poll(10000) == E_ExitRequested;
  };
  bool ok = ask();  // the outport is open before the clock starts
  ipc_hdr message{};
  message.data = size ? payload.data() : nullptr;
  message.data_length = int32_t(size);
  std::vector<ipc_hdr> headers(size_t(std::max(batch, 1)), message);
  std::vector<ipc_hdr*> pointers;
  for (ipc_hdr& h : headers) pointers.push_back(&h);

  auto start = Clock::now();
  for (int sent = 0; ok && sent < count;) {
    if (batch == 0) {
      ipc_hdr h = message;
      ok = sender.send(nullptr, port.c_str(), &h) == 0;
      ++sent;
    } else {
      const int n = std::min(batch, count - sent);
      ok = sender.send_batch(nullptr, port.c_str(), pointers.data(), uint32_t(n)) == 0;
      sent += n;
    }
  }
  ok = ok && ask();
  const double rate = ok ? count / seconds_since(start) : 0;
  ipc_hdr stop{};
  stop.command = kStop;
  sender.send(nullptr, port.c_str(), &stop);
  bench::reap(child);
  return rate;
}

struct Options {
  std::string cpus = "same";
  std::vector<size_t> sizes{0, 64, 1024};
  int count = 1000000;
  int batch = 256;
};

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--cpus" && (v == "same" || v == "two")) {
      o->cpus = v;
    } else if (a == "--count") {
      o->count = std::atoi(v.c_str());
    } else if (a == "--batch") {
      o->batch = std::atoi(v.c_str());
    } else if (a == "--sizes") {
      o->sizes = bench::parse_sizes(v);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && o->count > 0 && o->batch > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--child") {
    pin_to(std::atoi(argv[4]));
    if (std::string(argv[2]) == "zmq-sink" && argc == 6) return zmq_sink_child(argv[3], std::atoi(argv[5]));
    if (std::string(argv[2]) == "cipc-sink") return bench::run_answerer(argv[3]);
    return 2;
  }
  Options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr, "usage: bench_batch_vs_zeromq [--cpus same|two] [--sizes 0,64,...] [--count N] [--batch N]\n");
    return 2;
  }
  const std::vector<int> cpus = allowed_cpus();
  if (cpus.empty() || (o.cpus == "two" && cpus.size() < 2)) {
    std::fprintf(stderr, "not enough CPUs for --cpus %s\n", o.cpus.c_str());
    return 1;
  }
  const int mine = cpus[0], peer = o.cpus == "same" ? cpus[0] : cpus[1];
  pin_to(mine);
  std::printf("\none-way messages/s, %s (cpu %d and %d), %d messages, batches of %d\n",
              o.cpus == "same" ? "one CPU" : "two CPUs", mine, peer, o.count, o.batch);
  std::printf("%-8s %14s %14s %14s %9s\n", "payload", "cipc batch", "cipc send", "ZeroMQ", "batch/zmq");
  for (size_t size : o.sizes) {
    const double zmq = zmq_one_way(peer, size, o.count);
    const double single = cipc_one_way(peer, size, std::max(o.count / 10, 1), 0);
    const double batched = cipc_one_way(peer, size, o.count, o.batch);
    std::printf("%-8zu %14.0f %14.0f %14.0f %8.2fx\n", size, batched, single, zmq, zmq > 0 ? batched / zmq : 0);
    std::fflush(stdout);
  }
  return 0;
}
