// The Linux store itself: where its files live, texts, handles, threads, many processes, and a process
// killed in the middle of a tree delete.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "registry/sqlite/store_location.h"
#include "registry_fixture.h"

using namespace registry_test;
using cipc::registry::StoreEnvironment;
using cipc::registry::store_folder;

namespace fs = std::filesystem;

TEST(StoreFolder, FollowsThePlatformConventions) {
  struct Case {
    HKEY root;
    StoreEnvironment env;
    std::string folder;
  } cases[] = {
      {HKEY_CURRENT_USER, {"/tmp/reg", "/x/data", "/home/u", true}, "/tmp/reg"},
      {HKEY_LOCAL_MACHINE, {"/tmp/reg", "", "/home/u", true}, "/tmp/reg"},
      {HKEY_CURRENT_USER, {"", "/x/data", "/home/u", true}, "/x/data/cipc/registry"},
      {HKEY_CURRENT_USER, {"", "", "/home/u", true}, "/home/u/.local/share/cipc/registry"},
      {HKEY_CURRENT_USER, {"", "relative", "/home/u", false}, "/home/u/.local/share/cipc/registry"},
      {HKEY_LOCAL_MACHINE, {"", "", "/home/u", true}, "/var/lib/cipc/registry"},
      {HKEY_USERS, {"", "", "/home/u", true}, "/var/lib/cipc/registry"},
      {HKEY_LOCAL_MACHINE, {"", "/x/data", "/home/u", false}, "/x/data/cipc/registry"},
      {HKEY_CURRENT_USER, {"", "", "", false}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store_folder(c.root, c.env), c.folder)
        << c.env.registry_dir << "|" << c.env.xdg_data_home << "|" << c.env.home << "|" << c.env.machine_dir_writable;
  }
  EXPECT_EQ(cipc::registry::root_file_name(HKEY_LOCAL_MACHINE), "HKEY_LOCAL_MACHINE.db");
  EXPECT_EQ(cipc::registry::root_file_name(HKEY_PERFORMANCE_DATA), "");
}

