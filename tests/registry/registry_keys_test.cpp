// Keys: path joining, rights of opened and created keys, deleting keys and trees, listing, bad handles.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "registry/key_path.h"
#include "registry_fixture.h"

using namespace registry_test;
using cipc::registry::join_key_path;
using cipc::registry::kMaxKeyPath;

TEST(JoinKeyPath, JoinsWithOneBackslashOnlyWhenBothPartsArePresent) {
  struct Case {
    const char* path;
    const char* sub;
    const char* joined;
  } cases[] = {
      {"Software", "Vendor", "Software\\Vendor"},
      {"Software", "", "Software"},
      {"", "Software", "Software"},
      {"Software", nullptr, "Software"},
      {nullptr, "Software", "Software"},
      {nullptr, nullptr, ""},
      {"", "", ""},
      {"a\\b", "c\\d", "a\\b\\c\\d"},
  };
  for (const Case& c : cases) {
    char out[kMaxKeyPath + 1];
    EXPECT_TRUE(join_key_path(out, c.path, c.sub));
    EXPECT_STREQ(out, c.joined) << (c.path ? c.path : "(null)") << " + " << (c.sub ? c.sub : "(null)");
  }
}

TEST(JoinKeyPath, CutsALongerResultTo259Characters) {
  std::string path(200, 'p'), sub(100, 's');
  char out[kMaxKeyPath + 1];
  EXPECT_FALSE(join_key_path(out, path.c_str(), sub.c_str()));
  EXPECT_EQ(std::strlen(out), kMaxKeyPath);
  EXPECT_EQ(std::string(out), (path + "\\" + sub).substr(0, kMaxKeyPath));

  std::string exact(kMaxKeyPath, 'x');
  EXPECT_TRUE(join_key_path(out, exact.c_str(), nullptr));
  EXPECT_EQ(std::string(out), exact);
}

TEST_F(RegistryTest, OpenKeyOpensTheJoinedPath) {
  make("Vendor");
  HKEY vendor = open("Vendor");
  ASSERT_EQ(set_dword_value(vendor, "where", 2), kOk);
  close_key(vendor);
  HKEY base = open();
  ASSERT_EQ(set_dword_value(base, "where", 1), kOk);
  close_key(base);

  // base + "Vendor", base + "", "" + base, and (relative to a handle) both parts absent.
  std::string parent = base_.substr(0, base_.find('\\'));
  std::string leaf = base_.substr(base_.find('\\') + 1);
  struct Case {
    HKEY root;
    std::string path;
    std::string sub;
    uint32_t where;
  } cases[] = {
      {HKEY_CURRENT_USER, base_, "Vendor", 2},
      {HKEY_CURRENT_USER, base_, "", 1},
      {HKEY_CURRENT_USER, "", base_, 1},
      {HKEY_CURRENT_USER, parent, leaf + "\\Vendor", 2},
  };
  for (const Case& c : cases) {
    HKEY key = open_key(c.root, c.path.c_str(), c.sub.c_str());
    ASSERT_NE(key, CIPC_INVALID_KEY) << c.path << " + " << c.sub;
    uint32_t where = 0;
    EXPECT_EQ(get_dword_value(key, "where", &where), kOk);
    EXPECT_EQ(where, c.where) << c.path << " + " << c.sub;
    close_key(key);
  }

  HKEY outer = open();
  HKEY same = open_key(outer, nullptr, nullptr);
  ASSERT_NE(same, CIPC_INVALID_KEY);
  uint32_t where = 0;
  EXPECT_EQ(get_dword_value(same, "where", &where), kOk);
  EXPECT_EQ(where, 1u);
  close_key(same);
  close_key(outer);
}

