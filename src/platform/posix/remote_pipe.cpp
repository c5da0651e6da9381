// Remote nodes: a pipe on another machine is reached through a remote shell (OpenSSH unless CIPC_REMOTE_SHELL
// says otherwise) that runs `cipc bridge NAME` there. One end of a socket pair is the shell's standard input
// and output; the other is an ordinary client handle, so everything above this layer sees a local pipe. The
// bridge first answers with the result of its own local open (2, 231, 5 … as a Windows client would see them);
// a shell that ends or stays silent before that means the host could not be reached (53).
//
// A watcher thread per shell reaps it: when the shell ends, or, once the handle is closed, after a grace time in
// which the shell normally ends by itself (its input reached end of file), with SIGTERM and then SIGKILL.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/posix/pipe.h"

extern char** environ;

namespace platform::posix {
namespace {

constexpr const char* kDefaultShell = "ssh -T -o BatchMode=yes";
constexpr int kConnectTimeoutS = 5;        // ssh's own connect bound, inside the reply deadline
constexpr int kFirstReplyMs = 8000;        // within the open budget of the transport's back-off (10 s)
constexpr int kShellGraceMs = 5000;        // after the handle closed, before SIGTERM
constexpr int kTerminateGraceMs = 2000;    // after SIGTERM, before SIGKILL

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Host names reach the shell in lower case (ssh_config patterns are case-sensitive) and can never be read as an
// option of it.
bool host_for_shell(const std::string& node, std::string* host) {
  if (node.empty() || node[0] == '-') return false;
  for (char c : node) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
    *host += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return true;
}

// ssh hands the command to the remote user's shell as one line: the pipe name goes in single quotes there.
std::string quoted_for_remote_shell(const std::string& word) {
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::vector<std::string> shell_command(const std::string& host, const std::string& name, bool read_write) {
  std::string setting;
  if (!get_env("CIPC_REMOTE_SHELL", &setting) || split_words(setting).empty()) setting = kDefaultShell;
  std::vector<std::string> argv = split_words(setting);
  const std::string& program = argv[0];
  const size_t slash = program.rfind('/');
  if (program.substr(slash == std::string::npos ? 0 : slash + 1) == "ssh") {
    argv.push_back("-o");
    argv.push_back("ConnectTimeout=" + std::to_string(kConnectTimeoutS));
  }
  argv.push_back(host);
  argv.push_back("cipc");
  argv.push_back("bridge");
  if (!read_write) argv.push_back("--write-only");
  argv.push_back("--");  // a name that starts with '-' is still the name
  argv.push_back(quoted_for_remote_shell(name));
  return argv;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// Starts the shell with `stdio` as its standard input and output; the pid, or -1 with errno.
pid_t spawn_shell(const std::vector<std::string>& words, int stdio) {
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdio, 0);
  posix_spawn_file_actions_adddup2(&actions, stdio, 1);
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // a host that ignores SIGPIPE must not hand that on
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int err = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return pid;
}

// Runs on its own thread; owns the shell's end of the socket pair and the pidfd.
void watch_shell(pid_t pid, int pidfd, int shell_end) {
  pollfd fds[2] = {{pidfd, POLLIN, 0}, {shell_end, 0, 0}};
  int timeout = -1;
  int signals_sent = 0;
  for (;;) {
    const int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[0].revents & POLLIN)) break;
    if (n > 0 && (fds[1].revents & (POLLHUP | POLLERR))) {  // the handle is closed
      fds[1].fd = -1;
      timeout = kShellGraceMs;
      continue;
    }
    if (n == 0) {  // a grace time ran out
      pidfd_signal(pidfd, signals_sent == 0 ? SIGTERM : SIGKILL);
      timeout = ++signals_sent == 1 ? kTerminateGraceMs : -1;
    }
  }
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  ::close(shell_end);
  ::close(pidfd);
}

// Reads the bridge's reply within the deadline: its code, or 53 when the shell ended or stayed silent.
uint32_t bridge_reply(int fd) {
  char reply[kBridgeReplySize];
  size_t got = 0;
  const uint64_t deadline = tick_ms() + kFirstReplyMs;
  while (got < sizeof reply) {
    const uint64_t now = tick_ms();
    if (now >= deadline) return kErrorBadNetPath;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(deadline - now));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kErrorBadNetPath;
    const ssize_t r = ::recv(fd, reply + got, sizeof reply - got, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return kErrorBadNetPath;
    got += static_cast<size_t>(r);
  }
  if (memcmp(reply, kBridgeHello, sizeof kBridgeHello) != 0) return kErrorBadNetPath;
  const auto* b = reinterpret_cast<const unsigned char*>(reply + sizeof kBridgeHello);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

}  // namespace

Handle open_remote_pipe(const char* path, uint32_t access, uint32_t flags) {
  std::string node, name, host;
  split_pipe_path(path, &node, &name);
  if (name.empty()) return set_last_error(kErrorInvalidName), kInvalidHandle;
  if (!host_for_shell(node, &host)) return set_last_error(kErrorBadNetPath), kInvalidHandle;

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return fail_errno(), kInvalidHandle;
  const int mine = ends[0], shell_end = ends[1];
  const pid_t pid = spawn_shell(shell_command(host, name, (access & kGenericRead) != 0), shell_end);
  const int pidfd = pid > 0 ? pidfd_open(pid) : -1;
  if (pidfd < 0) {
    // No shell to run (or, without pidfds, none to watch): the carrier to that host is missing.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(mine);
    ::close(shell_end);
    return set_last_error(kErrorBadNetPath), kInvalidHandle;
  }
  // Signals this thread sends; the watcher may reap meanwhile. Close-on-exec like every descriptor here: a
  // process another thread starts must not hold it.
  const int own_pidfd = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
  try {
    std::thread(watch_shell, pid, pidfd, shell_end).detach();
  } catch (const std::system_error&) {
    ::close(mine);
    pidfd_signal(pidfd, SIGKILL);
    watch_shell(pid, pidfd, shell_end);
    if (own_pidfd >= 0) ::close(own_pidfd);
    return set_last_error(kErrorNotEnoughMemory), kInvalidHandle;
  }

  const uint32_t err = bridge_reply(mine);
  if (err != 0) {
    if (own_pidfd >= 0) pidfd_signal(own_pidfd, SIGTERM);
    if (own_pidfd >= 0) ::close(own_pidfd);
    ::close(mine);
    return set_last_error(err), kInvalidHandle;
  }
  if (own_pidfd >= 0) ::close(own_pidfd);
  const Handle h = insert_client(mine, access, flags);
  if (const std::shared_ptr<PipeObject> pipe = find_pipe(h)) pipe->remote = true;
  return h;
}

bool wait_remote_pipe(const char*, uint32_t) {
  // Only an open can ask the other host; the bridge there waits for a busy instance before it answers.
  return true;
}

}  // namespace platform::posix
