// The key helpers: open, create, close, delete and delete a whole tree, with the fixed rights of each.
#include <cstring>

#include "cipc/registry.h"
#include "registry/key_path.h"
#include "registry/registry_backend.h"

using namespace cipc::registry;

namespace {

// A joined path that does not fit: cut, it would name some other key.
constexpr uint32_t kErrorFilenameExcedRange = 206;
constexpr uint32_t kErrorInvalidParameter = 87;

uint32_t joined_path(char (&out)[kMaxKeyPath + 1], const char* key_path, const char* sub_key_path) {
  return join_key_path(out, key_path, sub_key_path) ? 0 : kErrorFilenameExcedRange;
}

// The path a delete acts on: never empty, which would name the key it is relative to (on Windows the
// tree delete then empties that key, a root included).
uint32_t path_to_delete(char (&out)[kMaxKeyPath + 1], const char* key_path, const char* sub_key_path) {
  if (uint32_t rc = joined_path(out, key_path, sub_key_path)) return rc;
  return out[0] ? 0 : kErrorInvalidParameter;
}

// open_key and create_key: the key, or CIPC_INVALID_KEY with the status kept for registry_last_error.
HKEY key_or_invalid(uint32_t rc, HKEY key) {
  reg_set_last_error(rc);
  return rc == 0 ? key : CIPC_INVALID_KEY;
}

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
  HKEY key = nullptr;
  uint32_t rc = joined_path(path, key_path, sub_key_path);
  if (rc == 0) rc = reg_open(root, path, KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
  return key_or_invalid(rc, key);
}

CIPC_EXTERN_C CIPC_API HKEY create_key(HKEY root, const char* key_path, const char* sub_key_path) {
  char path[kMaxKeyPath + 1];
  HKEY key = nullptr;
  uint32_t rc = joined_path(path, key_path, sub_key_path);
  if (rc == 0) rc = reg_create(root, path, KEY_SET_VALUE, &key);
  return key_or_invalid(rc, key);
}

CIPC_EXTERN_C CIPC_API uint32_t registry_last_error(void) { return reg_last_error(); }

CIPC_EXTERN_C CIPC_API uint32_t close_key(HKEY key) {
  reg_close(key);
  return 0;
}

CIPC_EXTERN_C CIPC_API uint32_t delete_key(HKEY root, const char* key_path, const char* sub_key_path) {
  char path[kMaxKeyPath + 1];
  if (uint32_t rc = path_to_delete(path, key_path, sub_key_path)) return rc;
  return reg_delete(root, path);
}

CIPC_EXTERN_C CIPC_API uint32_t delete_key_tree(HKEY root, const char* key_path, const char* sub_key_path) {
  char path[kMaxKeyPath + 1];
  if (uint32_t rc = path_to_delete(path, key_path, sub_key_path)) return rc;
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
