// One database of the Linux store: the keys and values below one predefined root.
//
// Keys form a tree of rows (id, parent, name); names compare case-insensitively (ASCII letters) and keep
// the case they were created with. Ids are never reused, so a handle to a deleted key cannot reach a key
// created later under the same name. Values are (key, name, type, data, narrow) with Windows' type codes;
// a text keeps the form it came in (UTF-16LE from the wide calls, the caller's bytes from the narrow
// ones) and is converted only when read in the other form. The schema: store_schema.h.
//
// Many processes may use one file at once: WAL journal, a busy time-out, and every change inside a
// transaction. Readers never wait for a writer, not even to connect; writers wait for each other. Within a
// process, one connection per file, serialised by the store's lock, which a Transaction holds for its whole
// life. A process made by fork() never touches its parent's connection (SQLite forbids it): its first
// transaction opens a connection of its own.
//
// So that the database file itself holds the data (a copy of it alone is complete), the journal is
// checkpointed into it when the last key handle of the store closes, after a change made while no handle
// was open, and at process exit.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace cipc::registry {

class Store {
 public:
  static constexpr int64_t kRootId = 1;

  // Opens the database file, creating it and its tables when missing.
  static uint32_t open(const std::string& file, std::shared_ptr<Store>* store);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& file() const { return file_; }

  // Key handles on this store; the last one closing checkpoints.
  void handle_opened();
  void handle_closed();
  // Checkpoints when no handle is open and no transaction is under way.
  void checkpoint_if_idle();

  // Holds the store's lock and, at the outermost level, a database transaction. Nested transactions join
  // the outermost one. A write transaction takes the database's write lock at once, so it never has to
  // upgrade (and never fails half-way on a lock).
  class Transaction {
   public:
    Transaction(Store& store, bool write);
    ~Transaction();  // rolls back an outermost transaction that was not committed
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    uint32_t status() const { return status_; }  // of the begin
    uint32_t commit();

   private:
    Store& store_;
    std::lock_guard<std::recursive_mutex> lock_;
    uint32_t status_ = 0;
    bool open_ = false;
  };

  // All of these need an active Transaction (a write one for the changes).
  uint32_t check_key(int64_t id);  // 1018 when the key was deleted
  uint32_t find_child(int64_t parent, const std::string& name, int64_t* id);  // 2 when missing
  uint32_t add_child(int64_t parent, const std::string& name, int64_t* id);
  uint32_t child_at(int64_t parent, uint32_t index, std::string* name);  // 259 past the last
  uint32_t has_children(int64_t id, bool* any);
  uint32_t remove_key(int64_t id);  // with its values
  // 259 past the last; 1015 for a row whose type no type code can be (edited by hand).
  uint32_t value_at(int64_t key, uint32_t index, std::string* name, uint32_t* type);
  // narrow: the text's bytes are the caller's own (from a narrow call), else UTF-16LE.
  // 2 when missing; 1015 as value_at.
  uint32_t get_value(int64_t key, const std::string& name, uint32_t* type, std::string* data, bool* narrow);
  uint32_t put_value(int64_t key, const std::string& name, uint32_t type, const std::string& data, bool narrow);
  uint32_t remove_value(int64_t key, const std::string& name);  // 2 when missing

 private:
  class Query;
  friend class OpenStores;
  Store(sqlite3* db, std::string file);
  uint32_t exec(const char* sql);
  sqlite3_stmt* prepared(const char* sql, uint32_t* status);
  uint32_t reconnect_if_forked();  // with the lock held, outside transactions
  void checkpoint();               // with the lock held
  void checkpoint_at_exit();

  sqlite3* db_;
  std::string file_;
  int pid_;  // the process that opened db_
  std::recursive_mutex mutex_;
  int depth_ = 0;
  int handles_ = 0;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

// The Windows status for an SQLite result code.
uint32_t sqlite_status(int rc);

}  // namespace cipc::registry
