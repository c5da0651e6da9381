// The Linux store itself: where its files live, texts, handles, threads, many processes, and a process
// killed in the middle of a tree delete.
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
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
