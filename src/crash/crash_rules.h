// The platform-free rules of the crash report: exception names, the module window, the application name, the
// report file names, the symbol search path and the log's rotation name. Pure functions, tested from tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace crash {

constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kIllegalInstruction = 0xC000001D;
constexpr uint32_t kIntDivideByZero = 0xC0000094;
constexpr uint32_t kStackOverflow = 0xC00000FD;

// The report paths live in fixed buffers of this size (terminator included); longer paths are refused.
constexpr size_t kPathSize = 260;
// An exceptions log of this size or more is moved to "<log>.old" before the next entry.
constexpr uint64_t kLogRotateSize = 0x100000;
// The stack area a stack overflow is reported on.
constexpr size_t kEmergencyStackSize = 131072;
// A walk ends after this many frames.
constexpr int kMaxFrames = 32;

// A module's window begins 0x1000 above its load address and is imageSize long. When address lies in it,
// *offset is the distance from the window start.
bool inModuleWindow(uint64_t loadAddress, uint64_t imageSize, uint64_t address, uint64_t* offset);

// The executable's file name without folders and extension; "UnknownApplication" when that is empty.
// ':', '/' and '\' separate folders; a '.' after the last of them starts the extension.
std::string applicationName(const std::string& moduleFileName);

// The text after the last '/' or '\' (the whole text if there is none).
const char* pathTail(const char* path);

struct ReportPaths {
  std::string directory;  // folder + "/_Exceptions" (the platform's separator)
  std::string log;        // directory + separator + application + "_exceptions.log"
  std::string dump;       // directory + separator + application + "_minidump.dmp"
};

// The report files for a log folder; false when the folder is empty or a path would not fit kPathSize.
bool reportPaths(const std::string& folder, const std::string& application, char separator, ReportPaths* out);

// The symbol search path: the current directory, the executable's folder (its name up to the last '\', '/' or
// ':', a final ':' kept; left out when there is none or only at the first position) and the three variables'
// values (null when unset), joined by ';', cut to 8095 characters.
std::string symbolSearchPath(const std::string& currentDirectory, const std::string& moduleFileName,
                             const char* ntSymbolPath, const char* ntAlternateSymbolPath, const char* systemRoot);

// Removes the parameter list (and what follows it, such as " const") from a demangled function name, so that
// "Worker::run(int) const" reads "Worker::run", as a name-only undecoration does.
std::string functionNameOnly(const std::string& demangled);

}  // namespace crash
