// The cipc tool where a script meets it at its edges: an unreadable payload source, standard output that
// cannot be written, non-ASCII names in --json output, a server process of its own left behind, and a registry
// store that another process holds locked. Each case states what a script relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "cipc/cipc.h"
#include "cipc/debugprint.h"
#include "temp_dir.h"

#if !defined(_WIN32)
#  include <signal.h>
#  include <sqlite3.h>
#endif

namespace {

using nlohmann::json;
using Args = std::vector<std::string>;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Result {
  int code;
  std::string out;
  std::string err;
};

// One run of the tool; stdout_path replaces the output file (e.g. /dev/full).
Result run(const Args& args, const std::vector<std::string>& env = {}, const std::string& stdout_path = "") {
  cipc_test::TempDir dir("cli_faults");
  const std::string out = stdout_path.empty() ? (dir.path() / "out").string() : stdout_path;
  cipc_test::ChildProcess child;
  EXPECT_TRUE(child.start(cipc_test::helper_path("cipc"), args, env, out, (dir.path() / "err").string()));
  int code = -1;
  if (!child.wait(90000, &code)) child.kill();
  return {code, stdout_path.empty() ? read_file(out) : "", read_file(dir.path() / "err")};
}

// `cipc listen PORT args...` running in the background until it has said it listens.
class Server {
 public:
  Server(const std::string& port, const Args& args) {
    Args all = {"listen", port};
    all.insert(all.end(), args.begin(), args.end());
    EXPECT_TRUE(child_.start(cipc_test::helper_path("cipc"), all, {}, out_path(), err_path()));
    for (int i = 0; i < 400 && !listening_ && child_.running(); ++i) {
      listening_ = read_file(out_path()).find("listening") != std::string::npos;
      if (!listening_) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  bool listening() const { return listening_; }
  // The exit status once it ended by itself within timeout_ms, else -1 (and it is killed).
  int finish(int timeout_ms = 20000) {
    int code = -1;
    if (!child_.wait(timeout_ms, &code)) child_.kill();
    return code;
  }
  std::string out() const { return read_file(out_path()); }
  std::string err() const { return read_file(err_path()); }
  cipc_test::ChildProcess& child() { return child_; }

 private:
  std::string out_path() const { return (dir_.path() / "out").string(); }
  std::string err_path() const { return (dir_.path() / "err").string(); }
  cipc_test::TempDir dir_{"cli_server"};
  cipc_test::ChildProcess child_;
  bool listening_ = false;
};

// A payload source that exists but cannot be read (a folder), or is larger than a message's signed 32-bit
// length, is a failed operation with an error line, like a missing file: not an abort, and not a message cut
// to a wrong length. The large file is refused by its size, before anything is read.
TEST(CipcToolFaults, PayloadThatCannotBeSentWholeFailsWithAnErrorLine) {
  cipc_test::TempDir folder("cli_folder");
  const std::filesystem::path large = folder.path() / "large.bin";
  std::ofstream(large, std::ios::binary).close();
  // One byte more than header and extension leave: sparse on Linux, while Wine reserves the space.
  std::error_code no_room;
  std::filesystem::resize_file(large, 2147483512ull, no_room);
  struct Case {
    std::string file;
    const char* in_error;
  };
  std::vector<Case> cases = {{folder.str(), "cannot read"}};
  if (!no_room) cases.push_back({large.string(), "more than 2147483511 bytes"});
  for (const auto& c : cases) {
    const Result r = run({"send", cipc_test::unique_name("cli_nobody"), "--file", c.file});
    EXPECT_EQ(r.code, 1) << c.file << ": " << r.err;
    EXPECT_NE(r.err.find(c.in_error), std::string::npos) << c.file << ": " << r.err;
  }
  if (no_room) GTEST_SKIP() << "the oversized file needs 2 GiB of free disk here: " << no_room.message();
}

// A key that cannot be opened or created fails with the status the registry helpers left
// (registry_last_error: 206 for a path over 259 characters), not with a made-up "not found" or none at all.
TEST(CipcToolFaults, RegFailuresNameTheRegistryStatus) {
  cipc_test::TempDir store("cli_reg_long");
  const std::vector<std::string> env = {"CIPC_REGISTRY_DIR=" + store.str()};
  const std::string key = "HKCU\\Software\\" + std::string(300, 'k');
  for (const Args& args : {Args{"reg", "query", key, "v"}, Args{"reg", "add", key, "v", "--data", "x"},
                           Args{"reg", "delete", key, "v"}}) {
    const Result r = run(args, env);
    EXPECT_EQ(r.code, 1) << args[1] << ": " << r.err;
    EXPECT_NE(r.err.find("ERROR_FILENAME_EXCED_RANGE (206)"), std::string::npos) << args[1] << ": " << r.err;
  }
}

// Every value the help offers for --instances (1-63) either serves or is refused as a bad command line; the
// tool's own Ctrl-C event must not make the top of the range an operation failure.
TEST(CipcToolFaults, ListenTakesEveryInstanceCountItsHelpOffers) {
  const std::string port = cipc_test::unique_name("cli_63");
  Server server(port, {"--instances", "63", "--count", "1"});
  if (server.listening()) {
    EXPECT_EQ(run({"send", port}).code, 0);
  }
  const int code = server.finish();
  EXPECT_TRUE(server.listening() || code == 2) << "exit " << code << ": " << server.err();
}

// A server is reachable under the name it was given or refuses it as a bad command line: senders reach ports
// of up to 30 characters, so a longer name would serve a pipe no one can send to.
TEST(CipcToolFaults, ListenRefusesAPortNameNoSenderReaches) {
  std::string longest = cipc_test::unique_name("cli_len");
  longest.resize(30, 'x');
  Server server(longest, {"--count", "1"});
  ASSERT_TRUE(server.listening()) << server.err();
  EXPECT_EQ(run({"send", longest}).code, 0);
  EXPECT_EQ(server.finish(), 0) << server.err();

  const Result refused = run({"listen", longest + "y"});
  EXPECT_EQ(refused.code, 2) << refused.err;
  EXPECT_NE(refused.err.find("longer than 30 characters"), std::string::npos) << refused.err;
}

#if !defined(_WIN32)
// One run of the tool by the shell with redirection applied, e.g. ">&-" (standard output closed).
Result run_redirected(const Args& args, const std::string& redirection, const std::vector<std::string>& env = {}) {
  Args shell = {"-c", "exec \"$0\" \"$@\" " + redirection, cipc_test::helper_path("cipc")};
  shell.insert(shell.end(), args.begin(), args.end());
  cipc_test::TempDir dir("cli_shell");
  cipc_test::ChildProcess child;
  EXPECT_TRUE(child.start("/bin/sh", shell, env, (dir.path() / "out").string(), (dir.path() / "err").string()));
  int code = -1;
  if (!child.wait(90000, &code)) child.kill();
  return {code, read_file(dir.path() / "out"), read_file(dir.path() / "err")};
}

// Output lost to a full disk or a closed descriptor is a failure: `cipc ... > file` must not report success
// while the file stays empty. A server whose output is lost stops rather than take messages it cannot show.
TEST(CipcToolFaults, OutputThatCannotBeWrittenFailsTheCommand) {
  const std::string port = cipc_test::unique_name("cli_full");
  Server server(port, {"--reply", "--quiet"});
  ASSERT_TRUE(server.listening()) << server.err();
  cipc_test::TempDir store("cli_full_reg");
  const std::vector<std::string> env = {"CIPC_REGISTRY_DIR=" + store.str()};
  ASSERT_EQ(run({"reg", "add", "HKCU\\Software\\cipc_full", "v", "--data", "x"}, env).code, 0);
  const Args commands[] = {{"errstr", "2"},
                           {"version"},
                           {"errstr", "2", "--json"},
                           {"--help"},
                           {"send", port, "--data", "x", "--wait-answer"},
                           {"ping", port, "-c", "1"},
                           {"reg", "export", "HKCU\\Software\\cipc_full"},
                           {"listen", cipc_test::unique_name("cli_full_listen")}};
  for (const Args& args : commands) {
    for (const bool closed : {false, true}) {
      const Result r = closed ? run_redirected(args, ">&-", env) : run(args, env, "/dev/full");
      const std::string what = args[0] + (closed ? " >&-" : " >/dev/full");
      EXPECT_EQ(r.code, 1) << what << ": " << r.err;
      EXPECT_NE(r.err.find("cannot write standard output"), std::string::npos) << what << ": " << r.err;
    }
  }
}

// The trace viewer prints nothing until a message comes: the first line it cannot write ends it with the error.
TEST(CipcToolFaults, TraceEndsAtTheFirstLineItCannotWrite) {
  cipc_test::TempDir dir("cli_trace_full");
  cipc_test::ChildProcess viewer;
  ASSERT_TRUE(viewer.start(cipc_test::helper_path("cipc"), {"trace"}, {}, "/dev/full", (dir.path() / "err").string()));
  bool sent = false;  // a print fails until the viewer serves the pipe
  for (int i = 0; i < 400 && !sent && viewer.running(); ++i) {
    sent = DebugPrint("lost line\n") > 0;
    CloseDebugPrint();
    if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(sent);
  int code = -1;
  if (!viewer.wait(20000, &code)) viewer.kill();
  EXPECT_EQ(code, 1);
  const std::string err = read_file(dir.path() / "err");
  EXPECT_NE(err.find("cannot write standard output"), std::string::npos) << err;
}

// `cipc listen PORT | head -1`: once the reader has what it wanted and goes, the server ends at once with a
// clean status, rather than serve on unread until a message comes whose printing kills it.
TEST(CipcToolFaults, ListenEndsWhenTheReaderOfItsOutputGoes) {
  const std::string port = cipc_test::unique_name("cli_head");
  const Args shell = {"-c", "{ \"$0\" listen \"$1\"; echo \"listen ended: $?\" >&2; } | head -1",
                      cipc_test::helper_path("cipc"), port};
  cipc_test::TempDir dir("cli_head");
  cipc_test::ChildProcess child;
  ASSERT_TRUE(child.start("/bin/sh", shell, {}, (dir.path() / "out").string(), (dir.path() / "err").string()));
  int code = -1;
  if (!child.wait(30000, &code)) child.kill();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(dir.path() / "out"), "listening on \\\\.\\Pipe\\" + port + "\n");
  EXPECT_NE(read_file(dir.path() / "err").find("listen ended: 0"), std::string::npos) << read_file(dir.path() / "err");
}

// A closed standard input is no empty payload: `cipc send PORT - <&-` fails instead of sending nothing.
TEST(CipcToolFaults, ClosedStandardInputIsNoPayload) {
  const std::string port = cipc_test::unique_name("cli_stdin");
  Server server(port, {"--count", "1"});
  ASSERT_TRUE(server.listening()) << server.err();
  const Result r = run_redirected({"send", port, "-"}, "<&-");
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("cannot read standard input"), std::string::npos) << r.err;
  // The server is still waiting for its first message: nothing was sent.
  EXPECT_TRUE(server.child().running());
}

// With all 63 wait objects of its endpoint pipe instances, a server still ends cleanly at Ctrl-C.
TEST(CipcToolFaults, ListenWithEveryWaitObjectAnInstanceEndsAtCtrlC) {
  Server server(cipc_test::unique_name("cli_63_int"), {"--instances", "63"});
  ASSERT_TRUE(server.listening()) << server.err();
  ASSERT_TRUE(server.child().interrupt());
  EXPECT_EQ(server.finish(), 0) << server.err();
}

// A server stuck in an answer to a peer that reads nothing (it waits there up to the 30 s send time-out) ends
// at a second Ctrl-C rather than ignore it. The peer is an endpoint of this test that never polls.
TEST(CipcToolFaults, ListenStuckInAnAnswerEndsAtASecondCtrlC) {
  const std::string port = cipc_test::unique_name("cli_stuck");
  Server server(port, {"--reply", "--quiet"});
  ASSERT_TRUE(server.listening()) << server.err();
  Cipc peer;
  ASSERT_EQ(peer.Create(cipc_test::unique_name("cli_stuck_peer").c_str(), 1, 0, 0, MODE_CLIENTONLY), 0u);
  std::string payload(8 << 20, 's');  // an answer far larger than what a connection holds unread
  ipc_hdr h{};
  h.mode = WANTS_ANSWER;
  h.data = payload.data();
  h.data_length = int32_t(payload.size());
  ASSERT_EQ(peer.send(nullptr, port.c_str(), &h), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(server.child().interrupt());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  server.child().interrupt();  // false only when the first one has ended it already
  EXPECT_NE(server.finish(10000), -1) << "the server outlived a second Ctrl-C";
}

// --json output is read by JSON parsers, which take \u escapes as code points: UTF-8 text must come back as
// the same text, not as one Latin-1 character per byte. Bytes that are not UTF-8 still give valid JSON, each
// byte that starts no valid sequence read back as U+FFFD. Control characters, C1 ones too, leave as escapes.
TEST(CipcToolFaults, JsonKeepsUtf8Text) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string name;
    std::string read_back;
  } cases[] = {
      {"p\xC3\xB6rt", "p\xC3\xB6rt"},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", "\xE2\x82\xAC\xF0\x9F\x98\x80"},  // three and four bytes
      {"a\xFF" "b", "a" + fffd + "b"},
      {"\xC0\xAF", fffd + fffd},                // an overlong '/'
      {"\xED\xA0\x80", fffd + fffd + fffd},    // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"x\xE2\x82", "x" + fffd + fffd},         // cut short at the end
      {"\x01\x7F", "\x01\x7F"},                // control characters, escaped
      {"\xC2\x9B" "2J", "\xC2\x9B" "2J"},        // a C1 control (U+009B), escaped too
  };
  for (const auto& c : cases) {
    const std::string port = c.name + "_" + cipc_test::unique_name("cli");
    const std::string port_read_back = c.read_back + "_" + port.substr(c.name.size() + 1);
    const Result r = run({"send", port, "--json"});
    ASSERT_EQ(r.code, 1) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << r.out;
    EXPECT_EQ(json::parse(line).value("error", ""), "cannot send to " + port_read_back) << line;
    for (size_t at = line.find('\xC2'); at != std::string::npos; at = line.find('\xC2', at + 1))
      EXPECT_FALSE(at + 1 < line.size() && static_cast<unsigned char>(line[at + 1]) < 0xA0) << "raw C1: " << line;
  }
}

// The pids of processes whose command line holds text.
std::vector<pid_t> processes_with(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_file(entry.path() / "cmdline");
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find(text) != std::string::npos) found.push_back(pid_t(std::stoi(name)));
  }
  return found;
}