TEST_F(RegistryTest, BothPathsAbsentOpenTheRootItself) {
  EXPECT_EQ(open_key(HKEY_CURRENT_USER, nullptr, nullptr), HKEY_CURRENT_USER);
  EXPECT_EQ(open_key(HKEY_CURRENT_USER, "", ""), HKEY_CURRENT_USER);
  EXPECT_EQ(close_key(HKEY_CURRENT_USER), kOk);
  EXPECT_TRUE(exists(nullptr));  // closing a root changes nothing
}

TEST_F(RegistryTest, KeyNamesIgnoreCase) {
  make("MixedCase\\Inner");
  std::string upper = base_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  HKEY key = open_key(HKEY_CURRENT_USER, upper.c_str(), "MIXEDCASE\\inner");
  ASSERT_NE(key, CIPC_INVALID_KEY);
  ASSERT_EQ(set_dword_value(key, "Value", 7), kOk);
  uint32_t v = 0;
  EXPECT_EQ(get_dword_value(key, "VALUE", &v), kOk);
  EXPECT_EQ(v, 7u);
  close_key(key);
  // Creating under another case opens the existing key rather than a second one.
  HKEY again = create_key(HKEY_CURRENT_USER, base_.c_str(), "mixedcase\\INNER");
  ASSERT_NE(again, CIPC_INVALID_KEY);
  close_key(again);
  key = open("MixedCase\\Inner");
  EXPECT_EQ(get_dword_value(key, "value", &v), kOk);
  close_key(key);
}

TEST_F(RegistryTest, PathsWithEmptyPartsOrALeadingBackslash) {
  make("a\\b");
  EXPECT_TRUE(exists("a\\\\b"));  // empty parts are skipped
  EXPECT_TRUE(exists("a\\b\\"));
  EXPECT_EQ(open_key(HKEY_CURRENT_USER, ("\\" + base_).c_str(), nullptr), CIPC_INVALID_KEY);
  EXPECT_EQ(create_key(HKEY_CURRENT_USER, ("\\" + base_).c_str(), "x"), CIPC_INVALID_KEY);
  EXPECT_FALSE(exists("x"));
}

TEST_F(RegistryTest, OpeningAMissingKeyFails) {
  EXPECT_EQ(open_key(HKEY_CURRENT_USER, base_.c_str(), "missing"), CIPC_INVALID_KEY);
  EXPECT_FALSE(exists("missing"));  // opening never creates
}

TEST_F(RegistryTest, CreateKeyMakesTheWholePathAndOpensAnExistingKeyWriteOnly) {
  HKEY deep = create_key(HKEY_CURRENT_USER, base_.c_str(), "one\\two\\three");
  ASSERT_NE(deep, CIPC_INVALID_KEY);
  EXPECT_EQ(set_dword_value(deep, "n", 3), kOk);
  close_key(deep);
  EXPECT_TRUE(exists("one"));
  EXPECT_TRUE(exists("one\\two"));

  HKEY existing = create_key(HKEY_CURRENT_USER, base_.c_str(), "one\\two\\three");
  ASSERT_NE(existing, CIPC_INVALID_KEY);
  uint32_t n = 0;
  EXPECT_EQ(get_dword_value(existing, "n", &n), kAccessDenied);
  char text[8];
  EXPECT_EQ(get_sz_value(existing, "n", text, sizeof text), kAccessDenied);
  EXPECT_EQ(set_dword_value(existing, "m", 4), kOk);
  EXPECT_EQ(delete_value(existing, "m"), kOk);
  close_key(existing);

  HKEY reader = open("one\\two\\three");
  EXPECT_EQ(get_dword_value(reader, "n", &n), kOk);
  EXPECT_EQ(n, 3u);
  close_key(reader);
}

TEST_F(RegistryTest, CreatingASubKeyNeedsTheRightToCreateSubKeys) {
  // Neither open_key nor create_key grants KEY_CREATE_SUB_KEY: a new sub-key below their handles is refused
  // on Windows and on Linux. Wine does not enforce this right; there only opening an existing key is checked.
  make("exists");
  HKEY parent = open();
  HKEY child = create_key(parent, "exists", nullptr);
  EXPECT_NE(child, CIPC_INVALID_KEY);  // opening an existing sub-key needs no right on the parent
  close_key(child);
  if (enforces_create_right()) {
    EXPECT_EQ(create_key(parent, "new", nullptr), CIPC_INVALID_KEY);
    EXPECT_FALSE(exists("new"));
  }
  close_key(parent);
}

