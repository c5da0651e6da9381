// The store's database: schema, transactions, and the few statements the registry primitives need.
#include "registry/sqlite/store.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "registry/sqlite/store_schema.h"

namespace cipc::registry {

namespace {

constexpr uint32_t kErrorNotFound = 2;
constexpr uint32_t kErrorKeyDeleted = 1018;
constexpr uint32_t kErrorNoMoreItems = 259;
constexpr uint32_t kErrorBusy = 170;
constexpr uint32_t kErrorRegistryCorrupt = 1015;

// Other processes hold the write lock for one change at a time; a wait this long means something is stuck.
constexpr int kBusyTimeoutMs = 30000;

// Setting up a connection meets other processes setting up theirs (a new file: all of them at once).
// The journal mode change does not wait through the busy handler, so the set-up is retried for as long
// as a busy write would wait. A file whose schema is current is not written at all: taking the write lock
// there would make every process that connects, readers too, wait for whoever is writing.
uint32_t set_up(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  // A mode that could not be changed is answered with the mode in force.
  bool wal = rc == SQLITE_ROW && sqlite3_stricmp(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal") == 0;
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW) return sqlite_status(rc);
  if (!wal) return sqlite_status(SQLITE_BUSY);
  // NORMAL sync keeps every commit across a crash of the process.
  if (int r = sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr)) return sqlite_status(r);
  bool current = false;
  if (uint32_t status = schema_is_current(db, &current)) return status;
  if (current) return 0;
  // Another process may be setting the file up too: the schema is checked again under the write lock.
  if (int r = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr)) return sqlite_status(r);
  uint32_t status = set_up_schema(db);
  if (status == 0) status = sqlite_status(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
  if (status != 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return status;
}

uint32_t connect(const std::string& file, sqlite3** out) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    uint32_t status = sqlite_status(rc);
    sqlite3_close(db);
    return status;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  uint32_t status = 0;
  for (int wait_ms = 1;; wait_ms = std::min(wait_ms * 2, 50)) {
    status = set_up(db);
    if (status != kErrorBusy || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
  }
  if (status != 0) {
    sqlite3_close(db);
    return status;
  }
  *out = db;
  return 0;
}

}  // namespace

uint32_t sqlite_status(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW: return 0;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return 170;  // ERROR_BUSY
    case SQLITE_NOMEM: return 8;     // ERROR_NOT_ENOUGH_MEMORY
    case SQLITE_FULL: return 112;    // ERROR_DISK_FULL
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return 5;      // ERROR_ACCESS_DENIED
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return 1015;  // ERROR_REGISTRY_CORRUPT
    case SQLITE_TOOBIG: return 87;    // ERROR_INVALID_PARAMETER
    default: return 1016;             // ERROR_REGISTRY_IO_FAILED
  }
}

