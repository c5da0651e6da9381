// Remote nodes on Linux between two test hosts (namespaces with their own host names, joined by a veth pair,
// each running sshd; see two_hosts.sh). The peers run inside the hosts; the test only starts them.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "platform/platform.h"
#include "temp_dir.h"

namespace {

using cipc_test::ChildProcess;
using cipc_test::helper_path;

class TwoHosts {
 public:
  TwoHosts() : dir_("remote") {
    const std::string cmd = std::string(TWO_HOSTS_SCRIPT) + " up " + dir_.str() + " " + cipc_test::self_dir() + " " +
                            std::to_string(platform::current_process_id()) + " 2>" + dir_.str() + "/setup.log";
    const int status = std::system(cmd.c_str());
    std::ifstream log(dir_.str() + "/setup.log");
    setup_log_.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
    up_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    skipped_ = WIFEXITED(status) && WEXITSTATUS(status) == 77;
    std::ifstream hosts(dir_.str() + "/hosts");
    std::string name, pid;
    while (hosts >> name >> pid) holders_[name] = pid;
  }
  ~TwoHosts() { std::system((std::string(TWO_HOSTS_SCRIPT) + " down " + dir_.str()).c_str()); }

  bool up() const { return up_; }
  bool skipped() const { return skipped_; }
  const std::string& setup_log() const { return setup_log_; }

  // Starts the helper `program` with args inside host `name`, with the hosts' ssh_config for remote nodes.
  bool start(ChildProcess* child, const std::string& name, const std::string& program,
             const std::vector<std::string>& args, const std::string& out = "/dev/null") const {
    std::vector<std::string> all = {"-c", "exec /usr/bin/nsenter -t " + holders_.at(name) + " -n -u -m -- \"$0\" \"$@\" >" + out,
                                    helper_path(program)};
    all.insert(all.end(), args.begin(), args.end());
    return child->start("/bin/sh", all, {"CIPC_REMOTE_SHELL=ssh -F " + dir_.str() + "/ssh_config -T -o BatchMode=yes"});
  }
  std::string file(const std::string& name) const { return dir_.str() + "/" + name; }

 private:
  cipc_test::TempDir dir_;
  bool up_ = false, skipped_ = false;
  std::string setup_log_;
  std::map<std::string, std::string> holders_;
};

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class RemoteNode : public ::testing::Test {
 protected:
  void SetUp() override {
    hosts_ = std::make_unique<TwoHosts>();
    if (hosts_->skipped()) GTEST_SKIP() << "remote-node tests need network namespaces: " << hosts_->setup_log();
    ASSERT_TRUE(hosts_->up()) << hosts_->setup_log();
  }
  void TearDown() override {
    server_.kill();
    hosts_.reset();
  }

  // A server on hostb: MODE_BIDISERVER answers client-only senders over their own connection, MODE_SYMSERVER
  // answers at the sender's own port.
  void serve_on_b(const char* port, uint32_t mode) {
    ASSERT_TRUE(hosts_->start(&server_, "hostb", "transport_peer",
                              {"server", port, std::to_string(mode), "4", hosts_->file("server.log")}));
  }

  // Runs remote_peer ask on hosta; its exit code, its output in *out.
  int ask_from_a(const std::vector<std::string>& args, std::string* out, const char* mode = "ask") {
    ChildProcess asker;
    const std::string out_file = hosts_->file("ask.out");
    std::vector<std::string> all = {mode};
    all.insert(all.end(), args.begin(), args.end());
    if (!hosts_->start(&asker, "hosta", "remote_peer", all, out_file)) return -1;
    int code = -1;
    if (!asker.wait(90000, &code)) asker.kill();
    *out = read_all(out_file);
    return code;
  }

  std::unique_ptr<TwoHosts> hosts_;
  ChildProcess server_;
};

// Client-only on hosta → server on hostb, answers over the same connection; the node's letter case does not
// matter to ssh_config's lower-case alias; the ssh child is gone once the endpoint is (remote_peer checks).
TEST_F(RemoteNode, ClientOnlyAsksServerOnOtherHost) {
  serve_on_b("rsrv", 3 /* MODE_BIDISERVER */);
  struct Case {
    const char* node;
    const char* bytes;
  } cases[] = {{"\\\\HOSTB\\Pipe", "0"}, {"\\\\HostB\\pipe", "1024"}, {"\\\\hostb\\Pipe", "20971520"}};
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(ask_from_a({c.node, "rsrv", c.bytes}, &out), 0) << c.node << " " << c.bytes << ": " << out;
  }
}

// Server-mode peers: hostb answers hosta by opening \\HOSTA\Pipe\rask through ssh the other way.
TEST_F(RemoteNode, ServerModePeersAnswerEachOther) {
  serve_on_b("rsrv", 2 /* MODE_SYMSERVER */);
  std::string out;
  EXPECT_EQ(ask_from_a({"\\\\HOSTB\\Pipe", "rsrv", "65536", "rask"}, &out), 0) << out;
  EXPECT_NE(read_all(hosts_->file("server.log")).find("\\\\HOSTA\\Pipe|rask"), std::string::npos)
      << read_all(hosts_->file("server.log"));
}

// A host that exits without destroying its endpoint leaves no ssh running: its end of the socket pair closes,
// so ssh's input ends, the bridge on hostb ends, and ssh with it.
TEST_F(RemoteNode, SshEndsWhenTheHostExits) {
  serve_on_b("rsrv", 3);
  std::string out;
  ASSERT_EQ(ask_from_a({"\\\\HOSTB\\Pipe", "rsrv", "100"}, &out, "ask-exit"), 0) << out;
  std::vector<std::string> shells;
  for (size_t at = out.find("shell "); at != std::string::npos; at = out.find("shell ", at + 1))
    shells.push_back(out.substr(at + 6, out.find('\n', at) - at - 6));
  ASSERT_EQ(shells.size(), 1u) << out;
  const auto ended = [](const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string p, comm, state;
    return !(stat >> p >> comm >> state) || comm != "(ssh)" || state == "Z";
  };
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i, platform::sleep_ms(50)) gone = ended(shells[0]);
  EXPECT_TRUE(gone) << "ssh " << shells[0] << " still runs";
}

// What a Windows client would see: no such pipe 2; key refused 53; packets dropped 53 within the open budget.
TEST_F(RemoteNode, FailuresMapToWindowsCodes) {
  serve_on_b("rsrv", 3);
  struct Case {
    const char* node;
    const char* port;
    const char* expected;
  } cases[] = {{"\\\\HOSTB\\Pipe", "nosuch", "send 0x2\n"},
               {"\\\\HOSTB-WRONGKEY\\Pipe", "rsrv", "send 0x35\n"},
               {"\\\\HOSTC-SILENT\\Pipe", "rsrv", "send 0x35\n"}};
  for (const Case& c : cases) {
    std::string out;
    const uint64_t start = platform::tick_ms();
    EXPECT_EQ(ask_from_a({c.node, c.port, "16"}, &out), 4) << c.node;
    EXPECT_EQ(out, c.expected) << c.node;
    EXPECT_LT(platform::tick_ms() - start, 12000u) << c.node << ": beyond the open budget";
  }
}

}  // namespace
