// Fan-in: many client processes send one-way messages into one server; cipc next to a raw AF_UNIX server that
// serves its clients with poll(), in the same run. Every client connects first and starts when all are
// there (a byte on a shared pipe), so start-up is not timed. Placement: --cpus same puts every process on one
// CPU; --cpus two puts the server on one and the clients on another.
//
//   bench_fanin_vs_raw [--cpus same|two] [--clients 1,8,32] [--size 64] [--count N]   (N messages per client)
//
// The client processes are this program started again with --child.
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_child.h"
#include "cipc/cipc.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;
// Every raw message carries these bytes on top of the payload, so the default 64-byte payload
// makes raw messages of 168 bytes.
constexpr size_t kHeader = 104;
// A client sends one kHello before the start signal to show that it is connected, and then only
// kData, which is what gets counted and timed.
constexpr uint32_t kHello = 1, kData = 2;

// Pid 0 means the calling thread. A failure is only printed, and the run goes on with the affinity
// it had.
void pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

// Empty when the affinity cannot be read, which main treats the same as having too few CPUs.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// The start signal: every client blocks reading one byte; the server writes one per client.
struct StartLine {
  int fds[2] = {-1, -1};
  StartLine() {
    // The pipe is made without close-on-exec on purpose: both ends must survive the spawn under
    // the same numbers, because a child gets fds[0] as a command-line argument.
    if (pipe(fds) != 0) std::perror("pipe");
  }
  ~StartLine() {
    close(fds[0]);
    close(fds[1]);
  }
  void go(int clients) const {
    // Each client takes exactly one byte, so it does not matter which client reads which. With at
    // most 63 clients the bytes fit in the pipe and these writes do not block.
    for (int i = 0; i < clients; ++i) (void)!write(fds[1], "g", 1);
  }
};

void wait_for_start(int fd) {
  char g;
  // An error such as EINTR is retried; a byte or end of file ends the wait.
  while (read(fd, &g, 1) < 0) {
  }
}

// ---- raw ----

sockaddr_un raw_address(const std::string& name, socklen_t* length) {
  // The zeroed first byte of sun_path puts the name in Linux's abstract namespace, so no file is
  // left behind. The length must cover exactly that byte and the name, since further zero bytes
  // would count as part of the name. A name may have at most 107 bytes.
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path + 1, name.data(), name.size());
  *length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

