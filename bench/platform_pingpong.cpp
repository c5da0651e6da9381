// Round trips of one 104-byte message (a bare header) between two processes: through the platform layer the
// way the transport uses it (overlapped server read completed through the wait, blocking writes, a
// synchronous client), next to the same exchange over a raw AF_UNIX stream socket. The child is this program
// started again with --child.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "bench_child.h"
#include "bench_support.h"
#include "platform/platform.h"

namespace {

using bench::raw_address;

// Both exchanges use this one size, so their figures compare directly.
constexpr uint32_t kMessage = 104;

pid_t spawn_child(const char* mode, const std::string& name) { return bench::spawn_self({mode, name}); }

using bench::reap;

// ---- through the layer ----

// Client side: echo every message until the server goes.
int layer_child(const std::string& path) {
  platform::Handle h = platform::kInvalidHandle;
  // Up to 500 tries, 2 ms apart, to open the server's pipe.
  for (int i = 0; i < 500 && !platform::is_valid(h); ++i) {
    h = platform::create_file(path.c_str(), platform::kGenericRead | platform::kGenericWrite, 0);
    if (!platform::is_valid(h)) platform::sleep_ms(2);
  }
  if (!platform::is_valid(h)) return 1;
  char buffer[kMessage];
  for (;;) {
    uint32_t got = 0;
    // The pipe is a byte stream, so a read may return part of a message; echoing waits until all
    // 104 bytes are in. A failed read is the normal way out, since the server ends the run by
    // closing its end.
    while (got < kMessage) {
      uint32_t n = 0;
      if (!platform::read_file(h, buffer + got, kMessage - got, &n, nullptr)) return 0;
      got += n;
    }
    uint32_t written = 0;
    if (!platform::write_file(h, buffer, kMessage, &written)) return 0;
  }
}

// Reads exactly kMessage bytes on an overlapped instance, completing pending reads through the wait.
bool layer_read(platform::Handle pipe, platform::Overlapped& ov, char* buffer) {
  uint32_t got = 0;
  while (got < kMessage) {
    uint32_t n = 0;
    // A read either completes at once and fills n, or fails with kErrorIoPending. In the pending
    // case the event is waited on for up to 5 seconds, and n comes from get_overlapped_result. Any
    // other error, or a wait that does not return 0 for the single event, fails the whole read.
    if (!platform::read_file(pipe, buffer + got, kMessage - got, &n, &ov)) {
      if (platform::get_last_error() != platform::kErrorIoPending) return false;
      if (platform::msg_wait_for_multiple_objects(1, &ov.event, 5000, platform::kQsAllInput) != 0) return false;
      if (!platform::get_overlapped_result(pipe, &ov, &n)) return false;
    }
    got += n;
  }
  return true;
}

void BM_LayerPingPong(benchmark::State& state) {
  const std::string path = "\\\\.\\pipe\\cipc-bench-" + std::to_string(getpid());
  // The only instance is created before the child starts, so the child has something to open.
  platform::Handle pipe = platform::create_named_pipe(
      path.c_str(), platform::kPipeAccessDuplex | platform::kFileFlagOverlapped, platform::kPipeTypeByteWait, 1,
      4096, 4096, 30000, platform::pipe_security());
  platform::Overlapped ov;
  ov.event = platform::create_event(true);
  const pid_t child = spawn_child("layer", path);
  // An overlapped connect returns false even when it goes well, and the error tells the cases
  // apart: kErrorPipeConnected means the child was faster, kErrorIoPending means it is still to
  // come and gets 10 seconds. Anything else leaves connected false.
  bool connected = !platform::connect_named_pipe(pipe, &ov) &&
                   (platform::get_last_error() == platform::kErrorPipeConnected ||
                    (platform::get_last_error() == platform::kErrorIoPending &&
                     platform::wait_for_single_object(ov.event, 10000) == platform::kWaitObject0));
  char out[kMessage] = {1, 2, 3};
  char in[kMessage];
  for (auto _ : state) {
    uint32_t written = 0;
    // A failed connect is checked here so that it is reported through the benchmark state. The
    // echoed bytes are not compared with those sent; only a complete reply is required.
    if (!connected || !platform::write_file(pipe, out, kMessage, &written) || !layer_read(pipe, ov, in)) {
      state.SkipWithError("layer ping-pong failed");
      break;
    }
  }
  // Closing the pipe makes the child's read fail, which ends it. Reaping first would wait forever.
  platform::close_handle(pipe);
  platform::close_handle(ov.event);
  reap(child);
  // One item is one round trip, so the reported items per second are round trips per second.
  state.SetItemsProcessed(state.iterations());
}

// ---- raw socket ----

bool recv_all(int fd, char* buffer) {
  uint32_t got = 0;
  while (got < kMessage) {
    const ssize_t n = recv(fd, buffer + got, kMessage - got, 0);
    // Zero means the peer closed and a negative value is an error; both end the exchange, even in
    // the middle of a message.
    if (n <= 0) return false;
    got += static_cast<uint32_t>(n);
  }
  return true;
}

int raw_child(const std::string& name) {
  socklen_t length;
  const sockaddr_un a = raw_address(name, &length);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  int tries = 0;
  while (connect(fd, reinterpret_cast<const sockaddr*>(&a), length) != 0 && ++tries < 500) usleep(2000);
  char buffer[kMessage];
  // Echoes until the parent closes its socket, which makes recv_all return false.
  while (recv_all(fd, buffer))
    if (send(fd, buffer, kMessage, MSG_NOSIGNAL) != kMessage) break;
  close(fd);
  return 0;
}

void BM_RawSocketPingPong(benchmark::State& state) {
  const std::string name = "cipc-bench-raw-" + std::to_string(getpid());
  socklen_t length;
  const sockaddr_un a = raw_address(name, &length);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  bind(listener, reinterpret_cast<const sockaddr*>(&a), length);
  // Listening starts before the spawn, so the child's connect can succeed before accept is
  // reached.
  listen(listener, 1);
  const pid_t child = spawn_child("raw", name);
  const int fd = accept(listener, nullptr, nullptr);
  char out[kMessage] = {1, 2, 3};
  char in[kMessage];
  for (auto _ : state) {
    // A short send counts as a failure here, while a reply that arrives in pieces is put together
    // by recv_all.
    if (send(fd, out, kMessage, MSG_NOSIGNAL) != kMessage || !recv_all(fd, in)) {
      state.SkipWithError("raw ping-pong failed");
      break;
    }
  }
  // The child leaves its echo loop only when this end closes, so this must precede reap.
  close(fd);
  close(listener);
  reap(child);
  state.SetItemsProcessed(state.iterations());
}

// Real time is needed because this process sleeps while the child works, and its own CPU time
// would leave that part out. Only the aggregates of the five repetitions are printed.
BENCHMARK(BM_LayerPingPong)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_RawSocketPingPong)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Handled before the benchmark library sees the arguments; otherwise the child would run the
  // benchmarks itself and spawn more children.
  if (argc == 4 && std::string(argv[1]) == "--child")
    return std::string(argv[2]) == "layer" ? layer_child(argv[3]) : raw_child(argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
