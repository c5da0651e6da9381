// Key handles of the Linux store: the predefined roots, each on its own database, and a process-wide
// table of opened keys. A handle is a slot number with the slot's generation, so a closed handle, or one
// that was never issued, is refused (6) rather than reaching whatever key reuses the slot.
#pragma once

#include <cstdint>
#include <memory>

#include "cipc/registry.h"
#include "registry/sqlite/store.h"

namespace cipc::registry {

struct KeyRef {
  std::shared_ptr<Store> store;
  int64_t id = 0;
  uint32_t access = 0;      // rights granted when the key was opened
  bool predefined = false;  // a root: all rights, never closed
};

// What key stands for: 6 for an unknown or closed handle or a root the store does not keep; for a root,
// the status of opening its database.
uint32_t resolve_key(HKEY key, KeyRef* ref);

// True for the values of the predefined roots (whether the store keeps that root or not).
bool is_predefined(HKEY key);

// A new handle for ref; null when the table is full.
HKEY add_handle(KeyRef ref);

// 6 when key is not an open handle; else *store is the store the handle was on.
uint32_t remove_handle(HKEY key, std::shared_ptr<Store>* store);

}  // namespace cipc::registry