// A cached statement, reset and unbound again when the query goes.
class Store::Query {
 public:
  Query(Store& store, const char* sql) : stmt_(store.prepared(sql, &status_)) {}
  ~Query() {
    if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  uint32_t status() const { return status_; }
  Query& bind(int i, int64_t v) {
    if (stmt_) sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Query& bind(int i, const std::string& text) {
    if (stmt_) sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    return *this;
  }
  Query& bind_blob(int i, const std::string& data) {
    if (!stmt_) return *this;
    if (data.empty()) {
      sqlite3_bind_zeroblob(stmt_, i, 0);  // a null pointer would bind NULL
    } else {
      sqlite3_bind_blob(stmt_, i, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    }
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  int64_t int_at(int col) { return sqlite3_column_int64(stmt_, col); }
  // A value's type code; false for what no type code can be (a row edited by hand: text, or out of range),
  // which would otherwise be read as some other type.
  bool type_at(int col, uint32_t* type) {
    const int64_t v = int_at(col);
    if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER || v < 0 || v > UINT32_MAX) return false;
    *type = static_cast<uint32_t>(v);
    return true;
  }
  std::string bytes_at(int col) {
    const void* p = sqlite3_column_blob(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  // Runs a statement that returns no rows.
  uint32_t run() {
    if (status_) return status_;
    int rc = step();
    return rc == SQLITE_DONE ? 0 : sqlite_status(rc);
  }

 private:
  uint32_t status_ = 0;
  sqlite3_stmt* stmt_;
};

// Every store of the process, so that exit can checkpoint those still open.
class OpenStores {
 public:
  static OpenStores& get() {
    static OpenStores* stores = [] {
      auto* s = new OpenStores;  // never destroyed: stores may be used during exit
      std::atexit([] { OpenStores::get().checkpoint_all(); });
      return s;
    }();
    return *stores;
  }
  void add(const std::shared_ptr<Store>& store) {
    std::lock_guard<std::mutex> lock(mutex_);
    stores_.erase(std::remove_if(stores_.begin(), stores_.end(), [](const auto& w) { return w.expired(); }),
                  stores_.end());
    stores_.push_back(store);
  }
  void checkpoint_all() {
    std::vector<std::shared_ptr<Store>> alive;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& w : stores_)
        if (auto s = w.lock()) alive.push_back(std::move(s));
    }
    for (const auto& s : alive) s->checkpoint_at_exit();
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Store>> stores_;
};

uint32_t Store::open(const std::string& file, std::shared_ptr<Store>* store) {
  sqlite3* db = nullptr;
  if (uint32_t rc = connect(file, &db)) return rc;
  std::shared_ptr<Store> s(new Store(db, file));
  OpenStores::get().add(s);
  *store = std::move(s);
  return 0;
}

Store::Store(sqlite3* db, std::string file) : db_(db), file_(std::move(file)), pid_(getpid()) {}

// A connection of the parent process is left alone: closing it here would act on the parent's locks and
// journal.
Store::~Store() {
  if (pid_ != getpid()) return;
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

uint32_t Store::reconnect_if_forked() {
  if (pid_ == getpid()) return 0;
  sqlite3* db = nullptr;
  if (uint32_t rc = connect(file_, &db)) return rc;
  statements_.clear();  // the parent's, like its connection: dropped, never finalized
  db_ = db;
  pid_ = getpid();
  handles_ = 0;  // handles inherited from the parent count as this process's from now on
  return 0;
}

void Store::checkpoint() {
  if (depth_ > 0 || reconnect_if_forked() != 0) return;
  // PASSIVE: never waits for other processes; what readers still need stays in the journal for later.
  sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

void Store::handle_opened() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ++handles_;
}

void Store::handle_closed() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (handles_ > 0 && --handles_ == 0) checkpoint();
}

void Store::checkpoint_if_idle() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (handles_ == 0) checkpoint();
}

// At exit other threads may still be inside a transaction: such a store is skipped rather than waited for.
void Store::checkpoint_at_exit() {
  std::unique_lock<std::recursive_mutex> lock(mutex_, std::try_to_lock);
  if (lock.owns_lock() && pid_ == getpid()) checkpoint();
}

uint32_t Store::exec(const char* sql) { return sqlite_status(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)); }

sqlite3_stmt* Store::prepared(const char* sql, uint32_t* status) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    *status = sqlite_status(rc);
    return nullptr;
  }
  statements_.emplace(sql, stmt);
  return stmt;
}

Store::Transaction::Transaction(Store& store, bool write) : store_(store), lock_(store.mutex_) {
  if (store_.depth_ > 0) {
    ++store_.depth_;
    return;
  }
  status_ = store_.reconnect_if_forked();
  if (status_) return;
  status_ = store_.exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
  if (status_ == 0) {
    store_.depth_ = 1;
    open_ = true;
  }
}

uint32_t Store::Transaction::commit() {
  if (!open_) return status_;
  uint32_t status = store_.exec("COMMIT");
  if (status == 0) {
    open_ = false;
    store_.depth_ = 0;
  }
  return status;
}

Store::Transaction::~Transaction() {
  if (open_) {
    store_.exec("ROLLBACK");
    store_.depth_ = 0;
  } else if (status_ == 0 && store_.depth_ > 1) {
    --store_.depth_;
  }
}

uint32_t Store::check_key(int64_t id) {
  Query q(*this, "SELECT 1 FROM keys WHERE id = ?1");
  if (q.status()) return q.status();
  int rc = q.bind(1, id).step();
  if (rc == SQLITE_ROW) return 0;
  return rc == SQLITE_DONE ? kErrorKeyDeleted : sqlite_status(rc);
}

uint32_t Store::find_child(int64_t parent, const std::string& name, int64_t* id) {
  Query q(*this, "SELECT id FROM keys WHERE parent = ?1 AND name = ?2");
  if (q.status()) return q.status();
  int rc = q.bind(1, parent).bind(2, name).step();
  if (rc == SQLITE_ROW) {
    *id = q.int_at(0);
    return 0;
  }
  return rc == SQLITE_DONE ? kErrorNotFound : sqlite_status(rc);
}