TEST_F(RegistryTest, DeleteKeyRefusesAKeyWithSubKeys) {
  make("parent\\child");
  EXPECT_EQ(delete_key(HKEY_CURRENT_USER, base_.c_str(), "parent"), kAccessDenied);
  EXPECT_TRUE(exists("parent\\child"));
  EXPECT_EQ(delete_key(HKEY_CURRENT_USER, base_.c_str(), "parent\\child"), kOk);
  EXPECT_EQ(delete_key(HKEY_CURRENT_USER, base_.c_str(), "parent\\child"), kNotFound);
  EXPECT_EQ(delete_key(HKEY_CURRENT_USER, base_.c_str(), "parent"), kOk);
  EXPECT_FALSE(exists("parent"));
}

// An empty joined path would name the key the path is relative to: on Windows the tree delete then
// empties that key (a root too) before it fails. Both deletes refuse it before anything is touched.
TEST_F(RegistryTest, DeletesRefuseAnEmptyPath) {
  make("child\\grandchild");
  HKEY base = open();
  struct Case {
    const char* path;
    const char* sub;
  } cases[] = {{nullptr, nullptr}, {"", ""}, {"", nullptr}, {nullptr, ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(delete_key_tree(base, c.path, c.sub), kInvalidParameter);
    EXPECT_EQ(delete_key(base, c.path, c.sub), kInvalidParameter);
  }
  EXPECT_TRUE(exists("child\\grandchild"));
  close_key(base);
  EXPECT_EQ(delete_key(HKEY_CURRENT_USER, nullptr, nullptr), kInvalidParameter);
}

// Cut to 259 characters, a joined path names another key: just after a backslash the parent itself, or a
// key whose name is the start of the one asked for. Every key helper refuses such a path with 206.
TEST_F(RegistryTest, APathThatWouldBeCutIsRefusedBeforeAnythingIsOpenedOrDeleted) {
  constexpr uint32_t kFilenameExcedRange = 206;
  for (size_t length : {kMaxKeyPath - 1, kMaxKeyPath, kMaxKeyPath - 4}) {
    const std::string parent = base_ + "\\" + std::string(length - base_.size() - 1, 'p');
    ASSERT_EQ(parent.size(), length);
    const std::string cut = (parent + "\\Child").substr(0, kMaxKeyPath);
    HKEY made = create_key(HKEY_CURRENT_USER, parent.c_str(), nullptr);
    ASSERT_NE(made, CIPC_INVALID_KEY) << length;
    close_key(made);

    EXPECT_EQ(delete_key(HKEY_CURRENT_USER, parent.c_str(), "Child"), kFilenameExcedRange) << length;
    EXPECT_EQ(delete_key_tree(HKEY_CURRENT_USER, parent.c_str(), "Child"), kFilenameExcedRange) << length;
    EXPECT_EQ(open_key(HKEY_CURRENT_USER, parent.c_str(), "Child"), CIPC_INVALID_KEY) << length;
    EXPECT_EQ(registry_last_error(), kFilenameExcedRange);
    EXPECT_EQ(create_key(HKEY_CURRENT_USER, parent.c_str(), "Child"), CIPC_INVALID_KEY) << length;
    EXPECT_EQ(registry_last_error(), kFilenameExcedRange);

    HKEY still = open_key(HKEY_CURRENT_USER, parent.c_str(), nullptr);
    EXPECT_NE(still, CIPC_INVALID_KEY) << length;
    EXPECT_EQ(registry_last_error(), kOk);
    close_key(still);
    if (cut.back() != '\\' && cut != parent) {
      EXPECT_EQ(open_key(HKEY_CURRENT_USER, cut.c_str(), nullptr), CIPC_INVALID_KEY) << cut;  // not created
      EXPECT_EQ(registry_last_error(), kNotFound);
    }
    EXPECT_EQ(delete_key(HKEY_CURRENT_USER, parent.c_str(), nullptr), kOk) << length;
  }
}

TEST_F(RegistryTest, DeleteKeyTreeRemovesTwoLevelsOfSubKeys) {
  const char* tree[] = {"tree\\a\\a1", "tree\\a\\a2", "tree\\b\\b1", "tree\\B2", "keep"};
  for (const char* sub : tree) {
    make(sub);
    HKEY key = open(sub);
    EXPECT_EQ(set_sz_value(key, "name", sub), kOk);
    close_key(key);
  }
  EXPECT_EQ(delete_key_tree(HKEY_CURRENT_USER, base_.c_str(), "tree"), kOk);
  EXPECT_FALSE(exists("tree"));
  EXPECT_FALSE(exists("tree\\a\\a1"));
  EXPECT_TRUE(exists("keep"));
  // A key made again under the old name starts empty.
  make("tree\\a");
  HKEY key = open("tree\\a");
  char text[16];
  EXPECT_EQ(get_sz_value(key, "name", text, sizeof text), kNotFound);
  close_key(key);

  EXPECT_EQ(delete_key_tree(HKEY_CURRENT_USER, base_.c_str(), "missing"), kNotFound);
  EXPECT_EQ(delete_key_tree(HKEY_CURRENT_USER, base_.c_str(), "keep"), kOk);  // a leaf
  EXPECT_FALSE(exists("keep"));
}

TEST_F(RegistryTest, DeleteKeyTreeStopsAtASubKeyWhosePathIsTooLong) {
  // base\<filler> is exactly 259 characters and has a child. The child's path, cut to 259 characters, would
  // name the filler key itself and the delete would go round in circles; instead it stops and reports.
  // Making such a child takes a handle with the right to create sub-keys, which the helpers never grant:
  // on the native registry other programs make such keys, and Wine lets the test make one.
  if (enforces_create_right()) GTEST_SKIP() << "no helper can make a key path longer than 259 characters here";
  std::string filler(kMaxKeyPath - base_.size() - 1, 'f');
  HKEY deep = create_key(HKEY_CURRENT_USER, base_.c_str(), filler.c_str());
  ASSERT_NE(deep, CIPC_INVALID_KEY);
  HKEY child = create_key(deep, "child", nullptr);
  ASSERT_NE(child, CIPC_INVALID_KEY);
  close_key(child);

  EXPECT_EQ(delete_key_tree(HKEY_CURRENT_USER, base_.c_str(), nullptr), kAccessDenied);
  EXPECT_TRUE(exists(filler.c_str()));
  EXPECT_EQ(delete_key_tree(deep, "child", nullptr), kOk);
  close_key(deep);
}

TEST_F(RegistryTest, DeleteKeyTreeBelowAnOpenedKey) {
  make("sub\\deeper");
  HKEY base = open();
  EXPECT_EQ(delete_key_tree(base, "sub", nullptr), kOk);
  EXPECT_FALSE(exists("sub"));
  close_key(base);
}

TEST_F(RegistryTest, HandleOfADeletedKey) {
  make("gone");
  HKEY key = open("gone");
  ASSERT_EQ(delete_key(HKEY_CURRENT_USER, base_.c_str(), "gone"), kOk);
  uint32_t v = 0;
  EXPECT_EQ(set_dword_value(key, "v", 1), kKeyDeleted);
  EXPECT_EQ(get_dword_value(key, "v", &v), kKeyDeleted);
  make("gone");  // the handle keeps pointing at the deleted key
  EXPECT_EQ(set_dword_value(key, "v", 1), kKeyDeleted);
  close_key(key);
}

TEST_F(RegistryTest, ClosedAndUnknownHandlesAreRefused) {
  make("k");
  HKEY closed = open("k");
  close_key(closed);
  uint32_t v = 0, size = 4;
  char text[8];
  unsigned char bytes[4];
  for (HKEY bad : {closed, CIPC_INVALID_KEY, static_cast<HKEY>(nullptr)}) {
    EXPECT_EQ(get_dword_value(bad, "v", &v), kInvalidHandle);
    EXPECT_EQ(get_sz_value(bad, "v", text, sizeof text), kInvalidHandle);
    EXPECT_EQ(get_bin_value(bad, "v", bytes, &size), kInvalidHandle);
    EXPECT_EQ(set_dword_value(bad, "v", 1), kInvalidHandle);
    EXPECT_EQ(set_wcs_value(bad, CIPC_WTEXT("v"), CIPC_WTEXT("x")), kInvalidHandle);
    EXPECT_EQ(delete_value(bad, "v"), kInvalidHandle);
    EXPECT_EQ(delete_key(bad, "k", nullptr), kInvalidHandle);
    EXPECT_EQ(delete_key_tree(bad, "k", nullptr), kInvalidHandle);
    EXPECT_EQ(open_key(bad, "k", nullptr), CIPC_INVALID_KEY);
    EXPECT_EQ(create_key(bad, "k", nullptr), CIPC_INVALID_KEY);
    EXPECT_EQ(close_key(bad), kOk);  // close_key reports nothing
  }
}

namespace registry_test {

// Everything enum_sub_key or enum_value lists under base\sub, sorted: Windows lists in its own order.
std::vector<std::string> listed(const std::string& path, bool values, std::vector<uint32_t>* types = nullptr) {
  std::vector<std::pair<std::string, uint32_t>> found;
  for (uint32_t i = 0;; ++i) {
    char name[64];
    uint32_t type = 0;
    const uint32_t rc = values ? enum_value(HKEY_CURRENT_USER, path.c_str(), i, name, sizeof name, &type)
                               : enum_sub_key(HKEY_CURRENT_USER, path.c_str(), i, name, sizeof name);
    if (rc == 259) break;
    EXPECT_EQ(rc, kOk) << path << " #" << i;
    if (rc != kOk || i > 100) break;
    found.emplace_back(name, type);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (const auto& [name, type] : found) {
    names.push_back(name);
    if (types) types->push_back(type);
  }
  return names;
}

TEST_F(RegistryTest, ListsSubKeysAndValuesWithTheirTypes) {
  make("list\\b");
  make("list\\a\\deeper");
  HKEY key = open("list");
  ASSERT_EQ(set_sz_value(key, "text", "x"), kOk);
  ASSERT_EQ(set_dword_value(key, "number", 1), kOk);
  ASSERT_EQ(set_bin_value(key, "bytes", "\1", 1), kOk);
  close_key(key);

  const std::string path = base_ + "\\list";
  EXPECT_EQ(listed(path, false), (std::vector<std::string>{"a", "b"}));
  std::vector<uint32_t> types;
  EXPECT_EQ(listed(path, true, &types), (std::vector<std::string>{"bytes", "number", "text"}));
  EXPECT_EQ(types, (std::vector<uint32_t>{REG_BINARY, REG_DWORD, REG_SZ}));
  EXPECT_TRUE(listed(path + "\\b", true).empty());

  char small[3];
  uint32_t type = 0;
  EXPECT_EQ(enum_value(HKEY_CURRENT_USER, path.c_str(), 0, small, sizeof small, &type), kMoreData);
  EXPECT_EQ(enum_sub_key(HKEY_CURRENT_USER, (path + "\\missing").c_str(), 0, small, sizeof small), kNotFound);
  EXPECT_EQ(enum_value(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, &type), kInvalidParameter);
}

}  // namespace registry_test
