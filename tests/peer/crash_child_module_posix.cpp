#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>

#include "cipc/crash.h"

#include "crash_child_module.h"

namespace {
std::atomic<bool> g_failAllocations{false};

// The host's own handlers, installed before the library's: each leaves a file behind when it runs.
char g_segvMark[1024];
char g_alarmMark[1024];
volatile sig_atomic_t g_alarmed = 0;

void mark(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) close(fd);
}

void hostAlarmHandler(int) {
  mark(g_alarmMark);
  g_alarmed = 1;
}

// Waits for the host's own alarm (the library must neither cancel it nor take its handler), then ends.
void hostSegvHandler(int) {
  mark(g_segvMark);
  for (int i = 0; i < 100 && !g_alarmed; ++i) usleep(100 * 1000);
  _exit(7);
}

// Keeps the report's signal away from the calling thread: the report then waits for it before it writes the
// dump, long enough for another thread to fail meanwhile.
void blockReportSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGRTMAX);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool logHasAnEntry() {
  char text[64] = {};
  const int fd = open(UnhandledException::logPath(), O_RDONLY);
  if (fd < 0) return false;
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  return n > 0 && std::strstr(text, "EXCEPTION") != nullptr;
}

// Main fails; a second thread calls abort() while main's report is being written.
void abortDuringReport() {
  std::thread([] {
    blockReportSignal();
    while (!logHasAnEntry()) usleep(1000);
    std::abort();
  }).detach();
  usleep(100 * 1000);
  volatile int* volatile p = nullptr;
  *p = 1;
}

// Main fails beside a thread that never answers the report: its entry takes a second between its first line
// and its walk.
void slowReport() {
  std::thread([] {
    blockReportSignal();
    for (;;) pause();
  }).detach();
  usleep(100 * 1000);
  volatile int* volatile p = nullptr;
  *p = 1;
}

void copyPath(char* to, const std::string& folder, const char* name) {
  const std::string path = folder + "/" + name;
  std::snprintf(to, 1024, "%s", path.c_str());
}
}  // namespace

// The process's malloc: glibc's, until crashInAllocator turns it into a fault. Sanitizer builds keep their
// own allocator (their free would not know glibc's blocks).
#ifndef CIPC_CRASH_CHILD_SANITIZER
extern "C" void* __libc_malloc(size_t);
extern "C" void* malloc(size_t size) {
  if (g_failAllocations.load(std::memory_order_relaxed)) {
    volatile int* volatile p = nullptr;
    *p = 1;
  }
  return __libc_malloc(size);
}
#endif

namespace crash_child {

void crashInAllocator() {
  g_failAllocations = true;
  void* volatile p = malloc(16);
  (void)p;
}

void beforeInstall(const std::string& mode, const std::string& folder) {
  if (mode != "host_handlers") return;
  copyPath(g_segvMark, folder, "host_segv.txt");
  copyPath(g_alarmMark, folder, "host_alarm.txt");
  struct sigaction sa {};
  sa.sa_handler = hostSegvHandler;
  sigaction(SIGSEGV, &sa, nullptr);
  sa.sa_handler = hostAlarmHandler;
  sigaction(SIGALRM, &sa, nullptr);
  alarm(2);
}

bool platformMode(const std::string& mode) {
  if (mode == "kill_abrt") {
    kill(getpid(), SIGABRT);  // as a supervisor ends a hung process
    sleep(3);
    return true;
  }
  if (mode == "abort_during_report") {
    abortDuringReport();
    return true;
  }
  if (mode == "slow_report") {
    slowReport();
    return true;
  }
  if (mode == "host_handlers") {
    volatile int* volatile p = nullptr;
    *p = 1;
    return true;
  }
  return false;
}

uint64_t windowOffset(const void* function) {
  Dl_info info;
  if (!dladdr(function, &info)) return 0;
  return reinterpret_cast<uint64_t>(function) - reinterpret_cast<uint64_t>(info.dli_fbase) - 0x1000;
}

}  // namespace crash_child
