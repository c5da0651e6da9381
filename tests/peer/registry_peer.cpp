// A second process for the registry tests; the store folder comes from the environment it inherits.
//   registry_peer write <key path> <name prefix> <count>   sets <prefix><i> = i for i < count under HKCU
//   registry_peer delete-tree <key path> <ready file>      creates <ready file>, then deletes the tree
//   registry_peer create-keys <key path> <count> <go file> once <go file> exists, creates <key path>\k<i>
//                                                          for i < count
//   registry_peer write-and-exit <key path> <name> <value> sets the value and exits with the key still open
// Exit code 0 when every call succeeded; otherwise the failing status is printed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "cipc/registry.h"

namespace {

int write_values(const char* path, const std::string& prefix, int count) {
  HKEY key = create_key(HKEY_CURRENT_USER, path, nullptr);
  if (key == CIPC_INVALID_KEY) {
    std::fprintf(stderr, "create_key %s failed\n", path);
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    std::string name = prefix + std::to_string(i);
    if (uint32_t rc = set_dword_value(key, name.c_str(), static_cast<uint32_t>(i))) {
      std::fprintf(stderr, "set_dword_value %s: %u\n", name.c_str(), rc);
      return 1;
    }
  }
  close_key(key);
  return 0;
}

int delete_tree(const char* path, const char* ready_file) {
  // Open the store first, so that the only write under way after the signal is the tree delete.
  HKEY key = open_key(HKEY_CURRENT_USER, path, nullptr);
  if (key == CIPC_INVALID_KEY) return 1;
  close_key(key);
  if (FILE* f = std::fopen(ready_file, "w")) std::fclose(f);
  if (uint32_t rc = delete_key_tree(HKEY_CURRENT_USER, path, nullptr)) {
    std::fprintf(stderr, "delete_key_tree: %u\n", rc);
    return 1;
  }
  return 0;
}

int create_keys(const char* path, int count, const char* go_file) {
  // Every peer starts at the same moment, so that their first changes meet.
  for (;;) {
    if (FILE* f = std::fopen(go_file, "r")) {
      std::fclose(f);
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    std::string sub = "k" + std::to_string(i);
    HKEY key = create_key(HKEY_CURRENT_USER, path, sub.c_str());
    if (key == CIPC_INVALID_KEY) {
      std::fprintf(stderr, "create_key %s\\%s: %u\n", path, sub.c_str(), registry_last_error());
      ++failed;
      continue;
    }
    close_key(key);
  }
  return failed ? 1 : 0;
}

int write_and_exit(const char* path, const char* name, const char* value) {
  HKEY key = create_key(HKEY_CURRENT_USER, path, nullptr);
  if (key == CIPC_INVALID_KEY) return 1;
  return set_sz_value(key, name, value) == 0 ? 0 : 1;  // the key stays open: exit must checkpoint
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "write" && argc == 5) return write_values(argv[2], argv[3], std::atoi(argv[4]));
  if (command == "delete-tree" && argc == 4) return delete_tree(argv[2], argv[3]);
  if (command == "create-keys" && argc == 5) return create_keys(argv[2], std::atoi(argv[3]), argv[4]);
  if (command == "write-and-exit" && argc == 5) return write_and_exit(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: registry_peer write <path> <prefix> <count> | delete-tree <path> <ready file>\n");
  return 2;
}
