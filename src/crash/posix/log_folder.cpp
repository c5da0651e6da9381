// Where the Linux reports go, and creating that folder.
#include <sys/stat.h>

#include <cerrno>

#include "crash/posix/crash_posix.h"

namespace crash {

std::string logFolder(const char* ztStdLogfiles, const char* xdgStateHome, const char* home) {
  if (ztStdLogfiles && *ztStdLogfiles) return ztStdLogfiles;
  std::string state;
  // A relative value is ignored, and home decides instead.
  if (xdgStateHome && xdgStateHome[0] == '/')
    state = xdgStateHome;
  else if (home && *home)
    state = std::string(home) + "/.local/state";
  else
    return std::string();
  return state + "/Brenmoor/LogFiles";
}

bool createDirectories(const std::string& path) {
  if (path.empty()) return false;
  // Starting at 1 skips the empty prefix before a leading '/', and running to size() includes the
  // last component: "/a/b" creates "/a", then "/a/b".
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // mkdir also gives EEXIST for a plain file, so the final path must still prove to be a
  // directory.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace crash
