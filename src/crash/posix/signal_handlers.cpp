// The signals that end a process, turned into reports: SIGSEGV and SIGBUS (access violation, or stack
// overflow when the fault lies in the guard area beyond the thread's stack), SIGFPE, SIGILL, and SIGABRT (the
// abort handler). The handlers run on a per-thread alternate signal stack of 128 KiB, so a thread that
// overflowed its stack can still report; prepareThread gives a thread one. The walk and the trace run on a
// process-wide report stack of 1 MiB, made at installation: symbol lookup through libdw needs more than 128 KiB.
// One report at a time: a second thread that fails or aborts while a report is written waits for it (the
// process ends with the first), and a fault inside the report ends the process at once (the signal is blocked while its
// handler runs), except inside a guarded step, where it only ends that step.
// The host keeps its signals: the actions found at installation are put back after a report, so the failure
// then takes the host's handler, or the default action, as without the library. While a report runs, and only
// then, the report signal (SIGRTMAX) serves its watchdog timer and stops the other threads for the minidump.
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "cipc/crash.h"
#include "crash/crash_rules.h"
#include "crash/posix/crash_posix.h"
#include "crash/posix/proc_maps.h"

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

std::atomic<bool> g_installed{false};
std::atomic<pid_t> g_reporter{0};
std::atomic<bool> g_reportDone{false};

// The actions in place before ours, by signal number.
struct sigaction g_previous[NSIG];

constexpr size_t kReportStackSize = 1024 * 1024;
void* g_reportStack = nullptr;
ucontext_t g_handlerContext;
ucontext_t g_reportContext;
void (*g_reportStep)(void*) = nullptr;
void* g_reportStepArg = nullptr;

void runReportStep() { g_reportStep(g_reportStepArg); }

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

void restorePrevious(int signo) { sigaction(signo, &g_previous[signo], nullptr); }

void restorePreviousActions() {
  for (int s : kCrashSignals) restorePrevious(s);
}

void unblock(int signo) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// --- guarded steps: a fault inside one ends the step, not the report ---

std::atomic<pid_t> g_guardOwner{0};
sigjmp_buf g_guardJump;

// --- the watchdog: a kernel timer that signals the reporting thread ---

std::atomic<pid_t> g_watchdogThread{0};
int g_watchdogTimer = -1;
volatile sig_atomic_t g_failedSignal = SIGSEGV;

[[noreturn]] void endBySignal(int signo) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigaction(signo, &sa, nullptr);
  unblock(signo);
  syscall(SYS_tgkill, getpid(), crash::currentThreadId(), signo);
  _exit(128 + signo);
}

// --- the other threads' registers and stacks, for the minidump ---

crash::ThreadSnapshot g_threads[crash::kMaxThreads];
std::atomic<size_t> g_threadCount{0};
std::atomic<bool> g_releaseThreads{false};

void snapshotSelf(const ucontext_t* uc, crash::ThreadSnapshot* slot) {
  std::memcpy(slot->gregs, uc->uc_mcontext.gregs, sizeof slot->gregs);
  slot->hasFloatingPoint = uc->uc_mcontext.fpregs != nullptr;
  if (slot->hasFloatingPoint) std::memcpy(slot->floatingPoint, uc->uc_mcontext.fpregs, sizeof slot->floatingPoint);
}

