// Where the Linux store keeps its databases: one file per predefined root.
//   CIPC_REGISTRY_DIR set             -> every root's file in that folder
//   HKEY_CURRENT_USER                 -> $XDG_DATA_HOME/cipc/registry, else ~/.local/share/cipc/registry
//   the machine-wide roots            -> /var/lib/cipc/registry when writable, else the per-user folder
#pragma once

#include <string>

#include "cipc/registry.h"

namespace cipc::registry {

// File name of a root's database ("HKEY_LOCAL_MACHINE.db"), or "" for a root the store does not keep.
std::string root_file_name(HKEY root);

// What the choice of folder depends on, so that it can be tested without touching the environment.
struct StoreEnvironment {
  std::string registry_dir;   // CIPC_REGISTRY_DIR
  std::string xdg_data_home;  // XDG_DATA_HOME
  std::string home;           // HOME, else the password database
  bool machine_dir_writable = false;
};

constexpr const char* kMachineRegistryDir = "/var/lib/cipc/registry";

// Folder of root's database; "" when none can be named (no home folder).
std::string store_folder(HKEY root, const StoreEnvironment& env);

// The environment of this process for root; for a machine-wide root, creates the machine folder if it is
// missing and this process may.
StoreEnvironment current_store_environment(HKEY root);

// Creates folder and its parents (the last one private to the user when private_dir). True when it exists.
bool make_folders(const std::string& folder, bool private_dir);

// Creates an empty database file readable and writable by the user only, unless it exists. SQLite gives
// the journal files beside it the same rights, so the store stays private also in a folder that is not.
void make_private_file(const std::string& file);

}  // namespace cipc::registry
