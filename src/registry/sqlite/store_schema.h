// The store's tables, how a file of an earlier version is brought up to date, and the view through which
// people read a store with the sqlite3 tool.
//
// Version 2 (PRAGMA user_version):
//   keys(id, parent, name)             the tree; the root key is id 1 with parent 0 and an empty name
//   vals(key, name, type, data, narrow) values with Windows' type codes; a text that came through a wide
//                                      call is held as UTF-16LE bytes (narrow = 0), one that came through a
//                                      narrow call as the bytes given (narrow = 1)
//   registry_values(key_path, name, type_name, text)   every value, its text types decoded as text
// Version 1 had no narrow column: all its texts are UTF-16LE, which narrow = 0 says.
#pragma once

#include <sqlite3.h>

#include <cstdint>

namespace cipc::registry {

constexpr int kSchemaVersion = 2;

// Whether the file already has this version's schema (or a later one), read without taking the write lock.
uint32_t schema_is_current(sqlite3* db, bool* current);

// Creates the schema of a new file or upgrades an older one; runs inside the caller's write transaction.
uint32_t set_up_schema(sqlite3* db);

}  // namespace cipc::registry
