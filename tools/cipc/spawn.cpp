#include "spawn.h"

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <fcntl.h>
#  include <signal.h>
#  include <spawn.h>
#  include <sys/wait.h>
#  include <unistd.h>

#  include <climits>
extern char** environ;
#endif

ChildProgram::~ChildProgram() { stop(); }

#if defined(_WIN32)
bool ChildProgram::start_self(const std::vector<std::string>& args) {
  char self[MAX_PATH];
  if (!GetModuleFileNameA(nullptr, self, sizeof self)) return false;
  // The arguments are this program's own fixed words and a port name without spaces or quotes.
  std::string command = std::string("\"") + self + "\"";
  for (const std::string& a : args) command += " \"" + a + "\"";
  // The child's own output would mix with this program's.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE null_output = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   OPEN_EXISTING, 0, nullptr);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = null_output;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessA(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  if (null_output != INVALID_HANDLE_VALUE) CloseHandle(null_output);
  if (!started) return false;
  CloseHandle(pi.hThread);
  handle_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
  return true;
}

void ChildProgram::stop() {
  if (!handle_) return;
  HANDLE process = reinterpret_cast<HANDLE>(handle_);
  TerminateProcess(process, 0);
  WaitForSingleObject(process, 5000);
  CloseHandle(process);
  handle_ = 0;
}
#else
bool ChildProgram::start_self(const std::vector<std::string>& args) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  self[n] = '\0';
  std::vector<char*> argv{self};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The child's own output would mix with this program's.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  handle_ = pid;
  return true;
}

void ChildProgram::stop() {
  if (!handle_) return;
  // SIGTERM: the server's poll loop ends and tears its endpoint down.
  kill(pid_t(handle_), SIGTERM);
  int status = 0;
  waitpid(pid_t(handle_), &status, 0);
  handle_ = 0;
}
#endif
