// Helper processes for multi-process tests. The program is looked up beside the running test
// executable, so tests/peer programs are found the same way on Linux and under Wine.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace cipc_test {

// Folder of the running executable, with a trailing separator.
std::string self_dir();

// Path of a helper program built into the same folder ("peer_writer" -> ".../peer_writer[.exe]").
std::string helper_path(const std::string& name);

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // kills a child that is still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts program with args; extra_env entries are "NAME=value" added to this process's environment.
  // Standard output and error go to the files stdout_path and stderr_path when given.
  bool start(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& extra_env = {}, const std::string& stdout_path = "",
             const std::string& stderr_path = "");
  // Waits up to timeout_ms; returns true when the child ended and stores its exit code.
  // A child killed by a signal on Linux reports 128 + signal number.
  bool wait(int timeout_ms, int* exit_code);
  void kill();
  // Asks the child to end as Ctrl-C does (SIGINT); false where the platform has no such request for a child
  // without a console (Windows).
  bool interrupt();
  bool running() const { return started_ && !finished_; }
  std::intptr_t id() const { return handle_; }  // the pid on Linux

 private:
  bool started_ = false;
  bool finished_ = false;
  int exit_code_ = -1;
  std::intptr_t handle_ = 0;  // pid on Linux, process HANDLE on Windows
};

// Starts, waits (killing it after timeout_ms) and returns the exit code, or -1 on a time-out.
int run_child(const std::string& program, const std::vector<std::string>& args, int timeout_ms = 30000,
              const std::vector<std::string>& extra_env = {});

}  // namespace cipc_test
