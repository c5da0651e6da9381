/*
 * Makes temporary system accounts through useradd and runs copied helper programs under their ids
 * through setpriv. The constructor needs root and the three tools, creates the users one by one,
 * then tries a helper as the first of them; whichever step fails leaves its reason in unavailable_
 * and ends the setup. Each run goes through start, which takes its program from copy_of and its
 * ids from the LocalUser. The destructor deletes the accounts recorded in users_, including those
 * of a setup that stopped halfway.
 */
#include "strangers.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "platform/platform.h"

namespace platform_test {
namespace {

namespace fs = std::filesystem;

// The program in PATH or in root's usual folders; empty when it is not there.
std::string find_program(const std::string& name) {
  std::string dirs = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  // PATH is searched first, so the fixed folders only serve as a fallback.
  if (const char* path = std::getenv("PATH")) dirs = std::string(path) + ":" + dirs;
  std::istringstream list(dirs);
  for (std::string dir; std::getline(list, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    // An empty entry, as in "a::b", would otherwise turn into a search of the root folder.
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

bool lookup(const std::string& name, LocalUser* user) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  // A missing name is not an error for getpwnam_r: it returns 0 and leaves found null, so both are
  // checked.
  if (::getpwnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || !found) return false;
  user->name = name;
  user->uid = found->pw_uid;
  user->gid = found->pw_gid;
  return true;
}

// useradd and userdel lock the user database, so tests running side by side take turns: a refusal is retried.
int run_retrying(const std::string& program, const std::vector<std::string>& args) {
  int rc = -1;
  // Any non-zero exit code is retried, so a lasting failure costs 100 pauses of 50 ms, about 5 s,
  // before the last code is returned.
  for (int attempt = 0; attempt < 100; ++attempt) {
    rc = cipc_test::run_child(program, args);
    if (rc == 0) return 0;
    platform::sleep_ms(50);
  }
  return rc;
}

}  // namespace

Strangers::Strangers(int count) {
  if (::geteuid() != 0) {
    unavailable_ = "making throw-away users needs root";
    return;
  }
  useradd_ = find_program("useradd");
  userdel_ = find_program("userdel");
  setpriv_ = find_program("setpriv");
  if (useradd_.empty() || userdel_.empty() || setpriv_.empty()) {
    unavailable_ = "useradd, userdel (passwd) or setpriv (util-linux) is not installed";
    return;
  }
  for (int i = 0; i < count; ++i) {
    // The pid keeps test processes running side by side apart: pid 4321 makes cipct4321u0,
    // cipct4321u1 and so on.
    const std::string name = "cipct" + std::to_string(::getpid()) + "u" + std::to_string(i);
    LocalUser user;
    const int rc = run_retrying(useradd_, {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                                           "--user-group", name});
    if (!lookup(name, &user)) {  // a user left by an earlier run of the same pid is taken over
      unavailable_ = "useradd " + name + " failed (" + std::to_string(rc) + ")";
      return;
    }
    users_.push_back(user);
  }
  if (count > 0 && run(users_[0], {}, "platform_peer", {}) != 2) {  // 2: its usage text
    unavailable_ = "a helper copied to " + programs_.str() + " cannot run as another user (a noexec folder?)";
  }
}

Strangers::~Strangers() {
  for (const LocalUser& user : users_) run_retrying(userdel_, {user.name});
}

std::string Strangers::copy_of(const std::string& helper) {
  const fs::path copy = programs_.path() / helper;
  if (!fs::exists(copy)) {
    fs::copy_file(cipc_test::helper_path(helper), copy);
    const auto readable_by_all = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(copy, readable_by_all);
    // The folder needs the execute right too, or other users could not reach the copy inside it.
    fs::permissions(programs_.path(), readable_by_all);
  }
  return copy.string();
}

bool Strangers::start(cipc_test::ChildProcess& child, const LocalUser& user, const std::vector<uint32_t>& groups,
                      const std::string& helper, const std::vector<std::string>& args,
                      const std::vector<std::string>& env) {
  std::string group_list;
  // Groups 10 and 20 become "10,20"; an empty list selects --clear-groups, so that root's own
  // supplementary groups are not passed on.
  for (uint32_t g : groups) group_list += (group_list.empty() ? "" : ",") + std::to_string(g);
  std::vector<std::string> argv = {"--reuid=" + std::to_string(user.uid), "--regid=" + std::to_string(user.gid),
                                   groups.empty() ? "--clear-groups" : "--groups=" + group_list, "--",
                                   copy_of(helper)};
  argv.insert(argv.end(), args.begin(), args.end());
  return child.start(setpriv_, argv, env);
}

int Strangers::run(const LocalUser& user, const std::vector<uint32_t>& groups, const std::string& helper,
                   const std::vector<std::string>& args, const std::vector<std::string>& env) {
  cipc_test::ChildProcess child;
  if (!start(child, user, groups, helper, args, env)) return -1;
  int code = -1;
  if (!child.wait(30000, &code)) child.kill();
  return code;
}

}  // namespace platform_test
