// The store's schema and its readable view.
#include "registry/sqlite/store_schema.h"

#include <string>

#include "registry/sqlite/store.h"

namespace cipc::registry {

namespace {

constexpr const char* kTables =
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
    "  narrow INTEGER NOT NULL DEFAULT 0,"
    "  PRIMARY KEY(key, name)) WITHOUT ROWID;"
    "INSERT OR IGNORE INTO keys(id, parent, name) VALUES(1, 0, '');";

constexpr const char* kAddNarrowColumn = "ALTER TABLE vals ADD COLUMN narrow INTEGER NOT NULL DEFAULT 0;";

// The value of the byte at position pos (1-based) of v.data: its place in a blob of all 256 byte values.
std::string byte_at(const std::string& pos) {
  static const std::string all_bytes = [] {
    static const char hex[] = "0123456789ABCDEF";
    std::string s = "X'";
    for (int b = 0; b < 256; ++b) {
      s += hex[b >> 4];
      s += hex[b & 15];
    }
    return s + "'";
  }();
  return "(instr(" + all_bytes + ", substr(v.data, " + pos + ", 1)) - 1)";
}

// The UTF-16LE unit at byte position pos; 0 past the end.
std::string unit_at(const std::string& pos) { return "(" + byte_at(pos) + " + 256 * " + byte_at(pos + " + 1") + ")"; }

// UTF-16LE data decoded unit by unit (a surrogate pair as one character, a lone surrogate as U+FFFD),
// each zero written as a line feed so that the parts of a multi-text show one per line.
std::string utf16_text() {
  const std::string u = unit_at("pos"), next = unit_at("pos + 2");
  const std::string pair = "(" + u + " BETWEEN 55296 AND 56319 AND " + next + " BETWEEN 56320 AND 57343)";
  return "(WITH RECURSIVE d(pos, out) AS (SELECT 1, '' UNION ALL "
         "SELECT pos + CASE WHEN " + pair + " THEN 4 ELSE 2 END, out || CASE "
         "WHEN " + u + " = 0 THEN char(10) "
         "WHEN " + pair + " THEN char(65536 + (" + u + " - 55296) * 1024 + " + next + " - 56320) "
         "WHEN " + u + " BETWEEN 55296 AND 57343 THEN char(65533) "
         "ELSE char(" + u + ") END "
         "FROM d WHERE pos < length(v.data)) "
         "SELECT out FROM d ORDER BY pos DESC LIMIT 1)";
}

// Narrow data byte for byte, each zero written as a line feed (replace() cannot look for a zero).
std::string narrow_text() {
  return "(WITH RECURSIVE d(pos, out) AS (SELECT 1, '' UNION ALL "
         "SELECT pos + 1, out || CASE WHEN " + byte_at("pos") + " = 0 THEN char(10) "
         "ELSE CAST(substr(v.data, pos, 1) AS TEXT) END "
         "FROM d WHERE pos <= length(v.data)) "
         "SELECT out FROM d ORDER BY pos DESC LIMIT 1)";
}

std::string view_sql() {
  return "CREATE VIEW registry_values AS "
         "WITH RECURSIVE paths(id, path) AS ("
         "  SELECT id, '' FROM keys WHERE id = 1"
         "  UNION ALL SELECT k.id, CASE WHEN p.path = '' THEN k.name ELSE p.path || '\\' || k.name END"
         "  FROM keys k JOIN paths p ON k.parent = p.id) "
         "SELECT p.path AS key_path, v.name AS name, "
         "CASE v.type WHEN 0 THEN 'REG_NONE' WHEN 1 THEN 'REG_SZ' WHEN 2 THEN 'REG_EXPAND_SZ' "
         "WHEN 3 THEN 'REG_BINARY' WHEN 4 THEN 'REG_DWORD' WHEN 5 THEN 'REG_DWORD_BIG_ENDIAN' "
         "WHEN 6 THEN 'REG_LINK' WHEN 7 THEN 'REG_MULTI_SZ' WHEN 11 THEN 'REG_QWORD' "
         "ELSE 'type ' || v.type END AS type_name, "
         "CASE WHEN v.type NOT IN (1, 2, 7) THEN NULL "
         "WHEN v.narrow THEN rtrim(" + narrow_text() + ", char(10)) "
         "ELSE rtrim(" + utf16_text() + ", char(10)) END AS text "
         "FROM vals v JOIN paths p ON p.id = v.key;";
}

uint32_t exec(sqlite3* db, const std::string& sql) {
  return sqlite_status(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
}

uint32_t user_version(sqlite3* db, int* version) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) *version = sqlite3_column_int(stmt, 0);
  sqlite3_finalize(stmt);
  return rc == SQLITE_ROW ? 0 : sqlite_status(rc);
}

}  // namespace

uint32_t schema_is_current(sqlite3* db, bool* current) {
  int version = 0;
  if (uint32_t rc = user_version(db, &version)) return rc;
  *current = version >= kSchemaVersion;
  return 0;
}

uint32_t set_up_schema(sqlite3* db) {
  int version = 0;
  if (uint32_t rc = user_version(db, &version)) return rc;
  if (version >= kSchemaVersion) return 0;
  if (uint32_t rc = exec(db, kTables)) return rc;
  if (version == 1) {
    if (uint32_t rc = exec(db, kAddNarrowColumn)) return rc;
  }
  if (uint32_t rc = exec(db, "DROP VIEW IF EXISTS registry_values;")) return rc;
  if (uint32_t rc = exec(db, view_sql())) return rc;
  return exec(db, "PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";");
}

}  // namespace cipc::registry
