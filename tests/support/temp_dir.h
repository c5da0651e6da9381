// A fresh folder for one test, removed with everything in it when the object goes.
#pragma once
#include <filesystem>
#include <string>

namespace cipc_test {

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "cipc");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// A name unique to this process and call, for pipes and keys that tests create.
std::string unique_name(const std::string& tag);

}  // namespace cipc_test
