// Runs the crash child in a folder of its own (or a given one) and reads what it left behind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace crash_test {

class CrashRun {
 public:
  // Runs "crash_child <mode> <folder>" with ZT_STD_LOGFILES=<folder>/logs; folder empty: a new TempDir.
  explicit CrashRun(const std::string& mode, const std::string& folder = "");

  bool finished = false;
  int exitCode = -1;

  std::string folder() const { return folder_; }
  std::string log() const;    // the exceptions log ("" when missing)
  std::string trace() const;  // every trace line the child wrote
  std::string dump() const;   // the minidump
  std::string dumpFile() const;
  std::string logPath() const;   // as the child's "installed" mode reported it
  std::string dumpPath() const;
  // From expect.txt: the failing function and its distance from the module window start.
  std::string expectedFunction() const;
  uint64_t expectedOffset() const;

 private:
  std::unique_ptr<cipc_test::TempDir> own_;
  std::string folder_;
};

// What a minidump says of a thread: from its thread list entry, and from the register context it points to
// (hasContext false when the entry has none).
struct DumpThread {
  uint32_t tid = 0;
  uint64_t stackStart = 0;
  uint32_t stackBytes = 0;
  bool hasContext = false;
  uint64_t rip = 0, rsp = 0;
};
std::vector<DumpThread> dumpThreads(const std::string& dump);
// The thread and the instruction pointer of the dump's exception stream (tid 0 when it has none).
DumpThread dumpExceptionThread(const std::string& dump);

// What a minidump's system information says of the system: version numbers, processor level (family) and the
// service-pack text (as ASCII).
struct DumpSystemInfo {
  bool present = false;
  uint32_t major = 0, minor = 0, build = 0;
  uint16_t processorLevel = 0;
  std::string text;
};
DumpSystemInfo dumpSystemInfo(const std::string& dump);

std::string readFile(const std::string& path);
// The exceptions log that a crash child run in folder writes.
std::string exceptionsLogIn(const std::string& folder);
size_t count(const std::string& text, const std::string& what);
std::string escape(const std::string& text);  // for std::regex
// The line of crash_child.cpp marked "CRASH-LINE <mode>"; 0 when not found.
int markedLine(const std::string& mode);

}  // namespace crash_test