// The per-user store in a folder that already existed, open to others (made by mkdir -p, say): its files,
// which took the rights the process's umask leaves (0644), are the user's alone.
TEST_F(RegistryTest, APerUserStoreIsPrivateAlsoInAFolderOpenToOthers) {
  cipc_test::TempDir data("cipc_registry_xdg");
  const fs::path folder = data.path() / "cipc" / "registry";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const mode_t old_umask = umask(022);
  unsetenv("CIPC_REGISTRY_DIR");
  setenv("XDG_DATA_HOME", data.str().c_str(), 1);
  HKEY key = create_key(HKEY_CURRENT_USER, "Software\\Private", nullptr);
  EXPECT_NE(key, CIPC_INVALID_KEY);
  EXPECT_EQ(set_dword_value(key, "n", 1), kOk);
  for (const char* name : {"HKEY_CURRENT_USER.db", "HKEY_CURRENT_USER.db-wal", "HKEY_CURRENT_USER.db-shm"}) {
    struct stat st{};
    ASSERT_EQ(stat((folder / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 077, 0u) << name << " has mode " << std::oct << (st.st_mode & 0777);
  }
  close_key(key);
  unsetenv("XDG_DATA_HOME");
  umask(old_umask);
  use_store_folder(store_->str());
}

TEST_F(RegistryTest, EachRootHasItsOwnDatabaseInTheConfiguredFolder) {
  HKEY machine = create_key(HKEY_LOCAL_MACHINE, base_.c_str(), nullptr);
  ASSERT_NE(machine, CIPC_INVALID_KEY);
  close_key(machine);
  EXPECT_TRUE(fs::exists(store_->path() / "HKEY_CURRENT_USER.db"));
  EXPECT_TRUE(fs::exists(store_->path() / "HKEY_LOCAL_MACHINE.db"));
  make("OnlyInUser");
  EXPECT_EQ(open_key(HKEY_LOCAL_MACHINE, base_.c_str(), "OnlyInUser"), CIPC_INVALID_KEY);
  EXPECT_EQ(open_key(HKEY_PERFORMANCE_DATA, nullptr, nullptr), CIPC_INVALID_KEY);

  // Another folder is another store at once; handles opened before keep theirs.
  HKEY before = open();
  cipc_test::TempDir other("cipc_registry_other");
  use_store_folder(other.str());
  EXPECT_EQ(open_key(HKEY_CURRENT_USER, base_.c_str(), nullptr), CIPC_INVALID_KEY);
  EXPECT_EQ(set_dword_value(before, "still", 1), kOk);
  close_key(before);
  use_store_folder(store_->str());
  HKEY key = open();
  uint32_t v = 0;
  EXPECT_EQ(get_dword_value(key, "still", &v), kOk);
  close_key(key);
}

TEST_F(RegistryTest, KeyNamesKeepTheirCase) {
  make("MixedCase");
  make("mixedcase\\Child");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((store_->str() + "/HKEY_CURRENT_USER.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT name FROM keys WHERE name LIKE 'mixedcase'", -1, &stmt, nullptr),
            SQLITE_OK);
  std::vector<std::string> names;
  while (sqlite3_step(stmt) == SQLITE_ROW) names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  EXPECT_EQ(names, std::vector<std::string>{"MixedCase"});
}

TEST_F(RegistryTest, NarrowTextsAreUtf8WideTextsUtf16) {
  HKEY key = open();
  const char* utf8 = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // U+00E9 U+20AC U+1F600
  ASSERT_EQ(set_sz_value(key, "text", utf8), kOk);
  cipc_wchar_t wide[8] = {};
  ASSERT_EQ(get_wcs_value(key, u"text", wide, sizeof wide), kOk);
  const cipc_wchar_t expected[] = {0x00E9, 0x20AC, 0xD83D, 0xDE00, 0};
  EXPECT_EQ(std::u16string(wide), std::u16string(expected));
  char back[16];
  ASSERT_EQ(get_sz_value(key, "text", back, 10), kOk);  // 9 bytes and the terminator
  EXPECT_STREQ(back, utf8);

  // Broken UTF-8 and lone surrogates become U+FFFD; nothing is read beyond the text.
  ASSERT_EQ(set_sz_value(key, "broken", "a\xC3(\xF0\x9F"), kOk);
  ASSERT_EQ(get_wcs_value(key, u"broken", wide, sizeof wide), kOk);
  EXPECT_EQ(std::u16string(wide), u"a\uFFFD(\uFFFD\uFFFD");
  const cipc_wchar_t lone[] = {u'x', 0xD800, 0};
  ASSERT_EQ(set_wcs_value(key, u"lone", lone), kOk);
  ASSERT_EQ(get_sz_value(key, "lone", back, sizeof back), kOk);
  EXPECT_STREQ(back, "x\xEF\xBF\xBD");
  close_key(key);
}

TEST_F(RegistryTest, AClosedHandleStaysClosedWhenItsSlotIsReused) {
  make("a");
  make("b");
  HKEY first = open("a");
  close_key(first);
  HKEY second = open("b");
  EXPECT_NE(second, first);
  EXPECT_EQ(set_dword_value(first, "v", 1), kInvalidHandle);
  EXPECT_EQ(set_dword_value(second, "v", 2), kOk);
  close_key(second);
  EXPECT_EQ(close_key(first), kOk);
  HKEY a = open("a");
  uint32_t v = 0;
  EXPECT_EQ(get_dword_value(a, "v", &v), kNotFound);
  close_key(a);
}

TEST_F(RegistryTest, ThreadsShareHandlesAndTheStore) {
  constexpr int kThreads = 8, kRounds = 100;
  HKEY shared = open();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string sub = "t" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        HKEY own = create_key(HKEY_CURRENT_USER, base_.c_str(), sub.c_str());
        std::string name = sub + "_" + std::to_string(i);
        if (own == CIPC_INVALID_KEY || set_dword_value(own, "n", i) != 0 ||
            set_dword_value(shared, name.c_str(), i) != 0) {
          ++failures;
        }
        close_key(own);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
      uint32_t v = 0;
      ASSERT_EQ(get_dword_value(shared, name.c_str(), &v), kOk) << name;
      EXPECT_EQ(v, static_cast<uint32_t>(i));
    }
  }
  close_key(shared);
}

