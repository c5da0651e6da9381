// Windows build (run under Wine): request/answer round trips of cipc next to a plain Win32 named-pipe
// ping-pong of the same bytes (104-byte header + payload, one WriteFile per message, reads until whole),
// measured in the same run in alternating rounds, at 0 B, 64 B, 1 KiB, 64 KiB and 1 MiB. Both processes are
// pinned with SetProcessAffinityMask: to one CPU (--cpus same) or to two (--cpus two).
//
//   bench_win32_roundtrip.exe [--cpus same|two] [--scale F] [--size N] [--count N]
//
// The peer processes are this program started again with --child.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cipc_peers.h"
#include "figures.h"
#include "cipc/cipc.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kHeader = 104;
// Each side's message count is split over this many rounds, so both sides are sampled across the
// whole run and not in one block each.
constexpr int kRounds = 10;

// ---- processes ----

void pin_to(int cpu) { SetProcessAffinityMask(GetCurrentProcess(), DWORD_PTR(1) << cpu); }

// This program again, as "--child role args..."; its handle, or null.
HANDLE spawn_self(const std::vector<std::string>& args) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  // The program path is quoted because it may contain spaces. The arguments are joined by bare
  // spaces, so none of them may be empty or contain a space; the roles, pipe names and numbers
  // passed here keep to that.
  std::string line = std::string("\"") + self + "\" --child";
  for (const std::string& a : args) line += " " + a;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return nullptr;
  // Only the process handle is kept; the caller owns it and gives it up through reap().
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// Waits up to 30 seconds for the process to exit, then closes the handle either way; it does not
// end the process. Null, from a failed spawn, is accepted.
void reap(HANDLE process) {
  if (!process) return;
  WaitForSingleObject(process, 30000);
  CloseHandle(process);
}

// ---- plain named pipe ----

bool write_all(HANDLE pipe, const char* data, size_t size) {
  DWORD done = 0;
  return WriteFile(pipe, data, DWORD(size), &done, nullptr) && done == size;
}

// A byte-mode pipe may hand over fewer bytes than asked for, so the loop asks for the rest until
// the message is whole. False means the other end closed or the read failed, which is also how the
// echo child learns that it is done.
bool read_all(HANDLE pipe, char* data, size_t size) {
  for (size_t got = 0; got < size;) {
    DWORD n = 0;
    if (!ReadFile(pipe, data + got, DWORD(size - got), &n, nullptr) || n == 0) return false;
    got += n;
  }
  return true;
}

std::string pipe_path(const std::string& name) { return "\\\\.\\pipe\\" + name; }

