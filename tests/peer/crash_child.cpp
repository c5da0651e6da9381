// A program that fails on purpose, for the crash report tests: crash_child <mode> <folder>
// It installs the crash handler (reports go to ZT_STD_LOGFILES, set by the test), a trace sink writing every
// line to <folder>/trace.txt, notes where its failing function lies in <folder>/expect.txt, and then fails.
// Lines marked "CRASH-LINE <mode>" are where a walk must point; the tests find them by that mark.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "cipc/crash.h"
#include "cipc/trace.h"
#include "crash_child_module.h"

namespace {

std::string g_folder;

// Every trace line, appended to trace.txt and flushed at once (the process is about to die).
class FileSink : public DBG::TraceSink {
 public:
  void write(uint32_t, const std::wstring& line, uint64_t, bool) override {
    std::string narrow = DBG::narrowText(line.c_str());
    if (FILE* f = std::fopen((g_folder + "/trace.txt").c_str(), "ab")) {
      std::fwrite(narrow.data(), 1, narrow.size(), f);
      std::fclose(f);
    }
  }
};

// A sink that fails while it holds its lock: the report's own trace then meets that lock, held for ever by the
// failed thread. The entry must still be written and the process must end.
class CrashingSink : public DBG::TraceSink {
 public:
  void write(uint32_t, const std::wstring&, uint64_t, bool) override {
    std::lock_guard<std::mutex> hold(lock_);
    volatile int* volatile p = nullptr;
    *p = 1;
  }

 private:
  std::mutex lock_;
};

void noteFunction(const char* name, const void* function) {
  if (FILE* f = std::fopen((g_folder + "/expect.txt").c_str(), "wb")) {
    std::fprintf(f, "%s %llx\n", name, static_cast<unsigned long long>(crash_child::windowOffset(function)));
    std::fclose(f);
  }
}

}  // namespace

__attribute__((noinline)) void crash_null_read() {
  volatile int* volatile p = nullptr;
  std::printf("%d\n", *p);  // CRASH-LINE null_read
}

__attribute__((noinline)) void crash_write_0x10() {
  volatile int* volatile p = reinterpret_cast<int*>(0x10);
  *p = 1;  // CRASH-LINE write_0x10
}

__attribute__((noinline)) void crash_divide() {
  volatile int zero = 0;
  volatile int seven = 7;
  volatile int r = seven / zero;  // CRASH-LINE divide
  (void)r;
}

__attribute__((noinline)) int crash_recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  return crash_recurse(depth + 1) + pad[0];  // CRASH-LINE stack_overflow
}

// A call through a null function pointer: the fault is at address 0, outside every module, and the walk
// has to start from the return address the call left.
void (*volatile g_nowhere)() = nullptr;
__attribute__((noinline)) void crash_null_call() {
  g_nowhere();  // CRASH-LINE null_call
  asm volatile("");  // keeps the call from becoming a tail jump
}

struct PureBase {
  PureBase() { callHook(); }
  virtual ~PureBase() = default;
  __attribute__((noinline)) void callHook() {
    hook();  // CRASH-LINE pure_call
    asm volatile("");  // keeps the call from becoming a tail jump, so this frame stays on the stack
  }
  virtual void hook() = 0;
};
struct PureDerived : PureBase {
  void hook() override {}
};

// A stack buffer overrun leaves a clobbered frame pointer (or stack pointer) behind, and then a write
// through it: the unwinder that reads through these registers must not cost the report.
__attribute__((noinline)) void crash_clobbered_frame() {
  asm volatile("movq $0x10, %%rbp\n\tmovl $1, (%%rbp)" ::: "memory");  // CRASH-LINE clobbered_frame
}

__attribute__((noinline)) void crash_clobbered_stack() {
  asm volatile("movq $0x10, %%rsp\n\tmovl $1, (%%rsp)" ::: "memory");  // CRASH-LINE clobbered_stack
}

// A thread that sleeps in a function of its own while main fails: the dump must show it too.
std::atomic<bool> g_sleeperRunning{false};
__attribute__((noinline)) void sleeping_thread() {
  g_sleeperRunning = true;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void crashBesideASleepingThread() {
  std::thread(sleeping_thread).detach();
  while (!g_sleeperRunning) std::this_thread::yield();
  crash_null_read();
}

// Two threads that fail at the same moment: one entry, and the process ends.
void crashTwoThreads() {
  std::thread a([] { crash_null_read(); });
  std::thread b([] { crash_write_0x10(); });
  a.join();
  b.join();
}

// A host thread that prepared itself overflows its stack.
void overflowInThread() {
  std::thread t([] {
    UnhandledException::prepareThread();
    crash_recurse(0);
  });
  t.join();
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: crash_child <mode> <folder>\n");
    return 2;
  }
  const std::string mode = argv[1];
  g_folder = argv[2];
  DBG::DBG_Client2& client = DBG::DBG_Client2::instance();
  client.setMask(DBG::LEVEL_FATAL | DBG::LEVEL_ERROR);
  crash_child::beforeInstall(mode, g_folder);
  if (mode == "sink_crash")
    client.addSink(new CrashingSink);
  else
    client.addSink(new FileSink);
  UnhandledException::setUnhandledExceptionFilter("crash_child");
  UnhandledException::prepareThread();

  if (mode == "sink_crash") {
    client.trace(DBG::LEVEL_ERROR, "crash_child", "into the failing sink", __FILE__, __LINE__);
  } else if (mode == "null_read") {
    noteFunction("crash_null_read", reinterpret_cast<const void*>(&crash_null_read));
    crash_null_read();
  } else if (mode == "write_0x10") {
    noteFunction("crash_write_0x10", reinterpret_cast<const void*>(&crash_write_0x10));
    crash_write_0x10();
  } else if (mode == "divide") {
    noteFunction("crash_divide", reinterpret_cast<const void*>(&crash_divide));
    crash_divide();
  } else if (mode == "null_call") {
    crash_null_call();
  } else if (mode == "stack_overflow") {
    noteFunction("crash_recurse", reinterpret_cast<const void*>(&crash_recurse));
    return crash_recurse(0);
  } else if (mode == "clobbered_frame") {
    crash_clobbered_frame();
  } else if (mode == "clobbered_stack") {
    crash_clobbered_stack();
  } else if (mode == "threads_dump") {
    crashBesideASleepingThread();
  } else if (crash_child::platformMode(mode)) {
  } else if (mode == "thread_overflow") {
    overflowInThread();
  } else if (mode == "two_threads") {
    crashTwoThreads();
  } else if (mode == "alloc_crash") {
    crash_child::crashInAllocator();
  } else if (mode == "abort") {
    std::abort();
  } else if (mode == "pure_call") {
    PureDerived d;
  } else if (mode == "uncaught") {
    throw std::runtime_error("nobody catches this");
  } else if (mode == "installed") {
    if (FILE* f = std::fopen((g_folder + "/paths.txt").c_str(), "wb")) {
      std::fprintf(f, "%s\n%s\n", UnhandledException::logPath(), UnhandledException::dumpPath());
      std::fclose(f);
    }
    return UnhandledException::logPath()[0] ? 0 : 1;
  }
  return 3;
}
