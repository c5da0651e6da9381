// The registry primitives on Linux, over the store: Windows' path rules, access checks and status codes.
#include "registry/registry_backend.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "registry/sqlite/key_handles.h"
#include "registry/sqlite/store.h"
#include "registry/sqlite/text_utf16.h"

namespace cipc::registry {

namespace {

constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorBadPathname = 161;
constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kErrorNoAccess = 998;
constexpr uint32_t kErrorNoSystemResources = 1450;

// The longest value name the Windows registry takes, in 16-bit characters.
constexpr size_t kMaxValueName = 16383;

// Splits a path at backslashes; empty parts are skipped, as Windows does, but a leading backslash is refused.
uint32_t split_path(const char* path, std::vector<std::string>* parts) {
  if (!path) return 0;
  if (*path == '\\') return kErrorBadPathname;
  for (const char* p = path; *p;) {
    const char* end = std::strchr(p, '\\');
    size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
    if (n) parts->emplace_back(p, n);
    p += n;
    if (*p) ++p;
  }
  return 0;
}

// A key reached from a handle, with the rights the operation needs.
uint32_t resolve_with(HKEY key, uint32_t needed, KeyRef* ref) {
  if (uint32_t rc = resolve_key(key, ref)) return rc;
  return (ref->access & needed) == needed ? 0 : kErrorAccessDenied;
}

// Opens or creates parent\path; creating needs the parent handle's right to create sub-keys.
uint32_t open_or_create(HKEY parent, const char* path, uint32_t access, bool create, HKEY* key) {
  if (!key) return kErrorInvalidParameter;
  KeyRef ref;
  if (uint32_t rc = resolve_key(parent, &ref)) return rc;
  std::vector<std::string> parts;
  if (uint32_t rc = split_path(path, &parts)) return rc;
  if (parts.empty() && ref.predefined) {
    *key = parent;
    return 0;
  }

  Store::Transaction tx(*ref.store, create);
  if (tx.status()) return tx.status();
  if (uint32_t rc = ref.store->check_key(ref.id)) return rc;
  int64_t id = ref.id;
  for (const std::string& part : parts) {
    uint32_t rc = ref.store->find_child(id, part, &id);
    if (rc == 2 && create) {
      if (!(ref.access & KEY_CREATE_SUB_KEY)) return kErrorAccessDenied;
      rc = ref.store->add_child(id, part, &id);
    }
    if (rc) return rc;
  }
  if (uint32_t rc = tx.commit()) return rc;

  HKEY handle = add_handle(KeyRef{ref.store, id, access, false});
  if (!handle) return kErrorNoSystemResources;
  ref.store->handle_opened();
  *key = handle;
  return 0;
}

// A text read in the other form than it was written in is converted; otherwise its bytes are returned.
std::string text_in_form(std::string bytes, bool stored_narrow, bool narrow) {
  if (stored_narrow == narrow) return bytes;
  return narrow ? utf16le_to_utf8(bytes) : utf8_to_utf16le(bytes.data(), bytes.size());
}

// Reads a value; a narrow read sees a wide text as UTF-8, a wide read a narrow text as UTF-16LE.
uint32_t query(HKEY key, const std::string& name, bool narrow, uint32_t* type, void* data, uint32_t* size) {
  if (data && !size) return kErrorInvalidParameter;
  KeyRef ref;
  if (uint32_t rc = resolve_with(key, KEY_QUERY_VALUE, &ref)) return rc;
  uint32_t stored_type = 0;
  std::string bytes;
  bool stored_narrow = false;
  {
    Store::Transaction tx(*ref.store, false);
    if (tx.status()) return tx.status();
    if (uint32_t rc = ref.store->check_key(ref.id)) return rc;
    if (uint32_t rc = ref.store->get_value(ref.id, name, &stored_type, &bytes, &stored_narrow)) return rc;
  }
  if (is_text_type(stored_type)) bytes = text_in_form(std::move(bytes), stored_narrow, narrow);

  if (type) *type = stored_type;
  uint32_t needed = bytes.size() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes.size());
  uint32_t rc = 0;
  if (data) {
    if (needed > *size) {
      rc = kErrorMoreData;
    } else {
      std::memcpy(data, bytes.data(), needed);
    }
  }
  if (size) *size = needed;
  return rc;
}

// Stores a value's bytes as given, noting for a text whether they came through a narrow call.
uint32_t set(HKEY key, const std::string& name, bool narrow, uint32_t type, const void* data, uint32_t size) {
  if (!data && size) return kErrorNoAccess;
  // A name Windows refuses is refused here too, so that no store holds a value the registry could not.
  if (name.size() > kMaxValueName && utf8_to_utf16le(name.data(), name.size()).size() / 2 > kMaxValueName)
    return kErrorInvalidParameter;
  KeyRef ref;
  if (uint32_t rc = resolve_with(key, KEY_SET_VALUE, &ref)) return rc;
  const char* p = static_cast<const char*>(data);
  const std::string bytes(p, p ? size : 0);

  Store::Transaction tx(*ref.store, true);
  if (tx.status()) return tx.status();
  if (uint32_t rc = ref.store->check_key(ref.id)) return rc;
  if (uint32_t rc = ref.store->put_value(ref.id, name, type, bytes, narrow && is_text_type(type))) return rc;
  return tx.commit();
}

// One entry of a listing: fetch finds its name in the store, which goes into name (*length: characters the
// buffer holds in, name length out).
uint32_t list_entry(HKEY key, uint32_t needed, char* name, uint32_t* length,
                    const std::function<uint32_t(Store&, int64_t, std::string*)>& fetch) {
  KeyRef ref;
  if (uint32_t rc = resolve_with(key, needed, &ref)) return rc;
  std::string found;
  {
    Store::Transaction tx(*ref.store, false);
    if (tx.status()) return tx.status();
    if (uint32_t rc = ref.store->check_key(ref.id)) return rc;
    if (uint32_t rc = fetch(*ref.store, ref.id, &found)) return rc;
  }
  if (found.size() >= *length) return kErrorMoreData;
  std::memcpy(name, found.c_str(), found.size() + 1);
  *length = static_cast<uint32_t>(found.size());
  return 0;
}

}  // namespace