int raw_client_child(const std::string& name, int start_fd, size_t size, int count) {
  socklen_t length;
  const sockaddr_un a = raw_address(name, &length);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  // Retries every 2 ms, for about 5 seconds in total.
  for (int tries = 0; connect(fd, reinterpret_cast<const sockaddr*>(&a), length) != 0 && tries < 2500; ++tries)
    usleep(2000);
  wait_for_start(start_fd);
  std::vector<char> message(size + kHeader, 'p');
  for (int i = 0; i < count; ++i)
    for (size_t at = 0; at < message.size();) {
      // A stream socket may take only part of a message, so the rest is sent from where it
      // stopped. MSG_NOSIGNAL turns a vanished server into an error return instead of a SIGPIPE
      // that kills the client.
      const ssize_t n = send(fd, message.data() + at, message.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return 2;
      at += size_t(n);
    }
  char end;
  (void)!recv(fd, &end, 1, 0);  // until the server has read everything and closes
  close(fd);
  return 0;
}

// A poll() server: reads whatever each client has and counts whole messages by their size.
double raw_fan_in(int client_cpu, int clients, size_t size, int count) {
  // The client count keeps the names of successive rows apart, as the pid is the same for all of
  // them.
  const std::string name = "cipc-fanin-" + std::to_string(getpid()) + "-" + std::to_string(clients);
  socklen_t length;
  const sockaddr_un a = raw_address(name, &length);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  bind(listener, reinterpret_cast<const sockaddr*>(&a), length);
  // Listening before the spawn lets clients connect at once, and a backlog of 64 has room for the
  // 63 clients that parse allows.
  listen(listener, 64);
  StartLine start;
  std::vector<pid_t> children;
  for (int c = 0; c < clients; ++c)
    children.push_back(bench::spawn_self({"raw-client", name, std::to_string(client_cpu), std::to_string(start.fds[0]),
                                          std::to_string(size), std::to_string(count)}));
  std::vector<pollfd> fds;
  std::vector<uint64_t> bytes;
  // Once this loop ends every client has a connection, so the timed part below contains no
  // connecting.
  while (int(fds.size()) < clients) {
    fds.push_back({accept(listener, nullptr, nullptr), POLLIN, 0});
    bytes.push_back(0);
  }
  // Widened before the multiplication, because count times message size can exceed an int.
  const uint64_t per_client = uint64_t(count) * (size + kHeader);
  std::vector<char> buffer(65536);
  uint64_t messages = 0, wanted = uint64_t(clients) * count;
  auto begin = Clock::now();
  start.go(clients);
  while (messages < wanted) {
    // Ten seconds without any event give up; messages then stays below wanted and the result is 0.
    if (poll(fds.data(), fds.size(), 10000) <= 0) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      const ssize_t n = recv(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n <= 0) continue;
      // Message boundaries are not visible in the stream, so whole messages are derived from the
      // running byte total. With 168-byte messages, a total going from 100 to 400 bytes goes from
      // 0 to 2 whole messages and adds 2; the remaining 64 bytes count towards the third.
      const uint64_t before = bytes[i] / (size + kHeader);
      bytes[i] += uint64_t(n);
      messages += bytes[i] / (size + kHeader) - before;
      // This client has sent everything and only waits for the close, so input is no longer asked
      // for.
      if (bytes[i] == per_client) fds[i].events = 0;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  // Closing comes before reaping: each client sits in its last recv until its connection closes,
  // and waiting for it first would never end.
  for (pollfd& p : fds) close(p.fd);
  close(listener);
  for (pid_t child : children) bench::reap(child);
  return messages == wanted ? double(wanted) / seconds : 0;
}

// ---- cipc ----

class Counter : public Cipc {
 public:
  uint64_t hellos = 0, messages = 0, wanted = 0;
  uint32_t callback(ipc_hdr* h) override {
    if (h->command == kHello) ++hellos;
    // The count goes up before the comparison, so the message that completes the run is the one
    // that asks poll to exit.
    if (h->command == kData && ++messages == wanted) return E_ExitRequested;
    return 0;
  }
  uint32_t report_disconnect(const char*, const char*, Cipc_outport*) override { return 0; }
};

int cipc_client_child(const std::string& port, int start_fd, size_t size, int count) {
  Cipc sender("", 0, 0, 0, MODE_SENDONLY);
  const std::string path = "\\\\.\\Pipe\\" + port;
  // Waits for the server's pipe to appear. The loop also ends when the tries run out, and the send
  // below then decides whether the client can go on.
  for (int i = 0; i < 1000 && !platform::wait_named_pipe(path.c_str(), 10); ++i) platform::sleep_ms(5);
  ipc_hdr hello{};
  hello.command = kHello;
  // Sending the hello before waiting for the start byte opens the connection outside the timed
  // part.
  if (sender.send(nullptr, port.c_str(), &hello) != 0) return 1;
  wait_for_start(start_fd);
  std::vector<char> payload(size, 'p');
  for (int i = 0; i < count; ++i) {
    // A fresh zeroed header for each message, so nothing a send may have written into it reaches
    // the next one.
    ipc_hdr h{};
    h.command = kData;
    h.data = size ? payload.data() : nullptr;
    h.data_length = int32_t(size);
    if (sender.send(nullptr, port.c_str(), &h) != 0) return 2;
  }
  return 0;
}

double cipc_fan_in(int client_cpu, int clients, size_t size, int count) {
  const std::string port = "cipcfanin" + std::to_string(getpid()) + "_" + std::to_string(clients);
  Counter server;
  if (server.Create(port.c_str(), clients, 0, 65536, MODE_SYMSERVER) != 0) return 0;
  // Set before any client exists, so the callback has its target before the first data message.
  // The cast widens the product: 32 clients with 100000000 messages each give 3200000000, more
  // than an int holds.
  server.wanted = uint64_t(clients) * count;
  StartLine start;
  std::vector<pid_t> children;
  for (int c = 0; c < clients; ++c)
    children.push_back(bench::spawn_self({"cipc-client", port, std::to_string(client_cpu),
                                          std::to_string(start.fds[0]), std::to_string(size), std::to_string(count)}));
  // Polls until every client has said hello. If one never does, the timeout leaves this loop, the
  // total falls short and the result is 0.
  while (server.hellos < uint64_t(clients))
    if (server.poll(10000) == E_TimedOut) break;
  auto begin = Clock::now();
  start.go(clients);
  while (server.messages < server.wanted)
    if (server.poll(10000) == E_TimedOut) break;
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  // The clock has already stopped, so process exit is not timed. The server object outlives this
  // loop and is there until the last client has gone.
  for (pid_t child : children) bench::reap(child);
  return server.messages == server.wanted ? double(server.wanted) / seconds : 0;
}

struct Options {
  std::string cpus = "same";
  std::vector<int> clients{1, 8, 32};
  size_t size = 64;
  int count = 20000;
};

bool parse(int argc, char** argv, Options* o) {
  // Options come in pairs of name and value. A name without its value is not visited here; the odd
  // argc required at the end refuses it.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--cpus" && (v == "same" || v == "two")) {
      o->cpus = v;
    } else if (a == "--size") {
      o->size = std::stoul(v);
    } else if (a == "--count") {
      o->count = std::atoi(v.c_str());
    } else if (a == "--clients") {
      // The given list replaces the default instead of extending it.
      o->clients.clear();
      for (size_t at = 0; at < v.size();) {
        // For "1,8,32" the pieces start at 0, 2 and 4. An empty piece, as in "1,,8", becomes 0 and
        // is refused by the range check below.
        size_t end = v.find(',', at);
        if (end == std::string::npos) end = v.size();
        o->clients.push_back(std::atoi(v.substr(at, end - at).c_str()));
        at = end + 1;
      }
    } else {
      return false;
    }
  }
  for (int c : o->clients)
    if (c < 1 || c > 63) return false;  // one pipe instance per client
  return argc % 2 == 1 && o->count > 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The eight arguments are the program, --child, the role, the port or socket name, the CPU, the
  // start descriptor, the size and the count, in the order the two spawn calls write them.
  if (argc == 8 && std::string(argv[1]) == "--child") {
    // A child inherits the server's pinning, so it has to move itself to the clients' CPU.
    pin_to(std::atoi(argv[4]));
    const int start_fd = std::atoi(argv[5]);
    const size_t size = std::stoul(argv[6]);
    const int count = std::atoi(argv[7]);
    if (std::string(argv[2]) == "raw-client") return raw_client_child(argv[3], start_fd, size, count);
    if (std::string(argv[2]) == "cipc-client") return cipc_client_child(argv[3], start_fd, size, count);
    return 2;
  }
  Options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr, "usage: bench_fanin_vs_raw [--cpus same|two] [--clients 1,8,32] [--size B] [--count N]\n");
    return 2;
  }
  // Read before pin_to, which shrinks the allowed set to a single CPU.
  const std::vector<int> cpus = allowed_cpus();
  if (cpus.empty() || (o.cpus == "two" && cpus.size() < 2)) {
    std::fprintf(stderr, "not enough CPUs for --cpus %s\n", o.cpus.c_str());
    return 1;
  }
  const int mine = cpus[0], clients_cpu = o.cpus == "same" ? cpus[0] : cpus[1];
  pin_to(mine);
  std::printf("\nfan-in, messages/s into one server, %s (server cpu %d, clients cpu %d), %zu-byte payload, %d per client\n",
              o.cpus == "same" ? "one CPU" : "two CPUs", mine, clients_cpu, o.size, o.count);
  std::printf("%-8s %14s %14s %9s\n", "clients", "cipc", "raw poll()", "ratio");
  for (int clients : o.clients) {
    const double raw = raw_fan_in(clients_cpu, clients, o.size, o.count);
    const double ours = cipc_fan_in(clients_cpu, clients, o.size, o.count);
    std::printf("%-8d %14.0f %14.0f %8.2fx\n", clients, ours, raw, raw > 0 ? ours / raw : 0);
    // Flushed per row, so finished rows show up during a long run even when the output goes to a
    // file.
    std::fflush(stdout);
  }
  return 0;
}
