// Peer processes of the benchmarks: each benchmark program runs itself again with "--child" and a role.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include <string>
#include <vector>

extern char** environ;

namespace bench {

// Starts this program as "<self> --child args..."; -1 when it cannot be started.
inline pid_t spawn_self(const std::vector<std::string>& args) {
  // The program's own path rather than /proc/self/exe, which names the interpreter under a tool such as valgrind.
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  const std::string self = n > 0 ? std::string(path, size_t(n)) : "/proc/self/exe";
  std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>("--child")};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

inline void reap(pid_t pid) {
  int status;
  if (pid > 0) waitpid(pid, &status, 0);
}

}  // namespace bench