uint32_t reg_open(HKEY parent, const char* path, uint32_t access, HKEY* key) {
  return open_or_create(parent, path, access, false, key);
}

uint32_t reg_create(HKEY parent, const char* path, uint32_t access, HKEY* key) {
  return open_or_create(parent, path, access, true, key);
}

// Closing a root does nothing, as on Windows.
uint32_t reg_close(HKEY key) {
  if (is_predefined(key)) return 0;
  std::shared_ptr<Store> store;
  if (uint32_t rc = remove_handle(key, &store)) return rc;
  store->handle_closed();
  return 0;
}

uint32_t reg_delete(HKEY parent, const char* path) {
  KeyRef ref;
  if (uint32_t rc = resolve_key(parent, &ref)) return rc;
  std::vector<std::string> parts;
  if (uint32_t rc = split_path(path, &parts)) return rc;

  Store::Transaction tx(*ref.store, true);
  if (tx.status()) return tx.status();
  if (uint32_t rc = ref.store->check_key(ref.id)) return rc;
  int64_t id = ref.id;
  for (const std::string& part : parts) {
    if (uint32_t rc = ref.store->find_child(id, part, &id)) return rc;
  }
  if (id == Store::kRootId) return kErrorAccessDenied;  // a root is never deleted
  bool has_children = false;
  if (uint32_t rc = ref.store->has_children(id, &has_children)) return rc;
  if (has_children) return kErrorAccessDenied;
  if (uint32_t rc = ref.store->remove_key(id)) return rc;
  if (uint32_t rc = tx.commit()) return rc;
  ref.store->checkpoint_if_idle();
  return 0;
}

uint32_t reg_enum_key(HKEY key, uint32_t index, char* name, uint32_t* length) {
  if (!name || !length) return kErrorInvalidParameter;
  return list_entry(key, KEY_ENUMERATE_SUB_KEYS, name, length, [&](Store& store, int64_t id, std::string* found) {
    return store.child_at(id, index, found);
  });
}

uint32_t reg_enum_value(HKEY key, uint32_t index, char* name, uint32_t* length, uint32_t* type) {
  if (!name || !length || !type) return kErrorInvalidParameter;
  return list_entry(key, KEY_QUERY_VALUE, name, length, [&](Store& store, int64_t id, std::string* found) {
    return store.value_at(id, index, found, type);
  });
}

uint32_t reg_query(HKEY key, const char* name, uint32_t* type, void* data, uint32_t* size) {
  return query(key, name ? name : "", true, type, data, size);
}

uint32_t reg_query_w(HKEY key, const cipc_wchar_t* name, uint32_t* type, void* data, uint32_t* size) {
  return query(key, utf16_name_to_utf8(name), false, type, data, size);
}

uint32_t reg_set(HKEY key, const char* name, uint32_t type, const void* data, uint32_t size) {
  return set(key, name ? name : "", true, type, data, size);
}

uint32_t reg_set_w(HKEY key, const cipc_wchar_t* name, uint32_t type, const void* data, uint32_t size) {
  return set(key, utf16_name_to_utf8(name), false, type, data, size);
}

uint32_t reg_delete_value(HKEY key, const char* name) {
  KeyRef ref;
  if (uint32_t rc = resolve_with(key, KEY_SET_VALUE, &ref)) return rc;
  Store::Transaction tx(*ref.store, true);
  if (tx.status()) return tx.status();
  if (uint32_t rc = ref.store->check_key(ref.id)) return rc;
  if (uint32_t rc = ref.store->remove_value(ref.id, name ? name : "")) return rc;
  return tx.commit();
}

namespace {
thread_local uint32_t last_error = 0;
}

void reg_set_last_error(uint32_t status) { last_error = status; }

uint32_t reg_last_error() { return last_error; }

// One write transaction around all the steps; anything they leave undone is undone entirely.
uint32_t reg_atomically(HKEY root, const std::function<uint32_t()>& steps) {
  KeyRef ref;
  if (uint32_t rc = resolve_key(root, &ref)) return rc;
  {
    Store::Transaction tx(*ref.store, true);
    if (tx.status()) return tx.status();
    if (uint32_t rc = steps()) return rc;
    if (uint32_t rc = tx.commit()) return rc;
  }
  ref.store->checkpoint_if_idle();
  return 0;
}

}  // namespace cipc::registry
