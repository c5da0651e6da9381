// Trace throughput: lines per second through the file sink and through the pipe sink to a running trace
// viewer, on one and on eight threads, and the cost of a traced statement whose level is off.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "cipc/trace.h"
#include "platform/platform.h"
#include "trace/logger_named_pipe.h"
#include "trace/trace_macro.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

DBG::DBG_Client2& client() { return DBG::DBG_Client2::instance(); }

void traceLines(benchmark::State& state) {
  int64_t n = 0;
  for (auto _ : state) {
    CIPC_TRACE(DBG::LEVEL_ERROR, "Bench::line", "a trace line of ordinary length, value " << n);
    ++n;
  }
  state.SetItemsProcessed(n);
}

void BM_FileSink(benchmark::State& state) {
  static fs::path dir;
  if (state.thread_index() == 0) {
    dir = fs::temp_directory_path() / ("cipc-bench-" + std::to_string(platform::current_process_id()));
    fs::create_directories(dir);
    const std::wstring path = (dir / "bench.log").wstring();
    platform::set_env("DEBUGTRACE_EXCEPTION_HANDLER", "OFF");
    client().configure("ipc-bench:", DBG::DBG_Client2::kSinkFile, "BOX", path.c_str(), L"");
  }
  traceLines(state);
  if (state.thread_index() == 0) {
    client().reset();
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_FileSink)->Threads(1)->Threads(8)->UseRealTime();

// The viewer program beside this benchmark, writing what it receives to /dev/null.
class Viewer {
 public:
  Viewer() {
    const std::string exe = (fs::read_symlink("/proc/self/exe").parent_path() / "cipc-traceview").string();
    const char* argv[] = {exe.c_str(), "--pipe", "DebugA1", "--output", "/dev/null", nullptr};
    if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    for (int i = 0; pid_ && i < 100 && !platform::wait_named_pipe("\\\\.\\pipe\\DebugA1", 10); ++i)
      platform::sleep_ms(20);
  }
  ~Viewer() {
    if (!pid_) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ != 0; }

 private:
  pid_t pid_ = 0;
};

void BM_PipeSinkToViewer(benchmark::State& state) {
  static Viewer* viewer = nullptr;
  if (state.thread_index() == 0) {
    viewer = new Viewer;
    platform::set_env("DEBUGTRACE_EXCEPTION_HANDLER", "OFF");
    client().configure("ipc-bench:", DBG::DBG_Client2::kSinkNamedPipe, "BOX");
    if (!viewer->running()) state.SkipWithError("cipc-traceview did not start");
  }
  traceLines(state);
  if (state.thread_index() == 0) {
    // Lines only count when they reached the viewer: a sink that lost its connection dropped them.
    auto* sink = dynamic_cast<DBG::ZT_LoggerNamedPipe*>(client().sink(0));
    if (!sink || !sink->connected()) state.SkipWithError("the pipe sink was not connected to the viewer");
    client().reset();
    delete viewer;
    viewer = nullptr;
  }
}
BENCHMARK(BM_PipeSinkToViewer)->Threads(1)->Threads(8)->UseRealTime();

// A level that is off costs the bit test against the mask and nothing else: no text is formatted.
void BM_DisabledLevel(benchmark::State& state) {
  if (state.thread_index() == 0) client().setMask(0x280F);
  int64_t n = 0;
  for (auto _ : state) {
    CIPC_TRACE(DBG::LEVEL_DEBUG, "Bench::off", "never formatted " << n << " " << 3.5);
    benchmark::ClobberMemory();
    ++n;
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_DisabledLevel)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
