// A fresh test key, HKEY_CURRENT_USER\Software\cipc-test-<unique>, removed again after each test.
// On Linux the store is pointed at a temporary folder first, so no test touches the user's registry.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cipc/registry.h"
#include "temp_dir.h"

namespace registry_test {

// Status codes the helpers return.
constexpr uint32_t kOk = 0;
constexpr uint32_t kNotFound = 2;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kInvalidHandle = 6;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kMoreData = 234;
constexpr uint32_t kNoAccess = 998;
constexpr uint32_t kRegistryCorrupt = 1015;
constexpr uint32_t kKeyDeleted = 1018;
constexpr uint32_t kInvalidDatatype = 1804;

// Points the Linux store at folder (CIPC_REGISTRY_DIR); nothing to do for the native registry.
void use_store_folder(const std::string& folder);

// Whether this registry refuses creating a sub-key through a handle without KEY_CREATE_SUB_KEY.
// Windows does; Wine does not enforce it, so there it cannot be checked.
bool enforces_create_right();

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<cipc_test::TempDir>("cipc_registry");
    use_store_folder(store_->str());
    base_ = "Software\\" + cipc_test::unique_name("cipc-test-");
    HKEY key = create_key(HKEY_CURRENT_USER, base_.c_str(), nullptr);
    ASSERT_NE(key, CIPC_INVALID_KEY);
    close_key(key);
  }

  void TearDown() override { delete_key_tree(HKEY_CURRENT_USER, base_.c_str(), nullptr); }

  // Opens base\sub for reading and writing; fails the test when it cannot.
  HKEY open(const char* sub = nullptr) {
    HKEY key = open_key(HKEY_CURRENT_USER, base_.c_str(), sub);
    EXPECT_NE(key, CIPC_INVALID_KEY) << (sub ? sub : "");
    return key;
  }

  // Creates base\sub and closes it again.
  void make(const char* sub) {
    HKEY key = create_key(HKEY_CURRENT_USER, base_.c_str(), sub);
    ASSERT_NE(key, CIPC_INVALID_KEY) << sub;
    close_key(key);
  }

  bool exists(const char* sub) {
    HKEY key = open_key(HKEY_CURRENT_USER, base_.c_str(), sub);
    if (key == CIPC_INVALID_KEY) return false;
    close_key(key);
    return true;
  }

  std::unique_ptr<cipc_test::TempDir> store_;
  std::string base_;
};

}  // namespace registry_test
