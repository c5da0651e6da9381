// The store's database: schema, transactions, and the few statements the registry primitives need.
#include "registry/sqlite/store.h"

namespace cipc::registry {

namespace {

constexpr uint32_t kErrorNotFound = 2;
constexpr uint32_t kErrorKeyDeleted = 1018;
constexpr uint32_t kErrorNoMoreItems = 259;

// Other processes hold the write lock for one change at a time; a wait this long means something is stuck.
constexpr int kBusyTimeoutMs = 30000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  parent INTEGER NOT NULL,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  UNIQUE(parent, name));"
    "CREATE TABLE IF NOT EXISTS vals("
    "  key INTEGER NOT NULL,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY(key, name)) WITHOUT ROWID;"
    "INSERT OR IGNORE INTO keys(id, parent, name) VALUES(1, 0, '');"
    "PRAGMA user_version = 1;";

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

uint32_t Store::open(const std::string& file, std::shared_ptr<Store>* store) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    uint32_t status = sqlite_status(rc);
    sqlite3_close(db);
    return status;
  }
  std::shared_ptr<Store> s(new Store(db, file));
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // WAL: readers never block the writer; NORMAL sync keeps every commit across a crash of the process.
  if (uint32_t st = s->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;")) return st;
  Transaction tx(*s, true);
  if (tx.status()) return tx.status();
  if (uint32_t st = s->exec(kSchema)) return st;
  if (uint32_t st = tx.commit()) return st;
  *store = std::move(s);
  return 0;
}

Store::~Store() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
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

uint32_t Store::child_at(int64_t parent, uint32_t index, std::string* name) {
  Query q(*this, "SELECT name FROM keys WHERE parent = ?1 ORDER BY name LIMIT 1 OFFSET ?2");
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
    *type = static_cast<uint32_t>(q.int_at(1));
    return 0;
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

uint32_t Store::get_value(int64_t key, const std::string& name, uint32_t* type, std::string* data) {
  Query q(*this, "SELECT type, data FROM vals WHERE key = ?1 AND name = ?2");
  if (q.status()) return q.status();
  int rc = q.bind(1, key).bind(2, name).step();
  if (rc == SQLITE_ROW) {
    *type = static_cast<uint32_t>(q.int_at(0));
    *data = q.bytes_at(1);
    return 0;
  }
  return rc == SQLITE_DONE ? kErrorNotFound : sqlite_status(rc);
}

uint32_t Store::put_value(int64_t key, const std::string& name, uint32_t type, const std::string& data) {
  Query q(*this, "INSERT INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4) "
              "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data");
  return q.bind(1, key).bind(2, name).bind(3, static_cast<int64_t>(type)).bind_blob(4, data).run();
}

uint32_t Store::remove_value(int64_t key, const std::string& name) {
  Query q(*this, "DELETE FROM vals WHERE key = ?1 AND name = ?2");
  if (uint32_t st = q.bind(1, key).bind(2, name).run()) return st;
  return sqlite3_changes(db_) > 0 ? 0 : kErrorNotFound;
}

}  // namespace cipc::registry