TEST_F(RegistryTest, TwoProcessesWritingIntoOneKeyLoseNothing) {
  constexpr int kCount = 1000;
  std::string path = base_ + "\\shared";
  cipc_test::ChildProcess a, b;
  ASSERT_TRUE(a.start(cipc_test::helper_path("registry_peer"), {"write", path, "a", std::to_string(kCount)}));
  ASSERT_TRUE(b.start(cipc_test::helper_path("registry_peer"), {"write", path, "b", std::to_string(kCount)}));
  int code_a = -1, code_b = -1;
  ASSERT_TRUE(a.wait(60000, &code_a));
  ASSERT_TRUE(b.wait(60000, &code_b));
  EXPECT_EQ(code_a, 0);
  EXPECT_EQ(code_b, 0);

  HKEY key = open("shared");
  int present = 0;
  for (const char* prefix : {"a", "b"}) {
    for (int i = 0; i < kCount; ++i) {
      uint32_t v = 0;
      std::string name = prefix + std::to_string(i);
      if (get_dword_value(key, name.c_str(), &v) == kOk && v == static_cast<uint32_t>(i)) ++present;
    }
  }
  EXPECT_EQ(present, 2 * kCount);
  close_key(key);
}

namespace {

// Points the roots at another folder for a moment, so that this process's connection to the store in
// folder closes (no handle may hold it) and its next use connects anew.
void drop_connection(const std::string& folder) {
  cipc_test::TempDir elsewhere("cipc_registry_elsewhere");
  use_store_folder(elsewhere.str());
  EXPECT_EQ(open_key(HKEY_CURRENT_USER, nullptr, nullptr), HKEY_CURRENT_USER);
  use_store_folder(folder);
}

}  // namespace

