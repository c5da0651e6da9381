// The handle table and the databases of the predefined roots.
//
// A handle's value is (generation << 32) | ((slot + 1) << 2): never null, never all ones, and never one of
// the predefined roots, whose upper 32 bits are all ones while a generation stays below 2^31.
#include "registry/sqlite/key_handles.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "registry/sqlite/store_location.h"

namespace cipc::registry {

static_assert(sizeof(uintptr_t) == 8, "handle values need 64-bit pointers");

namespace {

constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kMaxGeneration = 0x7FFFFFFF;
constexpr size_t kMaxSlots = size_t{1} << 24;

struct Slot {
  uint32_t generation = 1;
  bool used = false;
  KeyRef ref;
};

class HandleTable {
 public:
  HKEY add(KeyRef ref) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      if (slots_.size() >= kMaxSlots) return nullptr;
      index = slots_.size();
      slots_.emplace_back();
    }
    Slot& slot = slots_[index];
    slot.used = true;
    slot.ref = std::move(ref);
    uintptr_t value = (static_cast<uintptr_t>(slot.generation) << 32) | ((index + 1) << 2);
    return reinterpret_cast<HKEY>(value);
  }

  bool get(HKEY key, KeyRef* ref) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot* slot = find(key);
    if (!slot) return false;
    *ref = slot->ref;
    return true;
  }

  bool remove(HKEY key, KeyRef* released) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot* slot = find(key);
    if (!slot) return false;
    *released = std::move(slot->ref);
    slot->ref = KeyRef{};
    slot->used = false;
    slot->generation = slot->generation == kMaxGeneration ? 1 : slot->generation + 1;
    free_.push_back(static_cast<size_t>(slot - slots_.data()));
    return true;
  }

 private:
  Slot* find(HKEY key) {
    uintptr_t value = reinterpret_cast<uintptr_t>(key);
    uintptr_t low = value & 0xFFFFFFFFu;
    if (low == 0 || (low & 3) != 0) return nullptr;
    size_t index = (low >> 2) - 1;
    if (index >= slots_.size()) return nullptr;
    Slot& slot = slots_[index];
    if (!slot.used || slot.generation != (value >> 32)) return nullptr;
    return &slot;
  }

  std::mutex mutex_;
  std::vector<Slot> slots_;
  std::vector<size_t> free_;
};

HandleTable& handles() {
  static HandleTable* table = new HandleTable;  // never destroyed: handles may be used during exit
  return *table;
}

// The open database of each root. The folder is looked up on every use, so a change of CIPC_REGISTRY_DIR
// takes effect for the roots at once; handles opened before keep their own database.
class RootStores {
 public:
  uint32_t get(HKEY root, std::shared_ptr<Store>* store) {
    std::string name = root_file_name(root);
    if (name.empty()) return kErrorInvalidHandle;
    StoreEnvironment env = current_store_environment(root);
    std::string folder = store_folder(root, env);
    std::string file = folder + "/" + name;

    if (find(name, file, store)) return 0;

    // Opened outside the lock: opening may wait for other processes, and takes the new store's own lock.
    bool private_dir = folder != kMachineRegistryDir;
    if (!make_folders(folder, private_dir)) return 3;  // ERROR_PATH_NOT_FOUND
    // The user's own folder may exist already with rights for others; a folder named by CIPC_REGISTRY_DIR
    // is shared as its owner set it up.
    if (private_dir && env.registry_dir.empty()) make_private_file(file);
    std::shared_ptr<Store> opened;
    if (uint32_t rc = Store::open(file, &opened)) return rc;

    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<Store>& cached = stores_[name];
    if (!cached || cached->file() != file) cached = opened;  // else another thread was first: use its store
    *store = cached;
    return 0;
  }

 private:
  bool find(const std::string& name, const std::string& file, std::shared_ptr<Store>* store) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = stores_.find(name);
    if (it == stores_.end() || !it->second || it->second->file() != file) return false;
    *store = it->second;
    return true;
  }

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Store>> stores_;
};

RootStores& roots() {
  static RootStores* stores = new RootStores;
  return *stores;
}

}  // namespace

bool is_predefined(HKEY key) {
  return key != CIPC_INVALID_KEY && (reinterpret_cast<uintptr_t>(key) >> 31) == (UINTPTR_MAX >> 31);
}

uint32_t resolve_key(HKEY key, KeyRef* ref) {
  if (is_predefined(key)) {
    KeyRef root;
    if (uint32_t rc = roots().get(key, &root.store)) return rc;
    root.id = Store::kRootId;
    root.access = KEY_ALL_ACCESS;
    root.predefined = true;
    *ref = std::move(root);
    return 0;
  }
  return handles().get(key, ref) ? 0 : kErrorInvalidHandle;
}

HKEY add_handle(KeyRef ref) { return handles().add(std::move(ref)); }

uint32_t remove_handle(HKEY key, std::shared_ptr<Store>* store) {
  KeyRef released;  // the store may close with it: outside the table's lock
  if (!handles().remove(key, &released)) return kErrorInvalidHandle;
  *store = std::move(released.store);
  return 0;
}

}  // namespace cipc::registry
