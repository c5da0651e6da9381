// The remote-node path without a second machine: CIPC_REMOTE_SHELL is a stand-in that runs the command line it
// is given through /bin/sh on this machine, as sshd hands it to the remote user's shell. So an "other" node
// reaches this machine's pipes through `cipc bridge`: the reply codes, the relay both ways and the quoting of
// the pipe name are checked here, with no root and no sshd.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "../platform/platform_fixture.h"
#include "platform/posix/pipe.h"
#include "../trace/env_guard.h"
#include "child_process.h"
#include "temp_dir.h"

using namespace platform_test;
using namespace platform;

namespace {

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = write_shell("here.sh", "$*");
    pipes_shell_ = write_shell("here_on_pipes.sh", "cat | $* | cat");  // as sshd runs a command: on pipes
  }
  std::string write_shell(const std::string& file, const std::string& command) {
    const std::string path = dir_.str() + "/" + file;
    std::ofstream(path) << "#!/bin/sh\nshift\nPATH=\"" << cipc_test::self_dir() << ":$PATH\" exec /bin/sh -c \""
                        << command << "\"\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  // The name of a pipe of this machine as another node's.
  static std::string elsewhere(const std::string& local_path) {
    return "\\\\ELSEWHERE" + local_path.substr(3);  // "\\.\pipe\x" → "\\ELSEWHERE\pipe\x"
  }
  static std::string read_all(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  cipc_test::TempDir dir_{"bridge"};
  std::string shell_, pipes_shell_;
  EnvGuard env_{"CIPC_REMOTE_SHELL", ""};
  void use(const std::string& shell) { platform::set_env("CIPC_REMOTE_SHELL", shell.c_str()); }
};

// On sockets the bridge relays; on pipes it hands them to the server, which reads and writes them itself.
class BridgeStdio : public Bridge, public ::testing::WithParamInterface<bool> {};

TEST_P(BridgeStdio, CarriesBothWaysWithoutFraming) {
  const bool on_pipes = GetParam();
  use(on_pipes ? pipes_shell_ : shell_);
  const std::string path = "\\\\.\\pipe\\" + cipc_test::unique_name("it's a; $(name)");
  Owned pipe = server(path);
  ASSERT_TRUE(pipe.valid()) << get_last_error();
  Owned remote = client(elsewhere(path));
  ASSERT_TRUE(remote.valid()) << get_last_error();
  Op op;
  ASSERT_TRUE(accept_client(pipe.get(), op));

  std::vector<char> out(300000), in(out.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = char(i * 7 + (i >> 9));
  uint32_t n = 0;
  std::thread writer([&] { EXPECT_TRUE(write_file(remote.get(), out.data(), uint32_t(out.size()), &n)); });
  for (uint32_t got = 0, k = 0; got < in.size(); got += k)
    ASSERT_TRUE(read_file(pipe.get(), in.data() + got, uint32_t(in.size() - got), &k, nullptr) || k) << get_last_error();
  writer.join();
  EXPECT_EQ(in, out);
  EXPECT_EQ(posix::find_pipe(pipe.get())->carrier_link >= 0, on_pipes);

  ASSERT_TRUE(write_file(pipe.get(), "back", 4, &n));
  char back[4];
  uint32_t k = 0;
  ASSERT_TRUE(read_file(remote.get(), back, 4, &k, nullptr));
  EXPECT_EQ(std::string(back, k), "back");

  remote.reset();  // the far end sees the client leave
  EXPECT_FALSE(read_file(pipe.get(), back, 4, &k, nullptr));
  EXPECT_EQ(get_last_error(), kErrorBrokenPipe);
}

INSTANTIATE_TEST_SUITE_P(Stdio, BridgeStdio, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Pipes" : "Sockets"; });

TEST_F(Bridge, OpenErrorsComeFromTheOtherHost) {
  use(shell_);
  const std::string inbound = unique_pipe("inbound");
  Owned in_pipe = server(inbound, 1, kPipeAccessInbound);
  ASSERT_TRUE(in_pipe.valid());
  struct Case {
    std::string path;
    uint32_t access;
    uint32_t error;  // 0: opens
  } cases[] = {
      {elsewhere(unique_pipe("missing")), kGenericWrite, kErrorFileNotFound},
      {elsewhere(inbound), kGenericRead | kGenericWrite, kErrorAccessDenied},
      {elsewhere(inbound), kGenericWrite, 0},
      {"\\\\-oProxyCommand=x\\pipe\\p", kGenericWrite, kErrorBadNetPath},  // never an option of ssh
  };
  for (const Case& c : cases) {
    Owned h = client(c.path, c.access);
    EXPECT_EQ(h.valid() ? 0u : get_last_error(), c.error) << c.path;
  }
}

// A pipe name is never an option of `cipc bridge` on the other host, whatever it starts with.
TEST_F(Bridge, PortsThatLookLikeOptionsAreNames) {
  use(shell_);
  for (const char* tag : {"-w", "--help", "--write-only"}) {
    const std::string path = "\\\\.\\pipe\\" + cipc_test::unique_name(tag);
    Owned pipe = server(path);
    ASSERT_TRUE(pipe.valid()) << tag;
    for (uint32_t access : {kGenericRead | kGenericWrite, kGenericWrite}) {
      Owned remote = client(elsewhere(path), access);
      EXPECT_TRUE(remote.valid()) << tag << " access " << access << ": " << get_last_error();
      Op op;
      if (remote.valid()) EXPECT_TRUE(accept_client(pipe.get(), op)) << tag;
      remote.reset();
      disconnect_named_pipe(pipe.get());
    }
  }
}

// While one open waits for its host's reply, a process started meanwhile (here the next remote shell) inherits
// none of that open's descriptors.
TEST_F(Bridge, ShellsStartedMeanwhileInheritNothingOfAnOpen) {
  const std::string script = dir_.str() + "/by_host.sh", stalling = dir_.str() + "/stalling",
                    listing = dir_.str() + "/fds";
  std::ofstream(script) << "#!/bin/sh\ncase \"$1\" in\n  stall) : >" << stalling << "; sleep 2 ;;\n"
                        << "  *) ls -l /proc/$$/fd >" << listing << " ;;\nesac\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  use(script);
  std::thread waiting([] { EXPECT_FALSE(client("\\\\STALL\\pipe\\p").valid()); });
  for (int i = 0; i < 500 && !std::filesystem::exists(stalling); ++i) sleep_ms(10);
  ASSERT_TRUE(std::filesystem::exists(stalling));
  EXPECT_FALSE(client("\\\\LIST\\pipe\\p").valid());
  waiting.join();

  std::ifstream in(listing);
  std::map<std::string, std::string> targets;  // by descriptor
  for (std::string line; std::getline(in, line);) {
    const size_t arrow = line.find(" -> "), space = arrow == std::string::npos ? 0 : line.rfind(' ', arrow - 1);
    if (arrow != std::string::npos) targets[line.substr(space + 1, arrow - space - 1)] = line.substr(arrow + 4);
  }
  ASSERT_TRUE(targets.count("0")) << read_all(listing);
  for (const auto& [fd, target] : targets) {
    if (target == targets["0"] || target == targets["1"]) continue;  // the shell's own standard input/output
    EXPECT_TRUE(target.find("pidfd") == std::string::npos && target.find("socket") == std::string::npos)
        << fd << " -> " << target;
  }
}

// The bridge waits for a busy pipe as a local client would: 231 when it stays busy, the pipe once it frees.
TEST_F(Bridge, BusyPipeIsWaitedForThen231) {
  use(shell_);
  const std::string path = unique_pipe("busy");
  Owned pipe = server(path);
  ASSERT_TRUE(pipe.valid());
  std::vector<Owned> flood;  // a full listen backlog: every local open gives 231
  for (Owned c = client(path, kGenericWrite); c.valid(); c = client(path, kGenericWrite)) flood.push_back(std::move(c));
  if (get_last_error() == 4) GTEST_SKIP() << "too few descriptors to fill the backlog (" << flood.size() << ")";
  ASSERT_EQ(get_last_error(), kErrorPipeBusy);

  EXPECT_FALSE(client(elsewhere(path), kGenericWrite).valid());
  EXPECT_EQ(get_last_error(), kErrorPipeBusy);

  std::thread taker([&] {
    sleep_ms(300);
    Op op;
    EXPECT_TRUE(accept_client(pipe.get(), op));  // takes the oldest queued client: room for one more
  });
  Owned remote = client(elsewhere(path), kGenericWrite);
  EXPECT_TRUE(remote.valid()) << get_last_error();
  taker.join();
}

TEST_F(Bridge, ShellThatNeverAnswersIs53) {
  const std::string path = unique_pipe("silent");
  Owned pipe = server(path);
  for (const char* shell : {"/bin/false", "/bin/echo hello", "/no/such/program"}) {
    use(shell);
    EXPECT_FALSE(client(elsewhere(path)).valid()) << shell;
    EXPECT_EQ(get_last_error(), kErrorBadNetPath) << shell;
  }
}

}  // namespace