uint32_t Store::add_child(int64_t parent, const std::string& name, int64_t* id) {
  Query q(*this, "INSERT INTO keys(parent, name) VALUES(?1, ?2)");
  if (uint32_t st = q.bind(1, parent).bind(2, name).run()) return st;
  *id = sqlite3_last_insert_rowid(db_);
  return 0;
}

// A row written with the sqlite3 tool may carry a name no registry key can have: empty, or with a
// backslash or a zero byte. Listed, it would name its parent again (or some other key), and a tree delete
// would recurse into the same key for ever. Such a key is left out of listings; it still counts as a
// sub-key, so its parent cannot be deleted and a tree delete around it is refused as a whole.
uint32_t Store::child_at(int64_t parent, uint32_t index, std::string* name) {
  Query q(*this, "SELECT name FROM keys WHERE parent = ?1 AND typeof(name) = 'text' AND name <> '' "
              "AND instr(CAST(name AS BLOB), X'5C') = 0 AND instr(CAST(name AS BLOB), X'00') = 0 "
              "ORDER BY name LIMIT 1 OFFSET ?2");
  if (q.status()) return q.status();
  int rc = q.bind(1, parent).bind(2, static_cast<int64_t>(index)).step();
  if (rc == SQLITE_ROW) {
    *name = q.bytes_at(0);
    return 0;
  }
  return rc == SQLITE_DONE ? kErrorNoMoreItems : sqlite_status(rc);
}

uint32_t Store::value_at(int64_t key, uint32_t index, std::string* name, uint32_t* type) {
  Query q(*this, "SELECT name, type FROM vals WHERE key = ?1 ORDER BY name LIMIT 1 OFFSET ?2");
  if (q.status()) return q.status();
  int rc = q.bind(1, key).bind(2, static_cast<int64_t>(index)).step();
  if (rc == SQLITE_ROW) {
    *name = q.bytes_at(0);
    return q.type_at(1, type) ? 0 : kErrorRegistryCorrupt;
  }
  return rc == SQLITE_DONE ? kErrorNoMoreItems : sqlite_status(rc);
}

uint32_t Store::has_children(int64_t id, bool* any) {
  Query q(*this, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
  if (q.status()) return q.status();
  int rc = q.bind(1, id).step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return sqlite_status(rc);
  *any = rc == SQLITE_ROW;
  return 0;
}

uint32_t Store::remove_key(int64_t id) {
  Query values(*this, "DELETE FROM vals WHERE key = ?1");
  if (uint32_t st = values.bind(1, id).run()) return st;
  Query key(*this, "DELETE FROM keys WHERE id = ?1");
  return key.bind(1, id).run();
}

uint32_t Store::get_value(int64_t key, const std::string& name, uint32_t* type, std::string* data, bool* narrow) {
  Query q(*this, "SELECT type, data, narrow FROM vals WHERE key = ?1 AND name = ?2");
  if (q.status()) return q.status();
  int rc = q.bind(1, key).bind(2, name).step();
  if (rc == SQLITE_ROW) {
    if (!q.type_at(0, type)) return kErrorRegistryCorrupt;
    *data = q.bytes_at(1);
    *narrow = q.int_at(2) != 0;
    return 0;
  }
  return rc == SQLITE_DONE ? kErrorNotFound : sqlite_status(rc);
}

uint32_t Store::put_value(int64_t key, const std::string& name, uint32_t type, const std::string& data,
                          bool narrow) {
  Query q(*this, "INSERT INTO vals(key, name, type, data, narrow) VALUES(?1, ?2, ?3, ?4, ?5) "
              "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data, "
              "narrow = excluded.narrow");
  return q.bind(1, key).bind(2, name).bind(3, static_cast<int64_t>(type)).bind_blob(4, data)
      .bind(5, static_cast<int64_t>(narrow ? 1 : 0)).run();
}

uint32_t Store::remove_value(int64_t key, const std::string& name) {
  Query q(*this, "DELETE FROM vals WHERE key = ?1 AND name = ?2");
  if (uint32_t st = q.bind(1, key).bind(2, name).run()) return st;
  return sqlite3_changes(db_) > 0 ? 0 : kErrorNotFound;
}

}  // namespace cipc::registry