// Another thread, asked for its context: it leaves it in its slot and stays put until the dump is written,
// so that its stack still holds what the registers point at.
void giveSnapshot(const ucontext_t* uc) {
  const pid_t me = crash::currentThreadId();
  const size_t count = g_threadCount.load(std::memory_order_acquire);
  for (size_t i = 0; i < count; ++i) {
    if (g_threads[i].tid != static_cast<uint32_t>(me) || g_threads[i].ready.load()) continue;
    snapshotSelf(uc, &g_threads[i]);
    g_threads[i].ready.store(true, std::memory_order_release);
    for (int wait = 0; wait < 10000 && !g_releaseThreads.load(std::memory_order_acquire); ++wait) {
      struct timespec ts = {0, 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
    return;
  }
}

void reportSignalHandler(int, siginfo_t*, void* context) {
  if (crash::currentThreadId() == g_watchdogThread.load()) endBySignal(g_failedSignal);
  giveSnapshot(static_cast<const ucontext_t*>(context));
}

// Installed on first use in a report; put back after it unless a thread never answered (its signal may still
// arrive, and must meet this handler rather than the default action, which ends the process).
bool g_reportSignalInstalled = false;
bool g_unansweredThreads = false;

void installReportSignal() {
  if (g_reportSignalInstalled) return;
  g_reportSignalInstalled = true;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = reportSignalHandler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(crash::reportSignal(), &sa, &g_previous[crash::reportSignal()]);
  unblock(crash::reportSignal());
}

// What getdents64 returns for each entry.
struct DirectoryEntry {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// The thread ids of this process (but the caller's), read from /proc/self/task without allocating.
size_t listOtherThreads(uint32_t* out, size_t capacity) {
  const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  const uint32_t me = static_cast<uint32_t>(crash::currentThreadId());
  size_t n = 0;
  alignas(8) char buf[4096];
  long got;
  while (n < capacity && (got = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0) {
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const DirectoryEntry*>(buf + at);
      uint32_t tid = 0;
      const char* p = entry->name;
      for (; *p >= '0' && *p <= '9'; ++p) tid = tid * 10 + static_cast<uint32_t>(*p - '0');
      if (p != entry->name && *p == '\0' && tid != me && n < capacity) out[n++] = tid;
      at += entry->reclen;
    }
  }
  close(fd);
  return n;
}

// Which [low, high) just below the stack holding sp is its guard area, from the process's mappings: the
// stack is the first writable mapping that ends above sp.
void guardAreaFromMappings(uint64_t sp, uint64_t* low, uint64_t* high) {
  *low = *high = 0;
  crash::forEachMapping([&](const crash::Mapping& m) {
    if (m.end <= sp || !m.readable || !m.writable) return true;
    *high = m.start;
    *low = m.start > crash::kGuardReach ? m.start - crash::kGuardReach : 0;
    return false;
  });
}

// Makes the caller the one thread that reports; false when another one already is.
bool claimReport(pid_t me) {
  pid_t expected = 0;
  return g_reporter.compare_exchange_strong(expected, me);
}

// Waits, boundedly, for the report of another thread to end.
void waitForReport() {
  for (int i = 0; i < 600 && !g_reportDone.load(); ++i) {
    struct timespec ts = {0, 100 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

void crashHandler(int signo, siginfo_t* info, void* context) {
  const pid_t me = crash::currentThreadId();
  if (g_guardOwner.load() == me) siglongjmp(g_guardJump, 1);
  if (!claimReport(me)) {
    // Another thread is reporting; the process ends when it is done. Wait for that, then leave the failure
    // to the host's action.
    waitForReport();
    restorePreviousActions();
    if (info->si_code <= 0) raise(signo);
    return;
  }
  const auto* uc = static_cast<const ucontext_t*>(context);
  const greg_t* g = uc->uc_mcontext.gregs;
  const uint64_t fault = reinterpret_cast<uint64_t>(info->si_addr);
  const uint64_t sp = static_cast<uint64_t>(g[REG_RSP]);
  const bool write = (static_cast<uint64_t>(g[REG_ERR]) & 2) != 0;
  uint64_t guardLow = t_stack.guardLow, guardHigh = t_stack.guardHigh;
  if (signo == SIGSEGV && !guardHigh) guardAreaFromMappings(sp, &guardLow, &guardHigh);
  const bool overflow = signo == SIGSEGV && crash::looksLikeStackOverflow(fault, guardLow, guardHigh);
  crash::ExceptionRecord record = crash::exceptionFromSignal(signo, info->si_code, fault,
                                                             static_cast<uint64_t>(g[REG_RIP]), write, overflow);
  crash::ExceptionPointers pointers{&record, uc};
  UnhandledException::Info(&pointers);

  // The host's action takes the failure from here: returning re-runs the faulting instruction; a signal that
  // was sent rather than raised by a fault is sent again (it stays pending until this handler returns).
  restorePreviousActions();
  g_reportDone = true;
  if (info->si_code <= 0) raise(signo);
}

// An abort's trace is a report of its own (it shares the watchdog): an abort while another thread reports
// waits for that report instead of ending the process under it.
void abortHandler(int signo) {
  const pid_t me = crash::currentThreadId();
  if (claimReport(me) || g_reporter.load() == me)  // the report itself may abort
    UnhandledException::DbgAbortSignalHandler(signo);
  else
    waitForReport();
  // An abort() would raise it again itself; a SIGABRT sent by another process must end the process as well.
  restorePrevious(SIGABRT);
  g_reportDone = true;
  raise(SIGABRT);
}

void rememberStackBounds() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  size_t size = 0, guard = 0;
  pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_getguardsize(&attr, &guard);
  pthread_attr_destroy(&attr);
  const uint64_t low = reinterpret_cast<uint64_t>(addr);
  const uint64_t beyond = (guard > 4096 ? guard : 4096) + crash::kGuardReach;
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
  for (int s : kCrashSignals) sigaction(s, &sa, &g_previous[s]);

  struct sigaction ab;
  std::memset(&ab, 0, sizeof ab);
  ab.sa_handler = abortHandler;
  ab.sa_flags = SA_ONSTACK;
  sigemptyset(&ab.sa_mask);
  sigaction(SIGABRT, &ab, &g_previous[SIGABRT]);
}

void onReportStack(void (*step)(void*), void* arg) {
  if (!g_reportStack || getcontext(&g_reportContext) != 0) {
    step(arg);
    return;
  }
  g_reportStep = step;
  g_reportStepArg = arg;
  g_reportContext.uc_stack.ss_sp = static_cast<char*>(g_reportStack) + 4096;
  g_reportContext.uc_stack.ss_size = kReportStackSize;
  g_reportContext.uc_link = &g_handlerContext;
  makecontext(&g_reportContext, runReportStep, 0);
  if (swapcontext(&g_handlerContext, &g_reportContext) != 0) step(arg);
}

bool runGuarded(void (*step)(void*), void* arg) {
  if (sigsetjmp(g_guardJump, 1) != 0) {
    g_guardOwner = 0;
    return false;
  }
  g_guardOwner = currentThreadId();
  unblock(SIGSEGV);
  unblock(SIGBUS);
  step(arg);
  g_guardOwner = 0;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGSEGV);
  sigaddset(&set, SIGBUS);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return true;
}

void armWatchdog(int signo, unsigned seconds) {
  g_failedSignal = signo;
  if (g_watchdogTimer < 0) {
    installReportSignal();
    struct sigevent ev;
    std::memset(&ev, 0, sizeof ev);
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = reportSignal();
    ev._sigev_un._tid = currentThreadId();
    int id = -1;
    if (syscall(SYS_timer_create, CLOCK_MONOTONIC, &ev, &id) != 0) return;
    g_watchdogTimer = id;
    g_watchdogThread = currentThreadId();
  }
  struct itimerspec its;
  std::memset(&its, 0, sizeof its);
  its.it_value.tv_sec = seconds;
  syscall(SYS_timer_settime, g_watchdogTimer, 0, &its, nullptr);
}

void endWatchdog() {
  if (g_watchdogTimer < 0) return;
  syscall(SYS_timer_delete, g_watchdogTimer);
  g_watchdogTimer = -1;
  g_watchdogThread = 0;
  if (!g_unansweredThreads && g_reportSignalInstalled) {
    restorePrevious(reportSignal());
    g_reportSignalInstalled = false;
  }
}

size_t stopOtherThreads(const ucontext_t* crashed, ThreadSnapshot** threads) {
  static uint32_t tids[kMaxThreads];
  g_threads[0].tid = static_cast<uint32_t>(currentThreadId());
  snapshotSelf(crashed, &g_threads[0]);
  g_threads[0].ready = true;
  const size_t others = listOtherThreads(tids, kMaxThreads - 1);
  for (size_t i = 0; i < others; ++i) {
    g_threads[i + 1].tid = tids[i];
    g_threads[i + 1].ready = false;
  }
  g_releaseThreads = false;
  g_threadCount.store(others + 1, std::memory_order_release);
  if (others) installReportSignal();
  const pid_t pid = getpid();
  for (size_t i = 0; i < others; ++i) syscall(SYS_tgkill, pid, tids[i], reportSignal());
  // A thread that blocks the signal never answers: it is left out after a second.
  bool all = true;
  for (int wait = 0; wait < 1000; ++wait) {
    all = true;
    for (size_t i = 1; i <= others; ++i) all = all && g_threads[i].ready.load(std::memory_order_acquire);
    if (all) break;
    struct timespec ts = {0, 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  if (!all) g_unansweredThreads = true;
  *threads = g_threads;
  return others + 1;
}

void releaseOtherThreads() {
  g_releaseThreads.store(true, std::memory_order_release);
  g_threadCount.store(0, std::memory_order_release);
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
