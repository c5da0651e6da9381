// Starting this program again as a child process (bench --local starts its own server this way). The child
// does not outlive this process, however this process ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ChildProgram {
 public:
  ChildProgram() = default;
  ~ChildProgram();  // stops a child that still runs
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  // Runs this executable with args; false when it cannot be started.
  bool start_self(const std::vector<std::string>& args);
  // Ends the child and reaps it.
  void stop();

 private:
  std::intptr_t handle_ = 0;  // pid on Linux, process HANDLE on Windows
  std::intptr_t job_ = 0;     // Windows: the job that ends the child with this process
};
