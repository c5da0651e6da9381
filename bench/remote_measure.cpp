// Round trips of a remote node through ssh, next to plain `ssh HOST cat` relaying the same bytes in the same
// run (the carrier's own cost), in alternating rounds; medians of the round trips. Run inside host A by
// bench/remote_roundtrip.sh:
//   bench_remote_measure <node> <port> <ssh host> <iterations> [<local port>]
// With a local port (a server of this host) the same round trips to it are printed too: the transport's own
// share, so that remote - local - ssh cat is what the bridge adds.
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cipc/cipc.h"
#include "figures.h"
#include "platform/platform.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the answer: poll hands it over through its place and returns.
void await_answer(Cipc& a) {
  for (ipc_hdr* got = nullptr; !got || !(got->mode & IS_ANSWER);) {
    got = nullptr;
    if (a.poll(10000, &got) != 0 && !got) std::exit(7);
  }
}

// Request/answer round trips to one port; the first opens the connection.
struct CipcAsker {
  Cipc& a;
  const char* node;
  const char* port;
  std::vector<uint8_t> payload;
  CipcAsker(Cipc& endpoint, const char* n, const char* p, size_t size)
      : a(endpoint), node(n), port(p), payload(size, 0x5A) {
    once();
  }
  void once() {
    ipc_hdr h{};
    h.command = 7;
    h.status = 1;  // a header-only question is answered too
    h.mode = WANTS_ANSWER;
    h.data = payload.data();
    h.data_length = int32_t(payload.size());
    if (a.send(node, port, &h) != 0) std::exit(3);
    await_answer(a);
  }
};

// `ssh host cat` over a socket pair: each round trip writes size bytes and reads them back.
struct SshCat {
  int fd = -1;
  pid_t pid = -1;
  size_t bytes;
  std::vector<char> out, in;
  SshCat(const std::string& shell, const char* host, size_t size)
      : bytes(size ? size : 1), out(bytes, 0x5A), in(bytes) {  // cat has nothing to echo for 0 bytes: one stands in
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::exit(4);
    std::vector<std::string> words;
    for (size_t at = 0; at < shell.size();) {
      size_t end = shell.find(' ', at);
      if (end == std::string::npos) end = shell.size();
      if (end > at) words.push_back(shell.substr(at, end - at));
      at = end + 1;
    }
    words.push_back(host);
    words.push_back("cat");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, ends[1], 0);
    posix_spawn_file_actions_adddup2(&fa, ends[1], 1);
    posix_spawn_file_actions_addclose(&fa, ends[0]);
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::exit(5);
    close(ends[1]);
    fd = ends[0];
    once();
  }
  ~SshCat() {
    close(fd);
    waitpid(pid, nullptr, 0);
  }
  void once() {
    size_t sent = 0, got = 0;
    while (got < bytes) {
      pollfd p{fd, short(POLLIN | (sent < bytes ? POLLOUT : 0)), 0};
      poll(&p, 1, -1);
      if (sent < bytes && (p.revents & POLLOUT)) {
        ssize_t k = send(fd, out.data() + sent, bytes - sent, MSG_DONTWAIT);
        if (k > 0) sent += size_t(k);
      }
      if (p.revents & POLLIN) {
        ssize_t k = recv(fd, in.data() + got, bytes - got, MSG_DONTWAIT);
        if (k == 0) std::exit(6);
        if (k > 0) got += size_t(k);
      }
    }
  }
};

template <class Peer>
void time_rounds(Peer& peer, int n, std::vector<double>* samples) {
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    peer.once();
    samples->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}


}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const char* node = argv[1];
  const char* port = argv[2];
  const char* host = argv[3];
  const int n = std::atoi(argv[4]);
  std::string shell;
  if (!platform::get_env("CIPC_REMOTE_SHELL", &shell)) shell = "ssh -T -o BatchMode=yes";
  Cipc a;
  if (a.Create("rbench", 2, 0, 1 << 21, MODE_CLIENTONLY) != 0) return 3;  // two polled outports
  const char* local_port = argc > 5 ? argv[5] : nullptr;
  std::printf("%-8s %12s %10s %12s %12s %10s %7s %12s\n", "bytes", "remote us", "MB/s", "ssh cat us", "MB/s",
              "local us", "ratio", "bridge adds");
  // The three take turns in rounds, so that a machine whose speed drifts during the run slows them alike.
  constexpr int kRounds = 10;
  for (size_t size : {size_t(0), size_t(1024), size_t(65536), size_t(1 << 20)}) {
    const int per_round = std::max(1, (size >= (1 << 20) ? n / 10 + 1 : n) / kRounds);
    CipcAsker remote(a, node, port, size);
    SshCat cat(shell, host, size);
    std::unique_ptr<CipcAsker> local;
    if (local_port) local = std::make_unique<CipcAsker>(a, "\\\\.\\Pipe", local_port, size);
    std::vector<double> remote_us, cat_us, local_us;
    for (int r = 0; r < kRounds; ++r) {
      time_rounds(remote, per_round, &remote_us);
      time_rounds(cat, per_round, &cat_us);
      if (local) time_rounds(*local, per_round, &local_us);
    }
    const double c = bench::percentile(remote_us, 50), s = bench::percentile(cat_us, 50),
                 l = bench::percentile(local_us, 50);
    // ratio: remote over ssh cat; bridge adds: remote over (ssh cat + the local round trip)
    std::printf("%-8zu %12.1f %10.1f %12.1f %10.1f %10.1f %7.2f %12.2f\n", size, c, 2.0 * double(size) / c, s,
                2.0 * double(size) / s, l, c / s, c / (s + l));
  }
  return 0;
}
