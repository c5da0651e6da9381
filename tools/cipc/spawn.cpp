#include "spawn.h"

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <fcntl.h>
#  include <signal.h>
#  include <sys/prctl.h>
#  include <sys/wait.h>
#  include <unistd.h>

#  include <climits>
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
  // The child ends with this process however it ends: the job's last handle closes then, killing its members.
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job && !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    job = nullptr;
  }
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessA(self, command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                                      nullptr, &si, &pi);
  if (null_output != INVALID_HANDLE_VALUE) CloseHandle(null_output);
  if (!started) {
    if (job) CloseHandle(job);
    return false;
  }
  // Where this process's own job forbids a nested one, the child runs without.
  if (job && !AssignProcessToJobObject(job, pi.hProcess)) {
    CloseHandle(job);
    job = nullptr;
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  handle_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
  job_ = reinterpret_cast<std::intptr_t>(job);
  return true;
}

void ChildProgram::stop() {
  if (!handle_) return;
  HANDLE process = reinterpret_cast<HANDLE>(handle_);
  TerminateProcess(process, 0);
  WaitForSingleObject(process, 5000);
  CloseHandle(process);
  if (job_) CloseHandle(reinterpret_cast<HANDLE>(job_));
  handle_ = job_ = 0;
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
  const int null_output = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_output == -1) return false;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The child gets SIGTERM, which ends its poll loop cleanly, when
    // this process ends however it ends (a kill, a crash); a parent gone before the request took effect is
    // seen by its pid.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
    if (dup2(null_output, 1) == -1) _exit(127);
    execv(self, argv.data());
    _exit(127);
  }
  close(null_output);
  if (pid == -1) return false;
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
