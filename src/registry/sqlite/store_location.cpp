// Choosing the folder of each root's database, following the platform's conventions.
#include "registry/sqlite/store_location.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>

namespace cipc::registry {

namespace {

// Lookup is split from choice: current_store_environment gathers the variables, the home folder
// and the machine folder's access into a StoreEnvironment, and store_folder picks a path from that
// struct alone. root_file_name gives the name of the file within that folder, while make_folders
// and make_private_file create things on disk. An empty string stands for "none" from end to end,
// and make_folders refuses it.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool is_per_user(HKEY root) { return root == HKEY_CURRENT_USER; }

std::string per_user_folder(const StoreEnvironment& env) {
  // XDG: a relative XDG_DATA_HOME is invalid and ignored.
  if (!env.xdg_data_home.empty() && env.xdg_data_home[0] == '/') return env.xdg_data_home + "/cipc/registry";
  // Without this test an empty home would yield "/.local/share/cipc/registry", a folder at the top
  // of the file system.
  if (env.home.empty()) return "";
  return env.home + "/.local/share/cipc/registry";
}

}  // namespace

std::string root_file_name(HKEY root) {
  // Only the low 32 bits are compared, so a handle sign-extended to 64 bits (0xFFFFFFFF80000001)
  // still matches 0x80000001.
  switch (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(root))) {
    case 0x80000000u: return "HKEY_CLASSES_ROOT.db";
    case 0x80000001u: return "HKEY_CURRENT_USER.db";
    case 0x80000002u: return "HKEY_LOCAL_MACHINE.db";
    case 0x80000003u: return "HKEY_USERS.db";
    case 0x80000005u: return "HKEY_CURRENT_CONFIG.db";
    default: return "";
  }
}

std::string store_folder(HKEY root, const StoreEnvironment& env) {
  if (!env.registry_dir.empty()) return env.registry_dir;
  if (!is_per_user(root) && env.machine_dir_writable) return kMachineRegistryDir;
  return per_user_folder(env);
}

bool make_folders(const std::string& folder, bool private_dir) {
  if (folder.empty()) return false;
  // Searching from index 1 skips a leading slash: "/a/b" gives the parts "/a" and then, with slash
  // at npos, the whole path.
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    std::string part = folder.substr(0, slash);
    bool last = slash == std::string::npos;
    if (mkdir(part.c_str(), last && private_dir ? 0700 : 0755) != 0 && errno != EEXIST) return false;
    if (last) break;
  }
  // EEXIST is also reported for a plain file, so only this check proves that a folder is there.
  struct stat st{};
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void make_private_file(const std::string& file) {
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

StoreEnvironment current_store_environment(HKEY root) {
  StoreEnvironment env;
  env.registry_dir = env_text("CIPC_REGISTRY_DIR");
  env.xdg_data_home = env_text("XDG_DATA_HOME");
  env.home = env_text("HOME");
  if (env.home.empty()) {
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && pw.pw_dir) env.home = pw.pw_dir;
  }
  // With registry_dir set, store_folder never looks at the flag, so the machine folder is neither
  // probed nor created.
  if (env.registry_dir.empty() && !is_per_user(root)) {
    env.machine_dir_writable = (access(kMachineRegistryDir, W_OK | X_OK) == 0) ||
                               (make_folders(kMachineRegistryDir, false) && access(kMachineRegistryDir, W_OK | X_OK) == 0);
  }
  return env;
}

}  // namespace cipc::registry