// Another process in the middle of a change: a process that connects only then still reads at once (a wait
// for the lock would last the store's busy time-out and then fail with 170), and its write waits for the
// other's commit.
TEST_F(RegistryTest, ReadsGoOnWhileAnotherProcessHoldsTheWriteLock) {
  make("busy");
  HKEY key = open("busy");
  ASSERT_EQ(set_dword_value(key, "n", 7), kOk);
  close_key(key);
  drop_connection(store_->str());

  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open((store_->str() + "/HKEY_CURRENT_USER.db").c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  key = open_key(HKEY_CURRENT_USER, base_.c_str(), "busy");
  ASSERT_NE(key, CIPC_INVALID_KEY) << registry_last_error();
  uint32_t v = 0;
  EXPECT_EQ(get_dword_value(key, "n", &v), kOk);
  EXPECT_EQ(v, 7u);

  std::atomic<bool> committing{false};
  std::thread commit([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    committing = true;
    sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
  });
  EXPECT_EQ(set_dword_value(key, "m", 8), kOk);
  EXPECT_TRUE(committing);
  commit.join();
  close_key(key);
  sqlite3_close(writer);
}

namespace {

// True while another connection holds the database's write lock.
bool write_lock_held(sqlite3* db) {
  int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return rc == SQLITE_BUSY;
}

}  // namespace

TEST_F(RegistryTest, ATreeDeleteKilledHalfWayLeavesTheTreeWhole) {
  constexpr int kBranches = 30, kLeaves = 30;
  std::vector<std::string> keys;
  for (int i = 0; i < kBranches; ++i) {
    for (int j = 0; j < kLeaves; ++j) keys.push_back("tree\\b" + std::to_string(i) + "\\l" + std::to_string(j));
  }
  auto count_present = [&] {
    int n = 0;
    for (const std::string& k : keys) n += exists(k.c_str()) ? 1 : 0;
    return n;
  };

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((store_->str() + "/HKEY_CURRENT_USER.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 0);
  int killed_half_way = 0;
  for (int round = 0; round < 3; ++round) {
    for (const std::string& k : keys) make(k.c_str());
    std::string ready = store_->str() + "/ready" + std::to_string(round);
    cipc_test::ChildProcess peer;
    ASSERT_TRUE(peer.start(cipc_test::helper_path("registry_peer"), {"delete-tree", base_ + "\\tree", ready}));
    while (!fs::exists(ready) && peer.running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Kill it while its delete holds the write lock, that is with the tree half gone inside its transaction.
    int code = -1;
    while (!peer.wait(0, &code)) {
      if (write_lock_held(db)) {
        peer.kill();
        ++killed_half_way;
        break;
      }
    }
    int present = count_present();
    EXPECT_TRUE(present == 0 || present == static_cast<int>(keys.size())) << present << " of " << keys.size();
    // The store goes on working after the kill.
    ASSERT_EQ(delete_key_tree(HKEY_CURRENT_USER, base_.c_str(), "tree"), kOk);
    EXPECT_EQ(count_present(), 0);
  }
  EXPECT_GT(killed_half_way, 0) << "every delete finished before it could be killed";

  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ok");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

namespace {

// The rows of sql on the database file, every column as text ("<null>" for NULL).
std::vector<std::vector<std::string>> rows_of(const std::string& file, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
          row.emplace_back(text ? std::string(text, sqlite3_column_bytes(stmt, i)) : "<null>");
        }
        rows.push_back(std::move(row));
      }
    } else {
      rows.push_back({"error: " + std::string(sqlite3_errmsg(db))});
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rows;
}

// A copy of the database file alone, without the journal beside it, as a backup would take it.
std::string copy_of_database(const fs::path& folder) {
  const fs::path copy = folder / "copy.db";
  fs::copy_file(folder / "HKEY_CURRENT_USER.db", copy, fs::copy_options::overwrite_existing);
  return copy.string();
}

}  // namespace

TEST_F(RegistryTest, NarrowTextsKeepTheirBytes) {
  HKEY key = open();
  const std::string texts[] = {"caf\xE9", "\xFF\xFE", "\xC0\x80 overlong", "\xED\xA0\x80 surrogate", "plain"};
  for (const std::string& text : texts) {
    ASSERT_EQ(set_sz_value(key, "sz", text.c_str()), kOk);
    ASSERT_EQ(set_expand_sz_value(key, "expand", text.c_str()), kOk);
    const std::string multi = text + '\0' + text + '\0' + '\0';
    ASSERT_EQ(set_multi_sz_value(key, "multi", multi.data(), static_cast<uint32_t>(multi.size())), kOk);
    for (const char* name : {"sz", "expand", "multi"}) {
      const std::string expected = std::string(name) == "multi" ? multi : text + '\0';
      char bytes[64];
      uint32_t size = sizeof bytes;
      EXPECT_EQ(get_bin_value(key, name, bytes, &size), kInvalidDatatype);  // the query itself succeeds
      EXPECT_EQ(std::string(bytes, size), expected) << name << ": " << text;
    }
    char back[64];
    ASSERT_EQ(get_sz_value(key, "sz", back, sizeof back), kOk);
    EXPECT_STREQ(back, text.c_str());
  }
  // The wide calls still see a narrow text converted, invalid bytes as U+FFFD.
  ASSERT_EQ(set_sz_value(key, "cafe", "caf\xE9"), kOk);
  cipc_wchar_t wide[8] = {};
  ASSERT_EQ(get_wcs_value(key, u"cafe", wide, sizeof wide), kOk);
  EXPECT_EQ(std::u16string(wide), u"caf\uFFFD");
  close_key(key);
}

// Value names {0xD800, 'x'} and {0xD801, 'x'} are two names, and wide texts come back unit for unit.
TEST_F(RegistryTest, WideNamesAndTextsRoundTripExactly) {
  HKEY key = open();
  const cipc_wchar_t first[] = {0xD800, u'x', 0}, second[] = {0xD801, u'x', 0};
  const cipc_wchar_t text_one[] = {0xDC00, u'1', 0xD800, 0}, text_two[] = {u'2', 0xDFFF, 0};
  ASSERT_EQ(set_wcs_value(key, first, text_one), kOk);
  ASSERT_EQ(set_wcs_value(key, second, text_two), kOk);
  cipc_wchar_t back[8] = {};
  ASSERT_EQ(get_wcs_value(key, first, back, sizeof back), kOk);
  EXPECT_EQ(std::u16string(back), std::u16string(text_one));
  ASSERT_EQ(get_wcs_value(key, second, back, sizeof back), kOk);
  EXPECT_EQ(std::u16string(back), std::u16string(text_two));
  const cipc_wchar_t replacement[] = {0xFFFD, u'x', 0};
  EXPECT_EQ(get_wcs_value(key, replacement, back, sizeof back), kNotFound);
  close_key(key);
}

// A store written before texts kept their form: every text there is UTF-16LE, and stays readable both ways.
TEST_F(RegistryTest, AStoreOfTheFormerVersionStaysReadable) {
  cipc_test::TempDir old_store("cipc_registry_v1");
  const std::string file = old_store.str() + "/HKEY_CURRENT_USER.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const char* v1 =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
        "  name TEXT NOT NULL COLLATE NOCASE, UNIQUE(parent, name));"
        "CREATE TABLE vals(key INTEGER NOT NULL, name TEXT NOT NULL COLLATE NOCASE, type INTEGER NOT NULL,"
        "  data BLOB NOT NULL, PRIMARY KEY(key, name)) WITHOUT ROWID;"
        "INSERT INTO keys(id, parent, name) VALUES(1, 0, ''), (2, 1, 'Old');"
        "INSERT INTO vals VALUES(2, 'text', 1, x'6300E900AC2000000000'), (2, 'n', 4, x'2A000000');"
        "PRAGMA user_version = 1;";
    ASSERT_EQ(sqlite3_exec(db, v1, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  use_store_folder(old_store.str());
  HKEY key = open_key(HKEY_CURRENT_USER, "Old", nullptr);
  ASSERT_NE(key, CIPC_INVALID_KEY);
  char narrow[16];
  ASSERT_EQ(get_sz_value(key, "text", narrow, sizeof narrow), kOk);
  EXPECT_STREQ(narrow, "c\xC3\xA9\xE2\x82\xAC");
  cipc_wchar_t wide[8] = {};
  ASSERT_EQ(get_wcs_value(key, u"text", wide, sizeof wide), kOk);
  EXPECT_EQ(std::u16string(wide), u"c\u00E9\u20AC");
  uint32_t n = 0;
  EXPECT_EQ(get_dword_value(key, "n", &n), kOk);
  EXPECT_EQ(n, 42u);
  ASSERT_EQ(set_sz_value(key, "new", "caf\xE9"), kOk);  // and the upgraded store takes the new form
  ASSERT_EQ(get_sz_value(key, "new", narrow, sizeof narrow), kOk);
  EXPECT_STREQ(narrow, "caf\xE9");
  close_key(key);
  EXPECT_EQ(rows_of(file, "PRAGMA user_version"), (std::vector<std::vector<std::string>>{{"2"}}));
  use_store_folder(store_->str());
}

TEST_F(RegistryTest, TheDatabaseFileAloneHoldsTheData) {
  HKEY key = open();
  ASSERT_EQ(set_dword_value(key, "closed", 1), kOk);
  close_key(key);  // the last handle of the store
  const std::string select = "SELECT count(*) FROM vals WHERE name = ";
  EXPECT_EQ(rows_of(copy_of_database(store_->path()), select + "'closed'"),
            (std::vector<std::vector<std::string>>{{"1"}}));

  // A process that exits with a key still open.
  ASSERT_EQ(cipc_test::run_child(cipc_test::helper_path("registry_peer"),
                                 {"write-and-exit", base_ + "\\exited", "left", "open"}),
            0);
  EXPECT_EQ(rows_of(copy_of_database(store_->path()), select + "'left'"),
            (std::vector<std::vector<std::string>>{{"1"}}));

  // A change through a root while no handle is open.
  ASSERT_EQ(delete_key(HKEY_CURRENT_USER, base_.c_str(), "exited"), kOk);
  EXPECT_EQ(rows_of(copy_of_database(store_->path()), select + "'left'"),
            (std::vector<std::vector<std::string>>{{"0"}}));
}

TEST_F(RegistryTest, TheViewShowsEachValueWithItsPathTypeAndText) {
  make("View\\Inner");
  HKEY key = open("View\\Inner");
  const char multi[] = "one\0two\0";
  ASSERT_EQ(set_sz_value(key, "a narrow", "h\xC3\xA9llo"), kOk);
  ASSERT_EQ(set_wcs_value(key, u"b wide", u"w\u00E9 \U0001F600"), kOk);
  const cipc_wchar_t lone[] = {u'x', 0xD800, 0};
  ASSERT_EQ(set_wcs_value(key, u"c lone", lone), kOk);
  ASSERT_EQ(set_multi_sz_value(key, "d multi", multi, sizeof multi), kOk);
  ASSERT_EQ(set_expand_sz_value(key, "e expand", "%HOME%"), kOk);
  ASSERT_EQ(set_dword_value(key, "f number", 7), kOk);
  close_key(key);
  const std::string path = base_ + "\\View\\Inner";
  const std::vector<std::vector<std::string>> expected = {
      {path, "a narrow", "REG_SZ", "h\xC3\xA9llo"},
      {path, "b wide", "REG_SZ", "w\xC3\xA9 \xF0\x9F\x98\x80"},
      {path, "c lone", "REG_SZ", "x\xEF\xBF\xBD"},
      {path, "d multi", "REG_MULTI_SZ", "one\ntwo"},
      {path, "e expand", "REG_EXPAND_SZ", "%HOME%"},
      {path, "f number", "REG_DWORD", "<null>"},
  };
  EXPECT_EQ(rows_of(store_->str() + "/HKEY_CURRENT_USER.db",
                    "SELECT key_path, name, type_name, text FROM registry_values ORDER BY name"),
            expected);
}

// Rows a user adds with the sqlite3 tool whose names no registry key can have: an empty name would list as
// the key itself (a tree delete recursed into it until the stack overflowed), a name with a backslash or
// a zero as some other key. They stay out of listings, and a tree delete around them is refused whole.
TEST_F(RegistryTest, KeysWithNamesNoKeyCanHaveAreNotListed) {
  make("Odd\\fine");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((store_->str() + "/HKEY_CURRENT_USER.db").c_str(), &db), SQLITE_OK);
  const std::string odd_id = "(SELECT id FROM keys WHERE name = 'Odd')";
  const std::string insert = "INSERT INTO keys(parent, name) VALUES(" + odd_id + ", ";
  for (const char* name : {"''", "'a\\b'", "'\\'", "CAST(X'00' AS TEXT)", "CAST(X'610062' AS TEXT)", "X'41'"}) {
    ASSERT_EQ(sqlite3_exec(db, (insert + name + ")").c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << name;
  }
  const std::string odd = base_ + "\\Odd";
  char name[64];
  ASSERT_EQ(enum_sub_key(HKEY_CURRENT_USER, odd.c_str(), 0, name, sizeof name), kOk);
  EXPECT_STREQ(name, "fine");
  EXPECT_EQ(enum_sub_key(HKEY_CURRENT_USER, odd.c_str(), 1, name, sizeof name), 259u);

  EXPECT_EQ(delete_key_tree(HKEY_CURRENT_USER, odd.c_str(), nullptr), kAccessDenied);
  EXPECT_TRUE(exists("Odd\\fine"));
  ASSERT_EQ(sqlite3_exec(db, ("DELETE FROM keys WHERE parent = " + odd_id + " AND name <> 'fine'").c_str(), nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(delete_key_tree(HKEY_CURRENT_USER, odd.c_str(), nullptr), kOk);
}

// Values edited by hand with the sqlite3 tool. A REG_DWORD of other than 4 bytes filled only part of the
// caller's number and called it a success; a type beyond 32 bits was read as its low bits (a REG_SZ here),
// and one written as text as REG_NONE.
TEST_F(RegistryTest, HandEditedValuesAreReadSanelyOrRefused) {
  HKEY key = open();
  const struct {
    const char* name;
    const char* edit;
    uint32_t dword_read;
    uint32_t sz_read;
  } cases[] = {
      {"short", "data = X'0102'", kInvalidDatatype, kInvalidDatatype},
      {"empty", "data = X''", kInvalidDatatype, kInvalidDatatype},
      {"huge type", "type = 4294967297, data = X'6100'", kRegistryCorrupt, kRegistryCorrupt},
      {"negative type", "type = -1", kRegistryCorrupt, kRegistryCorrupt},
      {"text type", "type = 'REG_SZ'", kRegistryCorrupt, kRegistryCorrupt},
      {"text number", "type = '4'", kOk, kInvalidDatatype},  // the column's affinity makes it the number 4
  };
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((store_->str() + "/HKEY_CURRENT_USER.db").c_str(), &db), SQLITE_OK);
  for (const auto& c : cases) {
    ASSERT_EQ(set_dword_value(key, c.name, 0), kOk);
    const std::string edit = std::string("UPDATE vals SET ") + c.edit + " WHERE name = '" + c.name + "'";
    ASSERT_EQ(sqlite3_exec(db, edit.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << edit;
  }
  sqlite3_close(db);
  for (const auto& c : cases) {
    uint32_t number = 0xAAAAAAAA;
    EXPECT_EQ(get_dword_value(key, c.name, &number), c.dword_read) << c.name;
    char text[8];
    EXPECT_EQ(get_sz_value(key, c.name, text, sizeof text), c.sz_read) << c.name;
  }
  close_key(key);
}

// A child made by fork() goes on using the registry (a handle of the parent's, and new keys) while the
// parent does too, and after the parent closed its store: each process on a connection of its own, so
// neither acts on the other's locks or journal, nothing is lost and the database stays sound.
TEST_F(RegistryTest, AForkedChildUsesAConnectionOfItsOwn) {
  const fs::path parent_closed = store_->path() / "parent-closed";
  HKEY key = open();
  ASSERT_EQ(set_dword_value(key, "parent before", 1), kOk);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = set_dword_value(key, "child", 2) == 0;
    while (!fs::exists(parent_closed)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    HKEY own = create_key(HKEY_CURRENT_USER, base_.c_str(), "made by child");
    ok = ok && own != CIPC_INVALID_KEY && set_dword_value(own, "child too", 3) == 0;
    std::exit(ok ? 0 : 1);  // with both keys open
  }
  ASSERT_EQ(set_dword_value(key, "parent after", 4), kOk);
  close_key(key);
  drop_connection(store_->str());  // the parent's connection to this store closes
  { std::ofstream(parent_closed.string()).put('x'); }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  uint32_t v = 0;
  key = open();
  for (const char* name : {"parent before", "child", "parent after"}) EXPECT_EQ(get_dword_value(key, name, &v), kOk) << name;
  close_key(key);
  EXPECT_TRUE(exists("made by child"));
  key = open_key(HKEY_CURRENT_USER, base_.c_str(), "made by child");
  EXPECT_EQ(get_dword_value(key, "child too", &v), kOk);
  close_key(key);
  EXPECT_EQ(rows_of(store_->str() + "/HKEY_CURRENT_USER.db", "PRAGMA integrity_check"),
            (std::vector<std::vector<std::string>>{{"ok"}}));
}

// Five processes making their first change at once in a store folder that does not exist yet.
TEST(RegistryStoreCreation, ProcessesCreatingANewStoreAtOnceAllSucceed) {
  constexpr int kProcesses = 5, kKeys = 20;
  for (int round = 0; round < 3; ++round) {
    cipc_test::TempDir top("cipc_registry_new");
    const std::string folder = top.str() + "/not/yet";
    const std::string go = top.str() + "/go";
    std::vector<std::unique_ptr<cipc_test::ChildProcess>> peers;
    for (int p = 0; p < kProcesses; ++p) {
      peers.push_back(std::make_unique<cipc_test::ChildProcess>());
      ASSERT_TRUE(peers.back()->start(cipc_test::helper_path("registry_peer"),
                                      {"create-keys", "Software\\p" + std::to_string(p), std::to_string(kKeys), go},
                                      {"CIPC_REGISTRY_DIR=" + folder}));
    }
    if (FILE* f = std::fopen(go.c_str(), "w")) std::fclose(f);
    for (auto& peer : peers) {
      int code = -1;
      ASSERT_TRUE(peer->wait(60000, &code));
      EXPECT_EQ(code, 0) << "round " << round;
    }
    EXPECT_EQ(rows_of(folder + "/HKEY_CURRENT_USER.db", "SELECT count(*) FROM keys WHERE name LIKE 'k%'"),
              (std::vector<std::vector<std::string>>{{std::to_string(kProcesses * kKeys)}}));
  }
}
