/*
 * Starts helper programs with posix_spawn and follows each by its pid until it is reaped. A start
 * records the pid, then either a polling wait or a forced kill collects the child and marks it
 * finished. That mark guards later waits, kills and interrupts, because a reaped pid may be reused
 * by an unrelated process. The exit code is stored, so waiting again returns the same result.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>

extern char** environ;

namespace cipc_test {

std::string self_dir() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

std::string helper_path(const std::string& name) { return self_dir() + name; }

// True when extra_env sets the variable of entry ("NAME=value"): the child must see the new value only.
static bool overridden(const char* entry, const std::vector<std::string>& extra_env) {
  // The name must match in full: with PATH as the entry's name, "PATHX=1" fails the test for '='
  // at position 4. The size test keeps that index inside the string.
  const char* eq = std::strchr(entry, '=');
  size_t len = eq ? static_cast<size_t>(eq - entry) : std::strlen(entry);
  for (const auto& e : extra_env)
    if (e.size() > len && e.compare(0, len, entry, len) == 0 && e[len] == '=') return true;
  return false;
}

ChildProcess::~ChildProcess() { kill(); }

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& extra_env, const std::string& stdout_path,
                         const std::string& stderr_path) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e)
    if (!overridden(*e, extra_env)) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
  // Pointers are taken only once env_store is complete; growing it could move the strings and
  // leave earlier pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  // The opens are carried out in the child, so this process keeps its own descriptors 1 and 2.
  posix_spawn_file_actions_init(&actions);
  const int flags = O_WRONLY | O_CREAT | O_TRUNC;
  if (!stdout_path.empty()) posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), flags, 0644);
  if (!stderr_path.empty()) posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), flags, 0644);
  pid_t pid = 0;
  // Returns an error number instead of setting errno, and does not search PATH, so program must be
  // a usable path.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  handle_ = pid;
  started_ = true;
  finished_ = false;
  return true;
}

bool ChildProcess::wait(int timeout_ms, int* exit_code) {
  if (!started_) return false;
  if (!finished_) {
    // The child is polled before the time is checked, so a timeout of 0 still polls once. Only the
    // 5 ms sleeps are counted, so the real wait can run somewhat longer.
    for (int waited = 0;; waited += 5) {
      int status = 0;
      pid_t r = waitpid(static_cast<pid_t>(handle_), &status, WNOHANG);
      if (r == static_cast<pid_t>(handle_)) {
        finished_ = true;
        // A child ended by SIGKILL, signal 9, reports 137.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (r < 0 || waited >= timeout_ms) return false;
      struct timespec ts = {0, 5 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }
  if (exit_code) *exit_code = exit_code_;
  return true;
}

void ChildProcess::kill() {
  if (!started_ || finished_) return;
  ::kill(static_cast<pid_t>(handle_), SIGKILL);
  int status = 0;
  // Reaps the child so that no zombie stays behind; SIGKILL cannot be caught, so this blocking
  // wait has an end to wait for.
  waitpid(static_cast<pid_t>(handle_), &status, 0);
  finished_ = true;
  exit_code_ = -1;
}

// Only sends the signal; the child still has to be collected by wait or kill.
bool ChildProcess::interrupt() {
  return started_ && !finished_ && ::kill(static_cast<pid_t>(handle_), SIGINT) == 0;
}

// Gives -1 for a failed start as well as for a time-out. Codes from wait are never negative here,
// so -1 cannot be the child's own.
int run_child(const std::string& program, const std::vector<std::string>& args, int timeout_ms,
              const std::vector<std::string>& extra_env) {
  ChildProcess child;
  if (!child.start(program, args, extra_env)) return -1;
  int code = -1;
  if (!child.wait(timeout_ms, &code)) {
    child.kill();
    return -1;
  }
  return code;
}

}  // namespace cipc_test