// Peer of the plain ping-pong: echoes each message whole.
int plain_echo_child(const std::string& name, size_t size) {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  // Up to 2500 tries with 2 ms between them, so the child gives up after roughly five seconds or
  // more and exits with 1.
  for (int i = 0; i < 2500 && pipe == INVALID_HANDLE_VALUE; ++i) {
    pipe = CreateFileA(pipe_path(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) Sleep(2);
  }
  if (pipe == INVALID_HANDLE_VALUE) return 1;
  std::vector<char> buffer(size + kHeader);
  while (read_all(pipe, buffer.data(), buffer.size()) && write_all(pipe, buffer.data(), buffer.size())) {
  }
  CloseHandle(pipe);
  return 0;
}

struct PlainPeer {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE child = nullptr;
  PlainPeer(const std::string& name, size_t size, int cpu) {
    // One message fits the pipe buffer up to the 1 MiB cap: a 64-byte payload asks for 168 bytes.
    // A 1 MiB payload makes a message of 1048680 bytes against a buffer of 1048576.
    const DWORD buffer = DWORD(std::min<size_t>(size + kHeader, 1 << 20));
    pipe = CreateNamedPipeA(pipe_path(name).c_str(), PIPE_ACCESS_DUPLEX,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, buffer, buffer, 0, nullptr);
    // The pipe is created before the child starts, so the child has something to open.
    child = spawn_self({"plain-echo", name, std::to_string(cpu), std::to_string(size)});
    // The child may connect before ConnectNamedPipe is called. The call then returns zero with
    // ERROR_PIPE_CONNECTED, which is a good connection and must not be treated as a failure.
    if (pipe != INVALID_HANDLE_VALUE && !ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
      CloseHandle(pipe);
      pipe = INVALID_HANDLE_VALUE;
    }
  }
  ~PlainPeer() {
    // Closing comes before the wait: it makes the child's pending read fail and ends its echo
    // loop. The other way round, reap() would sit out its full timeout.
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
    reap(child);
  }
};

// ---- cipc ----

struct CipcPeer {
  std::string port;
  HANDLE child = nullptr;
  bench::Asker asker;
  CipcPeer(size_t size, int cpu) {
    // The process id keeps simultaneous runs apart, and the size keeps the peers of one run apart.
    const std::string id = std::to_string(GetCurrentProcessId()) + "_" + std::to_string(size);
    port = "cipcw32rtt" + id;
    asker.Create(("cipcw32ask" + id).c_str(), 1, 0, 0, MODE_CLIENTONLY);
    child = spawn_self({"cipc-answer", port, std::to_string(cpu)});
    const std::string path = pipe_path(port);
    // WaitNamedPipeA returns at once while no such pipe exists, so the sleep is what gives the
    // child time to create it.
    for (int i = 0; i < 1000 && !WaitNamedPipeA(path.c_str(), 10); ++i) Sleep(5);
  }
  ~CipcPeer() {
    ipc_hdr stop{};
    stop.command = bench::kStop;
    // The stop message has to go out before reap(), which waits for the child to exit.
    asker.send(nullptr, port.c_str(), &stop);
    reap(child);
  }
  bool ask(std::vector<char>& payload, uint32_t token) { return bench::ask(asker, port, payload, token); }
};

// ---- the table ----

struct Figures {
  double median_us = 0, p99_us = 0;
  bool ok = false;
};

Figures figures(std::vector<double>& samples, bool ok) {
  Figures f;
  f.ok = ok && !samples.empty();
  f.median_us = bench::percentile(samples, 50);
  f.p99_us = bench::percentile(samples, 99);
  return f;
}

void round_trips(size_t size, int count, int peer_cpu, Figures* lib, Figures* plain) {
  const std::string name = "cipc-w32-plain-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(size);
  PlainPeer plain_peer(name, size, peer_cpu);
  CipcPeer cipc_peer(size, peer_cpu);
  std::vector<char> payload(size, 'p'), out(size + kHeader, 'p'), in(size + kHeader);
  const uint32_t token = Cipc::register_answer_member<&bench::Asker::on_answer>();
  bool lib_ok = cipc_peer.ask(payload, token);  // opens the outport outside the timed rounds
  bool plain_ok = plain_peer.pipe != INVALID_HANDLE_VALUE;
  std::vector<double> lib_samples, plain_samples;
  // A count of 243 gives 24 per round and 240 trips in all; a count below 10 still gives one trip
  // per round.
  const int per_round = std::max(1, count / kRounds);
  for (int r = 0; r < kRounds; ++r) {
    // After a failed trip the flag stays false and this side skips its remaining rounds, while the
    // other side carries on. The failed trip is sampled too, so the figures count only when ok is
    // set.
    for (int i = 0; plain_ok && i < per_round; ++i) {
      auto start = Clock::now();
      plain_ok = write_all(plain_peer.pipe, out.data(), out.size()) && read_all(plain_peer.pipe, in.data(), in.size());
      plain_samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    for (int i = 0; lib_ok && i < per_round; ++i) {
      auto start = Clock::now();
      lib_ok = cipc_peer.ask(payload, token);
      lib_samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  *lib = figures(lib_samples, lib_ok);
  *plain = figures(plain_samples, plain_ok);
}

using bench::ratio;
using bench::size_name;

int child_main(int argc, char** argv) {
  const std::string role = argv[2], name = argv[3];
  // A child inherits its parent's affinity, so it must pin itself again to reach the CPU given in
  // argv[4].
  pin_to(std::atoi(argv[4]));
  if (role == "cipc-answer") return bench::run_answerer(name);
  if (role == "plain-echo" && argc == 6) return plain_echo_child(name, std::stoul(argv[5]));
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--child") return child_main(argc, argv);
  std::string cpus = "same";
  double scale = 1;
  std::vector<size_t> sizes{0, 64, 1024, 65536, 1048576};
  int fixed_count = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--cpus" && (v == "same" || v == "two")) {
      cpus = v;
    } else if (a == "--scale" && std::atof(v.c_str()) > 0) {
      scale = std::atof(v.c_str());
    } else if (a == "--size") {
      sizes = {size_t(std::stoul(v))};
    } else if (a == "--count" && std::atoi(v.c_str()) > 0) {
      fixed_count = std::atoi(v.c_str());
    } else {
      std::fprintf(stderr, "usage: bench_win32_roundtrip [--cpus same|two] [--scale F] [--size N] [--count N]\n");
      return 2;
    }
  }
  const int peer_cpu = cpus == "same" ? 0 : 1;
  pin_to(0);
  std::printf("round trip under this Windows, %s (cpu 0 and %d)\n", cpus == "same" ? "one CPU" : "two CPUs", peer_cpu);
  std::printf("%-8s %12s %12s %12s %12s %9s %9s\n", "payload", "cipc med us", "cipc p99 us", "pipe med us",
              "pipe p99 us", "med ratio", "p99 ratio");
  for (size_t size : sizes) {
    // At scale 1, a 64 KiB payload gives 16e6 / 65640, so 243 trips; an empty payload is cut to
    // 5000 and 1 MiB is raised from 15 to 100. A count given by option skips these limits.
    const int count = fixed_count ? fixed_count : std::clamp(int(scale * 16e6 / double(size + kHeader)), 100, 5000);
    Figures lib, plain;
    round_trips(size, count, peer_cpu, &lib, &plain);
    std::printf("%-8s %12.2f %12.2f %12.2f %12.2f %8.2fx %8.2fx%s\n", size_name(size).c_str(), lib.median_us,
                lib.p99_us, plain.median_us, plain.p99_us, ratio(lib.median_us, plain.median_us),
                ratio(lib.p99_us, plain.p99_us), lib.ok && plain.ok ? "" : "  (failed)");
    std::fflush(stdout);
  }
  return 0;
}
