// The key helpers: open, create, close, delete and delete a whole tree, with the fixed rights of each.
#include <cstring>

#include "cipc/registry.h"
#include "registry/key_path.h"
#include "registry/registry_backend.h"

using namespace cipc::registry;

namespace {

// Any status the deletes report when a sub-key's path no longer fits the path buffer.
constexpr uint32_t kErrorFilenameExcedRange = 206;
constexpr uint32_t kErrorInvalidParameter = 87;

// Removes root\path and everything below it, depth first, always taking the first remaining sub-key.
// A sub-key that cannot be removed ends the loop; the final delete then reports why the key stays.
uint32_t delete_tree(HKEY root, const char* path) {
  for (;;) {
    HKEY key = nullptr;
    if (reg_open(root, path, KEY_ENUMERATE_SUB_KEYS, &key) != 0) break;
    char name[kMaxKeyPath + 1];
    uint32_t length = sizeof name;
    uint32_t rc = reg_enum_key(key, 0, name, &length);
    reg_close(key);
    if (rc != 0) break;

    // A cut path would name some other key; such a sub-key is one that cannot be removed.
    char sub[kMaxKeyPath + 1];
    rc = join_key_path(sub, path, name) ? delete_tree(root, sub) : kErrorFilenameExcedRange;
    if (rc != 0) break;
  }
  return reg_delete(root, path);
}

}  // namespace

CIPC_EXTERN_C CIPC_API HKEY open_key(HKEY root, const char* key_path, const char* sub_key_path) {
  char path[kMaxKeyPath + 1];
  join_key_path(path, key_path, sub_key_path);
  HKEY key = nullptr;
  if (reg_open(root, path, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != 0) return CIPC_INVALID_KEY;
  return key;
}

CIPC_EXTERN_C CIPC_API HKEY create_key(HKEY root, const char* key_path, const char* sub_key_path) {
  char path[kMaxKeyPath + 1];
  join_key_path(path, key_path, sub_key_path);
  HKEY key = nullptr;
  if (reg_create(root, path, KEY_SET_VALUE, &key) != 0) return CIPC_INVALID_KEY;
  return key;
}

CIPC_EXTERN_C CIPC_API uint32_t close_key(HKEY key) {
  reg_close(key);
  return 0;
}

CIPC_EXTERN_C CIPC_API uint32_t delete_key(HKEY root, const char* key_path, const char* sub_key_path) {
  char path[kMaxKeyPath + 1];
  join_key_path(path, key_path, sub_key_path);
  return reg_delete(root, path);
}

CIPC_EXTERN_C CIPC_API uint32_t delete_key_tree(HKEY root, const char* key_path, const char* sub_key_path) {
  char path[kMaxKeyPath + 1];
  join_key_path(path, key_path, sub_key_path);
  return reg_atomically(root, [&] { return delete_tree(root, path); });
}

// Listing opens the key for the one read: open_key's handles carry no right to list sub-keys.
CIPC_EXTERN_C CIPC_API uint32_t enum_sub_key(HKEY root, const char* key_path, uint32_t index, char* name,
                                             uint32_t size) {
  if (!name || size == 0) return kErrorInvalidParameter;
  char path[kMaxKeyPath + 1];
  join_key_path(path, key_path, nullptr);
  HKEY key = nullptr;
  if (uint32_t rc = reg_open(root, path, KEY_ENUMERATE_SUB_KEYS, &key)) return rc;
  uint32_t length = size;
  const uint32_t rc = reg_enum_key(key, index, name, &length);
  reg_close(key);
  return rc;
}

CIPC_EXTERN_C CIPC_API uint32_t enum_value(HKEY root, const char* key_path, uint32_t index, char* name,
                                           uint32_t size, uint32_t* type) {
  if (!name || size == 0 || !type) return kErrorInvalidParameter;
  char path[kMaxKeyPath + 1];
  join_key_path(path, key_path, nullptr);
  HKEY key = nullptr;
  if (uint32_t rc = reg_open(root, path, KEY_QUERY_VALUE, &key)) return rc;
  uint32_t length = size;
  const uint32_t rc = reg_enum_value(key, index, name, &length, type);
  reg_close(key);
  return rc;
}