// `bench --local` starts a server process of its own; ended by SIGTERM (kill, a supervisor), it must not
// leave that server serving its pipe for ever.
TEST(CipcToolFaults, BenchLocalLeavesNoServerWhenTerminated) {
  cipc_test::TempDir dir("cli_bench");
  cipc_test::ChildProcess bench;
  ASSERT_TRUE(bench.start(cipc_test::helper_path("cipc"), {"bench", "--local", "--duration", "5000"}, {},
                          (dir.path() / "out").string(), (dir.path() / "err").string()));
  const std::string server_port = "cipc_bench_" + std::to_string(bench.id());
  for (int i = 0; i < 400 && processes_with(server_port).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_FALSE(processes_with(server_port).empty()) << "the local server never started";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(pid_t(bench.id()), SIGTERM);
  int code = -1;
  ASSERT_TRUE(bench.wait(10000, &code));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::vector<pid_t> left = processes_with(server_port);
  for (pid_t pid : left) ::kill(pid, SIGTERM);  // tidy up what the tool left
  EXPECT_TRUE(left.empty()) << "the server " << server_port << " outlived the bench that started it";
}

// Another process holding the store's write lock (a sqlite3 session in a transaction) makes a read wait and
// then fail; the failure must say the store is busy, not that the key does not exist, or a script takes a
// present key for an absent one.
TEST(CipcToolFaults, ReadOfALockedStoreReportsBusyNotMissing) {
  cipc_test::TempDir store("cli_reg_busy");
  const std::vector<std::string> env = {"CIPC_REGISTRY_DIR=" + store.str()};
  ASSERT_EQ(run({"reg", "add", "HKCU\\Software\\cipc_busy", "v", "--data", "x"}, env).code, 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((store.path() / "HKEY_CURRENT_USER.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const Result r = run({"reg", "query", "HKCU\\Software\\cipc_busy", "v"}, env);
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(r.err.find("ERROR_FILE_NOT_FOUND"), std::string::npos) << r.err;
  EXPECT_EQ(r.code == 0 || r.err.find("ERROR_BUSY") != std::string::npos, true) << r.err;
}
#endif

// The sender's node and port on a text line are the peer's own choice: control characters in them must neither
// start lines of their own (a script reads one line per message) nor reach a terminal as escape sequences.
TEST(CipcToolFaults, PeerNamesCannotForgeLinesOfTheTextOutput) {
  const std::string port = cipc_test::unique_name("cli_names");
  Server server(port, {"--count", "1"});
  ASSERT_TRUE(server.listening()) << server.err();
  Cipc peer;
  ASSERT_EQ(peer.Create("evil\n12:00 forged\x1b[2J\xC2\x9B" "2J", 0, 0, 0, MODE_SENDONLY), 0u);
  ipc_hdr h{};
  ASSERT_EQ(peer.send(nullptr, port.c_str(), &h), 0u);
  ASSERT_EQ(server.finish(), 0) << server.err();
  const std::string out = server.out();
  EXPECT_NE(out.find("\\evil\\x0a12:00 forged\\x1b[2J\\xc2\\x9b2J command 0 "), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;  // "listening ..." and the message
}

}  // namespace
