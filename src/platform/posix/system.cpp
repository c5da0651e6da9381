// Identity, clocks, environment and sleeping on posix, in the shape of their Windows counterparts.
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>

#include "platform/posix/objects.h"

namespace platform {
namespace {

// 134774 days lie between 1601-01-01 and 1970-01-01, times 86400 s, times 1000.
constexpr uint64_t kMsFrom1601To1970 = 11644473600000ull;
constexpr size_t kMaxComputerName = 15;  // a NetBIOS name, as GetComputerName gives it

}  // namespace

// nanosleep writes the unslept rest back into t, so a signal resumes the sleep instead of
// restarting it; 1500 ms starts as 1 s and 500000000 ns.
void sleep_ms(uint32_t ms) {
  timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void switch_to_thread() { sched_yield(); }

void at_fork(void (*prepare)(), void (*parent)(), void (*child)()) { pthread_atfork(prepare, parent, child); }

// Cancellation state belongs to the calling thread, so the guard must end on the thread that made
// it; restoring previous_ rather than enabling lets guards nest.
NoCancellation::NoCancellation() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }

NoCancellation::~NoCancellation() { pthread_setcancelstate(previous_, nullptr); }

std::string computer_name() {
  // Zero-filled and one byte held back, because gethostname may leave a truncated name
  // unterminated.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return std::string();
  std::string name;
  // Stops at the first dot or after 15 characters: "build-server-node.lan" gives
  // "BUILD-SERVER-NO".
  for (const char* p = host; *p && *p != '.' && name.size() < kMaxComputerName; ++p)
    name += (*p >= 'a' && *p <= 'z') ? static_cast<char>(*p - 'a' + 'A') : *p;
  return name;
}

bool pipe_servers_supported(uint32_t* version) {
  // The emulation needs only AF_UNIX sockets; report the kernel's major.minor in GetVersion's layout.
  utsname u{};
  unsigned major = 0, minor = 0;
  if (uname(&u) == 0) sscanf(u.release, "%u.%u", &major, &minor);
  // Major goes in the low byte, minor in the next: 5.15 gives 0x0F05. A release that does not
  // parse leaves zeros.
  if (version) *version = ((minor & 0xFF) << 8) | (major & 0xFF);
  return true;
}

uint32_t current_process_id() { return static_cast<uint32_t>(getpid()); }

namespace {
thread_local uint32_t cached_thread_id = 0;  // 0: not asked yet, or the thread is a forked child's
}  // namespace

// The static registers the fork handler once per process; it runs on the forking thread, so
// clearing that thread's own copy is enough.
uint32_t current_thread_id() {
  // The thread that forks is the child's only thread, under the child's own id.
  static const int forget_in_child = pthread_atfork(nullptr, nullptr, [] { cached_thread_id = 0; });
  (void)forget_in_child;
  if (cached_thread_id == 0) cached_thread_id = static_cast<uint32_t>(syscall(SYS_gettid));
  return cached_thread_id;
}

uint64_t local_time_ms_since_1601() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  // tm_gmtoff is seconds east of UTC, 7200 for UTC+2. The result therefore jumps with daylight
  // saving and clock changes; intervals belong to tick_ms.
  const int64_t local_seconds = static_cast<int64_t>(now.tv_sec) + local.tm_gmtoff;
  return kMsFrom1601To1970 + static_cast<uint64_t>(local_seconds) * 1000 +
         static_cast<uint64_t>(now.tv_nsec / 1000000);
}

int64_t time_seconds() { return static_cast<int64_t>(time(nullptr)); }

// The names are spelled out here so that the locale cannot change them. The result has 24
// characters and no newline, with the day zero-padded: "Thu Jan 01 00:00:00 1970". Negative times
// and years past 9999 give an empty string.
std::string ctime_text(int64_t seconds_since_1970) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (seconds_since_1970 < 0) return std::string();
  const time_t t = static_cast<time_t>(seconds_since_1970);
  tm local{};
  if (!localtime_r(&t, &local) || local.tm_year + 1900 > 9999) return std::string();
  char text[32];
  snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %04d", kDays[local.tm_wday], kMonths[local.tm_mon],
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, local.tm_year + 1900);
  return text;
}

// The monotonic clock does not move when the wall clock is set, so deadlines built on it hold.
uint64_t tick_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec / 1000000);
}

std::string command_line() {
  // The kernel ends each argument with a NUL. Trailing ones are stripped first so they don't
  // become spaces; an argument that itself contains spaces can't be told apart afterwards.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  for (char& c : raw)
    if (c == '\0') c = ' ';
  return raw;
}

// A variable set to nothing still counts as found. On failure *value keeps its old content, and a
// null value just tests for presence.
bool get_env(const char* name, std::string* value) {
  const char* v = name ? getenv(name) : nullptr;
  if (!v) return posix::fail(203);  // ERROR_ENVVAR_NOT_FOUND
  if (value) *value = v;
  return true;
}

bool set_env(const char* name, const char* value) {
  if (!name || !*name) return posix::fail(kErrorInvalidParameter);
  // A null value removes the variable, while an empty string keeps it, set to nothing.
  const int r = value ? setenv(name, value, 1) : unsetenv(name);
  return r == 0 || posix::fail_errno();
}

}  // namespace platform
