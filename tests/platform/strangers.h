// Throw-away local users for the tests of who may use a pipe (Linux, root only): made with useradd, removed with
// userdel, and helper programs run as them through setpriv (util-linux), each with the groups a case gives it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace platform_test {

struct LocalUser {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;  // its own primary group
};

class Strangers {
 public:
  // Makes `count` users; unavailable() says why not when they cannot be had (then the test skips with it).
  explicit Strangers(int count);
  ~Strangers();
  Strangers(const Strangers&) = delete;
  Strangers& operator=(const Strangers&) = delete;

  const std::string& unavailable() const { return unavailable_; }
  const LocalUser& operator[](size_t i) const { return users_[i]; }

  // Starts the helper program `helper` (built beside the test) as user, with exactly the supplementary groups
  // given and the extra environment entries ("NAME=value"). The helper runs from a copy every user may read
  // and execute: the build folder need not be reachable for them.
  bool start(cipc_test::ChildProcess& child, const LocalUser& user, const std::vector<uint32_t>& groups,
             const std::string& helper, const std::vector<std::string>& args,
             const std::vector<std::string>& env = {});

  // start, then the exit code (-1 when it did not end within 30 s).
  int run(const LocalUser& user, const std::vector<uint32_t>& groups, const std::string& helper,
          const std::vector<std::string>& args, const std::vector<std::string>& env = {});

 private:
  std::string copy_of(const std::string& helper);

  std::string unavailable_;
  std::string useradd_, userdel_, setpriv_;
  std::vector<LocalUser> users_;
  cipc_test::TempDir programs_{"cipc_strangers"};
};

}  // namespace platform_test
