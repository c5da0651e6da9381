// Platform-free rules of the crash report (see crash_rules.h).
#include "crash/crash_rules.h"

#include <cstring>

namespace crash {

// Compares the distance from the window start instead of forming an end address, so a large
// imageSize cannot overflow the sum. Loaded at 0x400000 with size 0x3000, address 0x403FFF gives
// offset 0x2FFF and 0x404000 is refused; offset may be null and stays untouched on false.
bool inModuleWindow(uint64_t loadAddress, uint64_t imageSize, uint64_t address, uint64_t* offset) {
  const uint64_t start = loadAddress + 0x1000;
  if (address < start || address - start >= imageSize) return false;
  if (offset) *offset = address - start;
  return true;
}

std::string applicationName(const std::string& moduleFileName) {
  const size_t sep = moduleFileName.find_last_of(":/\\");
  std::string name = sep == std::string::npos ? moduleFileName : moduleFileName.substr(sep + 1);
  // Only the last dot counts: "app.v2.exe" becomes "app.v2", while ".exe" becomes empty and takes
  // the fallback name.
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return name.empty() ? std::string("UnknownApplication") : name;
}

const char* pathTail(const char* path) {
  const char* tail = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') tail = p + 1;
  return tail;
}

// Fills a local copy first, so *out keeps its old content on failure. A log path of 255 characters
// passes, 256 is refused.
bool reportPaths(const std::string& folder, const std::string& application, char separator, ReportPaths* out) {
  if (folder.empty()) return false;
  ReportPaths p;
  p.directory = folder + separator + "_Exceptions";
  p.log = p.directory + separator + application + "_exceptions.log";
  p.dump = p.directory + separator + application + "_minidump.dmp";
  // ".old" is appended to the log when it rotates: that name must fit too.
  if (p.log.size() + 4 >= kPathSize || p.dump.size() >= kPathSize) return false;
  *out = p;
  return true;
}

std::string symbolSearchPath(const std::string& currentDirectory, const std::string& moduleFileName,
                             const char* ntSymbolPath, const char* ntAlternateSymbolPath, const char* systemRoot) {
  std::string path;
  auto add = [&path](const std::string& part) {
    if (!part.empty()) path += part + ";";
  };
  add(currentDirectory);
  const size_t sep = moduleFileName.find_last_of("\\/:");
  // A separator ':' is kept, so "C:app.exe" adds "C:"; a slash is dropped.
  if (sep != std::string::npos && sep > 0)
    add(moduleFileName.substr(0, moduleFileName[sep] == ':' ? sep + 1 : sep));
  for (const char* value : {ntSymbolPath, ntAlternateSymbolPath, systemRoot})
    if (value) add(value);
  if (!path.empty()) path.pop_back();
  if (path.size() > 8095) path.resize(8095);
  return path;
}

std::string functionNameOnly(const std::string& demangled) {
  const size_t close = demangled.rfind(')');
  if (close == std::string::npos) return demangled;
  int depth = 0;
  // Walks back from the last ')' to its matching '(', so nested parentheses stay inside the list:
  // "run(void (*)(int)) const" gives "run". Unbalanced text, or a match at position 0, returns the
  // whole name.
  for (size_t i = close + 1; i-- > 0;) {
    if (demangled[i] == ')') ++depth;
    if (demangled[i] == '(' && --depth == 0) return i == 0 ? demangled : demangled.substr(0, i);
  }
  return demangled;
}

}  // namespace crash
