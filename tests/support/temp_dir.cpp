/*
 * Gives each test a folder and names of its own, so tests running side by side do not meet.
 */
#include "temp_dir.h"

#include <atomic>
#include <chrono>
#include <random>

namespace cipc_test {

static std::string random_suffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  // The counter comes last, so two calls in one process differ even if the number before it
  // repeats.
  return std::to_string(rd() ^ static_cast<unsigned>(now)) + "_" + std::to_string(counter++);
}

TempDir::TempDir(const std::string& tag) {
  path_ = std::filesystem::temp_directory_path() / (tag + "_" + random_suffix());
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // With an error_code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string unique_name(const std::string& tag) { return tag + random_suffix(); }

}  // namespace cipc_test
