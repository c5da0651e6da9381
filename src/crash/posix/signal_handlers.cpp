// The signals that end a process, turned into reports: SIGSEGV and SIGBUS (access violation, or stack
// overflow when the fault lies just beyond the stack), SIGFPE, SIGILL, and SIGABRT (the abort handler).
// The handlers run on a per-thread alternate signal stack of 128 KiB, so a thread that overflowed its stack
// can still report; prepareThread gives a thread one. The report itself runs on a process-wide report stack
// of 1 MiB, made at installation: symbol lookup through libdw needs more than 128 KiB.
// One report at a time: a second thread that fails while a report is written waits for it (the process ends
// with the first), and a fault inside the report ends the process at once (the signal is blocked while its
// handler runs).
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "cipc/crash.h"
#include "crash/crash_rules.h"
#include "crash/posix/crash_posix.h"

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

std::atomic<bool> g_installed{false};
std::atomic<pid_t> g_reporter{0};

constexpr size_t kReportStackSize = 1024 * 1024;
void* g_reportStack = nullptr;
ucontext_t g_handlerContext;
ucontext_t g_reportContext;
crash::ExceptionPointers* g_pending = nullptr;

void reportOnReportStack() { UnhandledException::Info(g_pending); }

// Runs Info on the report stack when there is one (one report at a time: g_reporter is held).
void report(crash::ExceptionPointers* pointers) {
  if (!g_reportStack || getcontext(&g_reportContext) != 0) {
    UnhandledException::Info(pointers);
    return;
  }
  g_pending = pointers;
  g_reportContext.uc_stack.ss_sp = static_cast<char*>(g_reportStack) + 4096;
  g_reportContext.uc_stack.ss_size = kReportStackSize;
  g_reportContext.uc_link = &g_handlerContext;
  makecontext(&g_reportContext, reportOnReportStack, 0);
  if (swapcontext(&g_handlerContext, &g_reportContext) != 0) UnhandledException::Info(pointers);
}

void* makeStack(size_t size) {
  // One guard page below the stack, so that overflowing it faults instead of corrupting memory.
  void* mem = mmap(nullptr, size + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  mprotect(mem, 4096, PROT_NONE);
  return mem;
}

// The calling thread's alternate stack (when this file made it) and the area just beyond its stack.
struct ThreadStack {
  void* altStack = nullptr;
  size_t altSize = 0;
  uint64_t guardLow = 0;
  uint64_t guardHigh = 0;
  ~ThreadStack() {
    if (!altStack) return;
    stack_t ss;
    if (sigaltstack(nullptr, &ss) == 0 && ss.ss_sp == static_cast<char*>(altStack) + 4096) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
    munmap(altStack, altSize);
  }
};
__attribute__((tls_model("initial-exec"))) thread_local ThreadStack t_stack;

void restoreDefaults() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  for (int s : kCrashSignals) sigaction(s, &sa, nullptr);
}

void crashHandler(int signo, siginfo_t* info, void* context) {
  const pid_t me = crash::currentThreadId();
  pid_t expected = 0;
  if (!g_reporter.compare_exchange_strong(expected, me)) {
    // Another thread is reporting; the process ends when it is done. Wait for that, boundedly.
    for (int i = 0; i < 600; ++i) {
      struct timespec ts = {0, 100 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
    restoreDefaults();
    return;
  }
  const auto* uc = static_cast<const ucontext_t*>(context);
  const greg_t* g = uc->uc_mcontext.gregs;
  const uint64_t fault = reinterpret_cast<uint64_t>(info->si_addr);
  const uint64_t sp = static_cast<uint64_t>(g[REG_RSP]);
  const bool write = (static_cast<uint64_t>(g[REG_ERR]) & 2) != 0;
  const bool overflow = signo == SIGSEGV && crash::looksLikeStackOverflow(fault, sp, t_stack.guardLow,
                                                                          t_stack.guardHigh);
  crash::ExceptionRecord record = crash::exceptionFromSignal(signo, info->si_code, fault,
                                                             static_cast<uint64_t>(g[REG_RIP]), write, overflow);
  crash::ExceptionPointers pointers{&record, uc};
  MemLeakCheck::captureFrames(uc);
  report(&pointers);

  // Returning re-runs the faulting instruction, which now ends the process by the default action; a signal
  // that was sent rather than raised by a fault is raised again.
  restoreDefaults();
  if (info->si_code <= 0) raise(signo);
}

void abortHandler(int signo) { UnhandledException::DbgAbortSignalHandler(signo); }

void rememberStackBounds() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  size_t size = 0, guard = 0;
  pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_getguardsize(&attr, &guard);
  pthread_attr_destroy(&attr);
  const uint64_t low = reinterpret_cast<uint64_t>(addr);
  const uint64_t beyond = (guard > 4096 ? guard : 4096) + 64 * 1024;
  t_stack.guardLow = low > beyond ? low - beyond : 0;
  t_stack.guardHigh = low;
}

}  // namespace

namespace crash {

void installSignalHandlers() {
  if (g_installed.exchange(true)) return;
  g_reportStack = makeStack(kReportStackSize);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = crashHandler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int s : kCrashSignals) sigaddset(&sa.sa_mask, s);
  for (int s : kCrashSignals) sigaction(s, &sa, nullptr);

  struct sigaction ab;
  std::memset(&ab, 0, sizeof ab);
  ab.sa_handler = abortHandler;
  ab.sa_flags = SA_ONSTACK;
  sigemptyset(&ab.sa_mask);
  sigaction(SIGABRT, &ab, nullptr);
}

}  // namespace crash

namespace UnhandledException {

bool prepareThread() {
  if (!t_stack.guardHigh) rememberStackBounds();
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
      current.ss_size >= crash::kEmergencyStackSize)
    return true;
  if (t_stack.altStack) return false;  // ours was replaced by a smaller one: leave the owner's choice
  const size_t size = crash::kEmergencyStackSize + 4096;
  void* mem = makeStack(crash::kEmergencyStackSize);
  if (!mem) return false;
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(mem) + 4096;
  ss.ss_size = crash::kEmergencyStackSize;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(mem, size);
    return false;
  }
  t_stack.altStack = mem;
  t_stack.altSize = size;
  return true;
}

}  // namespace UnhandledException
