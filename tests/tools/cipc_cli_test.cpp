// The cipc tool as users run it: each sub-command's main path and the command-line errors that matter, the
// program started as a child process with its output in files; --json lines are parsed back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "cipc/debugprint.h"
#include "cipc/registry.h"
#include "temp_dir.h"

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <sqlite3.h>
#endif

namespace {

using nlohmann::json;
using Args = std::vector<std::string>;

// Binary mode leaves line ends as the tool wrote them, so on Windows a caller that compares whole
// lines has to drop the \r itself. A file that is not there yet reads as an empty string, which
// lets wait_for poll before the child has written anything.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every line of text that is a JSON object.
std::vector<json> json_lines(const std::string& text) {
  // Called once the process has ended: a half-written object at the end of the text would make
  // json::parse throw.
  std::vector<json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // getline cuts at \n and leaves the \r of a Windows line end behind.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Lines that do not start with '{' are skipped, but one that does and is malformed throws and
    // so fails the test rather than going missing.
    if (!line.empty() && line[0] == '{') out.push_back(json::parse(line));
  }
  return out;
}

// Picks the objects whose "event" field equals event, in output order. An object without that
// field counts as "" and so matches no named event.
std::vector<json> events(const std::vector<json>& lines, const std::string& event) {
  std::vector<json> out;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
               [&](const json& j) { return j.value("event", "") == event; });
  return out;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char can hold for bytes above 0x7F,
  // hence the cast to unsigned char first.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One run of the tool, or one still running in the background.
class Cipc {
 public:
  // Starts the tool at once. Its output goes to files instead of pipes, so the child cannot stall
  // on a reader that does not drain it, and out() and err() can be called while it still runs. A
  // failed start is only recorded; callers check started().
  explicit Cipc(const Args& args, const std::vector<std::string>& env = {}) {
    started_ = child_.start(cipc_test::helper_path("cipc"), args, env, (dir_.path() / "out").string(),
                            (dir_.path() / "err").string());
  }
  bool started() const { return started_; }
  int finish(int timeout_ms = 60000) {
    // Starting from -1 keeps a run that had to be killed at the time-out from passing for one of
    // the exit statuses the tests expect, which are 0, 1 and 2.
    int code = -1;
    if (!child_.wait(timeout_ms, &code)) child_.kill();
    return code;
  }
  std::string out() const { return read_file(dir_.path() / "out"); }
  std::string err() const { return read_file(dir_.path() / "err"); }
  std::vector<json> lines() const { return json_lines(out()); }
  // Waits until the output (stdout, or stderr) holds text.
  bool wait_for(const std::string& text, bool in_stderr = false) {
    // At most 400 rounds of 25 ms, so about 10 s of waiting. Each round reads the whole file
    // again, since the child keeps appending to it.
    for (int i = 0; i < 400; ++i) {
      if ((in_stderr ? err() : out()).find(text) != std::string::npos) return true;
      // A tool that has already ended, say on a refused option, gives up the wait at once instead
      // of using up the 10 s.
      if (!child_.running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  cipc_test::ChildProcess& child() { return child_; }

 private:
  // Declared before child_, so it is destroyed after it: the folder with the output files is still
  // there while the child object is torn down.
  cipc_test::TempDir dir_{"cipc_cli"};
  cipc_test::ChildProcess child_;
  bool started_ = false;
};

// run and run_unicode fill this by position, so a field added or moved here must be followed in
// both. lines holds the JSON objects found in out and is empty for plain text output.
struct Result {
  int code;
  std::string out;
  std::string err;
  std::vector<json> lines;
};

// Runs the tool to its end and copies everything out before c, and with it the output folder,
// goes. It uses EXPECT because ASSERT needs a function that returns void; if the start fails, the
// caller still gets a Result to compare.
Result run(const Args& args, const std::vector<std::string>& env = {}) {
  Cipc c(args, env);
  EXPECT_TRUE(c.started());
  const int code = c.finish();
  return {code, c.out(), c.err(), c.lines()};
}

// Exit status 2 is kept for a command line the tool refuses, while an operation that was tried and
// failed gives 1. A script can tell the two apart by this, so each case checks the status as well
// as the word that names the culprit.
TEST(CipcTool, RefusesBadCommandLinesNamingTheFault) {
  // The range cases sit just past the limits: 0x1FFFFFFFF needs 33 bits and -2147483649 is one
  // below the smallest signed 32-bit number. "-2x" is no number at all, so it is taken for an
  // option, while "12zz" is taken for a bad code.
  const struct {
    Args args;
    const char* in_error;
  } cases[] = {
      {{"frobnicate"}, "frobnicate"},
      {{"listen"}, "no port given"},
      {{"send"}, "no port given"},
      {{"ping"}, "no port given"},
      {{"bench"}, "no port given"},
      {{"send", "--bogus", "p"}, "--bogus"},
      {{"ping", "-x", "p"}, "-x"},
      {{"listen", "p", "--count"}, "--count needs a value"},
      {{"listen", "p", "--instances", "0"}, "--instances"},
      {{"listen", "p", "--format", "pdf"}, "pdf"},
      {{"send", "p", "--raw", "--wait-answer"}, "--raw"},
      {{"trace", "--pipe", "nope"}, "nope"},
      {{"trace", "--frob"}, "--frob"},
      {{"trace", "-n", "0"}, "bad count '0'"},
      {{"errstr"}, "no code given"},
      {{"errstr", "12zz"}, "12zz"},
      {{"errstr", "0x1FFFFFFFF"}, "'0x1FFFFFFFF' is out of range"},
      {{"errstr", "-2147483649"}, "'-2147483649' is out of range"},
      {{"errstr", "-2x"}, "unknown option"},
      {{"reg", "add", "HKCU\\Software\\cipc_cli", "v", "--type", "REG_FOO", "--data", "1"}, "REG_FOO"},
      {{"reg", "add", "HKCU\\Software\\cipc_cli", "v", "--type", "REG_DWORD", "--data", "ten"}, "REG_DWORD"},
      {{"reg", "query", "HKXX\\Software", "v"}, "unknown root"},
      {{"reg", "rename", "HKCU\\Software"}, "rename"},
  };
  for (const auto& c : cases) {
    const Result r = run(c.args);
    // Joined only for the failure message, so that a failing case can be told from the others.
    std::string cmdline;
    for (const auto& a : c.args) cmdline += a + " ";
    EXPECT_EQ(r.code, 2) << cmdline << r.err;
    EXPECT_NE(r.err.find(c.in_error), std::string::npos) << cmdline << r.err;
  }
}

TEST(CipcTool, EveryCommandHasHelp) {
  for (const char* name : {"listen", "send", "ping", "bench", "ls", "errstr", "trace", "reg", "version"}) {
    const Result r = run({name, "--help"});
    EXPECT_EQ(r.code, 0) << name;
    // rfind with position 0 can match only at the very start, so this checks that the help begins
    // with the usage line of the command that was asked, not of some other.
    EXPECT_EQ(r.out.rfind(std::string("usage: cipc ") + name, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("--json"), std::string::npos) << name;
  }
  const Result all = run({"--help"});
  EXPECT_EQ(all.code, 0);
  EXPECT_NE(all.out.find("listen"), std::string::npos);
}

TEST(CipcTool, VersionNamesPackageInterfaceAndTarget) {
  const Result r = run({"version", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_FALSE(r.lines[0]["package"].get<std::string>().empty());
  // A fixed number: raising the interface version means changing it here too.
  EXPECT_EQ(r.lines[0]["interface"], 6);
#if defined(_WIN32)
  EXPECT_EQ(r.lines[0]["target"], "windows");
#else
  EXPECT_EQ(r.lines[0]["target"], "linux");
#endif
  // trace takes --version as an option of its own, and its answer must not drift from that of the
  // version command.
  const Result viewer = run({"trace", "--version", "--json"});
  ASSERT_EQ(viewer.code, 0) << viewer.err;
  ASSERT_EQ(viewer.lines.size(), 1u);
  EXPECT_EQ(viewer.lines[0]["package"], r.lines[0]["package"]);
}

TEST(CipcTool, ErrstrGivesTextAndFamilyOfEachCode) {
  // The same code can be written in decimal, hex or as a negative signed number: -503316420 +
  // 4294967296 = 3791650876 = 0xE200003C. "code" is expected as the unsigned value whichever way
  // it was given. A code without a name still gets a family where its bits show one: 0x80070002
  // carries system code 2 in its low 16 bits.
  const struct {
    const char* code;
    uint32_t value;
    const char* text;
    const char* family;
    bool known;
  } cases[] = {
      {"2", 2, "ERROR_FILE_NOT_FOUND", "system", true},
      {"0", 0, "NO_ERROR", "success", true},
      {"10061", 10061, "WSAECONNREFUSED", "socket", true},
      {"0xE200003C", 0xE200003Cu, "E_TimedOut", "library", true},
      {"-503316420", 0xE200003Cu, "E_TimedOut", "library", true},
      {"-2147467259", 0x80004005u, "E_FAIL", "HRESULT", true},
      {"0x80070002", 0x80070002u, "Error_-2147024894[0x80070002]", "HRESULT (system code 2)", false},
      {"12345678", 12345678u, "Error_12345678[0xBC614E]", "unknown", false},
  };
  // All codes go into one run, which prints one object per code in argument order, so lines[i]
  // belongs to cases[i]. The negative ones also show that a leading minus followed by digits is
  // read as a code, not as an option.
  Args args = {"errstr", "--json"};
  for (const auto& c : cases) args.push_back(c.code);
  const Result r = run(args);
  ASSERT_EQ(r.code, 0) << r.err;
  // Fatal, because the loop below indexes r.lines by the position in cases.
  ASSERT_EQ(r.lines.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(r.lines[i]["code"], cases[i].value) << cases[i].code;
    EXPECT_EQ(r.lines[i]["errstr"], cases[i].text) << cases[i].code;
    EXPECT_EQ(r.lines[i]["family"], cases[i].family) << cases[i].code;
    EXPECT_EQ(r.lines[i]["known"], cases[i].known) << cases[i].code;
  }
}

TEST(CipcTool, AbsentServerFailsWithTheStatusText) {
  // Nobody listens under this fresh name, so each command below has to fail at reaching the
  // server.
  const std::string port = cipc_test::unique_name("cli_absent");
  for (const Args& args : {Args{"send", port, "--data", "x"}, Args{"send", port, "--raw"},
                           Args{"send", port, "--wait-answer"}, Args{"ping", port, "-c", "1"},
                           Args{"bench", port, "-d", "10"}}) {
    // Each command is to report the failure in the same way: status 1, the readable text on
    // standard error even with --json, and a single error object on standard output for programs.
    Args with_json = args;
    with_json.push_back("--json");
    const Result r = run(with_json);
    EXPECT_EQ(r.code, 1) << args[0] << r.err;
    EXPECT_NE(r.err.find("ERROR_FILE_NOT_FOUND (2)"), std::string::npos) << r.err;
    const auto errors = events(r.lines, "error");
    ASSERT_EQ(errors.size(), 1u) << r.out;
    EXPECT_EQ(errors[0]["status"], 2);
    EXPECT_EQ(errors[0]["errstr"], "ERROR_FILE_NOT_FOUND");
  }
}

// A listen that answers, started and ready; ends after `count` messages.
std::unique_ptr<Cipc> start_listen(const std::string& port, Args extra) {
  // Returns only after the server has said it listens. A sender started earlier could find no pipe
  // and fail with ERROR_FILE_NOT_FOUND, as in the absent server test. The word is awaited with
  // --json and -q as well, so those options must not silence it.
  Args args = {"listen", port};
  args.insert(args.end(), extra.begin(), extra.end());
  auto server = std::make_unique<Cipc>(args);
  EXPECT_TRUE(server->started());
  // In raw format standard output carries nothing but payload bytes, so the notice is looked for
  // on standard error instead. The match is on a whole argument, not on part of a port name.
  const bool raw = std::find(args.begin(), args.end(), "raw") != args.end();
  EXPECT_TRUE(server->wait_for("listening", raw)) << server->err();
  return server;
}

TEST(CipcTool, ListenAndSendRoundTripInEachPayloadFormat) {
  for (const char* format : {"text", "hex"}) {
    const std::string port = cipc_test::unique_name("cli_listen");
    // --count 1 makes the server end by itself after the one message, so finish can expect status
    // 0 and the output is complete when it is read. --reply sends the payload back, which is what
    // the sender's answer is compared with.
    auto server = start_listen(port, {"--json", "--reply", "--count", "1", "--format", format});
    const Result sent = run({"send", port, "--data", "a\tb", "--command", "7", "--status", "0xE200003C",
                             "--extension", "side", "--wait-answer", "--json", "--format", format});
    ASSERT_EQ(sent.code, 0) << sent.err;
    ASSERT_EQ(server->finish(), 0) << server->err();

    const auto received = events(server->lines(), "message");
    ASSERT_EQ(received.size(), 1u) << server->out();
    const json& m = received[0];
    // The header fields must arrive as they were given on the sender's command line. The status is
    // compared unsigned, and its text comes from the same naming as errstr.
    EXPECT_EQ(m["command"], 7);
    EXPECT_EQ(m["status"], 0xE200003Cu);
    EXPECT_EQ(m["status_text"], "E_TimedOut");
    EXPECT_EQ(m["extension"], "side");
    // The bits follow from the sender's options: --wait-answer sets the first and --extension the
    // second. The answer below has IS_ANSWER alone, so the extension is not sent back with the
    // payload.
    EXPECT_EQ(m["mode_bits"], "WANTS_ANSWER|HAS_EXTENSION");
    EXPECT_EQ(m["length"], 3);
    const auto answers = events(sent.lines, "message");
    ASSERT_EQ(answers.size(), 1u) << sent.out;
    EXPECT_EQ(answers[0]["mode_bits"], "IS_ANSWER");
    if (std::string(format) == "hex") {
      // "a", tab and "b" are the bytes 61, 09 and 62, hence also the length of 3 above.
      EXPECT_EQ(m["data_hex"], "610962");
      EXPECT_EQ(answers[0]["data_hex"], "610962");
    } else {
      EXPECT_EQ(m["data"], "a\tb");
      EXPECT_EQ(answers[0]["data"], "a\tb");
    }
  }
}

TEST(CipcTool, ListenRawWritesThePayloadBytesAlone) {
  cipc_test::TempDir dir("cli_raw");
  // The explicit length keeps the NUL in the middle, at which a plain C string would end. The
  // characters written out make 3 + 1 + 5 + 2 + 1 = 12 bytes; the thirteenth is the literal's own
  // closing NUL, so the payload ends in a zero byte too. The \r\n would show any line end
  // translation on the way.
  const std::string bytes("raw\0bytes\r\n\xff", 13);
  const std::string file = (dir.path() / "payload.bin").string();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the tool opens it.
  std::ofstream(file, std::ios::binary) << bytes;
  const std::string port = cipc_test::unique_name("cli_raw");
  auto server = start_listen(port, {"--format", "raw", "--count", "2"});
  EXPECT_EQ(run({"send", port, "--file", file}).code, 0);
  EXPECT_EQ(run({"send", port, "--data", "!", "--raw"}).code, 0);
  ASSERT_EQ(server->finish(), 0) << server->err();
  // The two payloads follow each other with nothing between or after them: no line end, no
  // separator and no "listening" notice.
  EXPECT_EQ(server->out(), bytes + "!");
}

TEST(CipcTool, AnswerGivesItsFixedPayload) {
  const std::string port = cipc_test::unique_name("cli_answer");
  // Unlike --reply, which sends back what came in, --answer sends its own text, so the sender must
  // see "fixed" and not "question".
  auto server = start_listen(port, {"--answer", "fixed", "--count", "1", "-q"});
  const Result sent = run({"send", port, "--data", "question", "-w", "--json"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  ASSERT_EQ(events(sent.lines, "message").size(), 1u);
  EXPECT_EQ(events(sent.lines, "message")[0]["data"], "fixed");
  EXPECT_EQ(server->finish(), 0);
}

TEST(CipcTool, PingCountsRepliesOfListenReply) {
  const std::string port = cipc_test::unique_name("cli_ping");
  // Without --count the server goes on answering for as long as ping needs it; three replies could
  // not come from one that ends after its first message.
  auto server = start_listen(port, {"--reply", "-q"});
  const Result r = run({"ping", port, "-c", "3", "-s", "100", "-i", "10", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto replies = events(r.lines, "reply");
  ASSERT_EQ(replies.size(), 3u) << r.out;
  // Sequence numbers start at 0, and the echoed size equals the 100 bytes asked for with -s.
  for (size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i]["seq"], i);
    EXPECT_EQ(replies[i]["bytes"], 100);
  }
  const auto summary = events(r.lines, "summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["received"], 3);
  EXPECT_EQ(summary[0]["loss_percent"], 0);
  // Less or equal, since round trips may measure the same time.
  EXPECT_LE(summary[0]["min_ms"].get<double>(), summary[0]["max_ms"].get<double>());
}

TEST(CipcTool, PingOfAServerThatDoesNotAnswerReportsLoss) {
  const std::string port = cipc_test::unique_name("cli_mute");
  // With neither --reply nor --answer the server takes the messages but sends nothing back. Each
  // ping therefore ends as lost with E_TimedOut, not with the ERROR_FILE_NOT_FOUND of an absent
  // server, and a run without a single reply gives status 1.
  auto server = start_listen(port, {"-q"});
  const Result r = run({"ping", port, "-c", "2", "-i", "1", "-W", "100", "--json"});
  EXPECT_EQ(r.code, 1);
  ASSERT_EQ(events(r.lines, "lost").size(), 2u) << r.out;
  EXPECT_EQ(events(r.lines, "lost")[0]["errstr"], "E_TimedOut");
  EXPECT_EQ(events(r.lines, "summary")[0]["loss_percent"], 100);
}

TEST(CipcTool, BenchLocalMeasuresEveryPayloadSize) {
  const Result r = run({"bench", "--local", "--duration", "40", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto results = events(r.lines, "result");
  ASSERT_EQ(results.size(), 5u) << r.out;
  // The results are expected in this order, one for each size from an empty payload to 1 MiB. A
  // change to the sizes bench runs through has to be made here and in the progress line that the
  // next test looks for (1024 * 1024 = 1048576).
  const uint32_t sizes[] = {0, 64, 1024, 64 * 1024, 1024 * 1024};
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i]["size"], sizes[i]);
    EXPECT_GT(results[i]["messages_per_s"].get<double>(), 0);
    EXPECT_GT(results[i]["round_trips"].get<int>(), 0);
  }
}

// Standard error that is not a terminal (here a file) gets the progress as whole lines, not as one line
// overwritten with carriage returns that the table would then continue.
TEST(CipcTool, BenchProgressIntoAFileIsWholeLines) {
  const Result r = run({"bench", "--local", "--duration", "20"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string err = r.err;  // Windows writes its line ends as \r\n
  // Drops the \r of each \r\n pair. After an erase, at stands on the \n and the search goes on
  // from there. A \r without a \n after it stays, and that is what the next check is to catch.
  for (size_t at = 0; (at = err.find("\r\n", at)) != std::string::npos;) err.erase(at, 1);
  EXPECT_EQ(err.find('\r'), std::string::npos) << err;
  EXPECT_NE(err.find("bench: 1048576 bytes ...\n"), std::string::npos) << err;
  // The table goes to standard output and begins with its heading, so no progress text has been
  // mixed into it.
  EXPECT_EQ(r.out.rfind("     bytes", 0), 0u) << r.out;
}

// Whether ls lists port: 1 or 0, -1 when the platform cannot list pipes at all (Wine does not list the pipe
// directory: ERROR_BAD_DEV_TYPE).
int listed(const std::string& port) {
  const Result r = run({"ls", "--json"});
  // Both the status and this exact error are needed to count as "cannot list"; any other failure
  // is reported by the check below.
  if (r.code == 1 && r.err.find("ERROR_BAD_DEV_TYPE (66)") != std::string::npos) return -1;
  EXPECT_EQ(r.code, 0) << r.err;
  // Both names are lowered before they are compared, so a listing that gives the name in another
  // case still counts.
  for (const json& p : events(r.lines, "pipe"))
    if (lower(p["name"]) == lower(port)) return 1;
  return 0;
}

// Names with characters a shell minds (a space, a quote, a dollar) are listed whole, not cut at the space.
TEST(CipcTool, LsShowsALiveServerAndNotAClosedOne) {
  for (const char* tag : {"Cli_Ls", "Cli Ls 'x' $y"}) {
    const std::string port = cipc_test::unique_name(tag);
    auto server = start_listen(port, {"-q", "--count", "1"});
    // Taken while the server is known to be up, but judged only after it has ended, so that the
    // skip below does not come before the check for a clean end.
    const int live = listed(port);
    // Ctrl-C where a child can be sent one; otherwise its last message ends it.
    if (!server->child().interrupt()) {
      // Uses up the server's --count 1, so it ends by itself where no Ctrl-C can be sent.
      EXPECT_EQ(run({"send", port}).code, 0);
    }
    EXPECT_EQ(server->finish(), 0) << "a clean end: " << server->err();
    // Leaves the whole test, so the second name is not tried on such a platform.
    if (live < 0) GTEST_SKIP() << "this platform does not list the pipe directory";
    EXPECT_EQ(live, 1) << port;
    EXPECT_EQ(listed(port), 0) << port;
  }
}

TEST(CipcTool, RegAddsQueriesExportsAndDeletes) {
  cipc_test::TempDir store("cli_reg");
  // Points the tool at a store in this test's own folder. Windows uses its native registry
  // instead, so there the unique key name keeps runs apart and the delete --tree at the end does
  // the tidying.
  const std::vector<std::string> env = {"CIPC_REGISTRY_DIR=" + store.str()};
  const std::string key = "HKCU\\Software\\" + cipc_test::unique_name("cipc_cli");
  // In the list data, \0 is a backslash and a zero as typed on a command line, and the tool splits
  // the items there. Exported as UTF-16LE, "a" gives 61,00 and its end 00,00, "bc" gives
  // 62,00,63,00 and its end 00,00, and a last 00,00 closes the list. The path keeps its % signs,
  // as nothing expands it.
  const struct {
    const char* name;
    const char* type;
    const char* data;
    json expected;
    const char* export_line;
  } values[] = {
      {"text", "REG_SZ", "hello", "hello", "\"text\"=\"hello\""},
      {"number", "REG_DWORD", "0x2a", 42, "\"number\"=dword:0000002a"},
      {"list", "REG_MULTI_SZ", "a\\0bc", json::array({"a", "bc"}),
       "\"list\"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00"},
      {"path", "REG_EXPAND_SZ", "%T%\\x", "%T%\\x", "\"path\"=hex(2):25,00,54,00,25,00,5c,00,78,00,00,00"},
      {"bytes", "REG_BINARY", "00ff10", "00ff10", "\"bytes\"=hex:00,ff,10"},
  };
  for (const auto& v : values) {
    const Result added = run({"reg", "add", key, v.name, "--type", v.type, "--data", v.data}, env);
    ASSERT_EQ(added.code, 0) << v.name << added.err;
  }
  ASSERT_EQ(run({"reg", "add", key + "\\Sub", "deep", "--data", "below"}, env).code, 0);

  // The whole key: every value and the sub-key.
  const Result q = run({"reg", "query", key, "--json"}, env);
  ASSERT_EQ(q.code, 0) << q.err;
  // Keyed by name, since the order in which query lists the values is not part of what is checked.
  std::map<std::string, json> read;
  for (const json& v : events(q.lines, "value")) read[v["name"]] = v;
  // An exact count: it also shows that "deep", which belongs to the sub-key, is not listed among
  // the values of its parent.
  ASSERT_EQ(read.size(), std::size(values)) << q.out;
  for (const auto& v : values) {
    EXPECT_EQ(read[v.name]["type"], v.type);
    EXPECT_EQ(read[v.name]["data"], v.expected) << v.name;
  }
  const auto sub_keys = events(q.lines, "subkey");
  ASSERT_EQ(sub_keys.size(), 1u);
  EXPECT_EQ(sub_keys[0]["name"], "Sub");
  // One named value only.
  const Result one = run({"reg", "query", key, "number", "--json"}, env);
  ASSERT_EQ(events(one.lines, "value").size(), 1u);
  EXPECT_EQ(events(one.lines, "value")[0]["data"], 42);

  Result exported = run({"reg", "export", key}, env);
  ASSERT_EQ(exported.code, 0) << exported.err;
  // Windows line ends would break the search below that spans two lines.
  exported.out.erase(std::remove(exported.out.begin(), exported.out.end(), '\r'), exported.out.end());
  for (const auto& v : values) EXPECT_NE(exported.out.find(v.export_line), std::string::npos) << exported.out;
  // substr(4) cuts off "HKCU" and keeps the backslash, so the short root is replaced by the full
  // name that export prints.
  const std::string full = "HKEY_CURRENT_USER" + key.substr(4);
  EXPECT_NE(exported.out.find("[" + full + "\\Sub]\n\"deep\"=\"below\""), std::string::npos) << exported.out;

  // Removes one value only; "number" and the sub-key remain, so the last query fails because of
  // --tree and not because of this step.
  ASSERT_EQ(run({"reg", "delete", key, "text"}, env).code, 0);
  const Result gone = run({"reg", "query", key, "text"}, env);
  EXPECT_EQ(gone.code, 1);
  EXPECT_NE(gone.err.find("ERROR_FILE_NOT_FOUND (2)"), std::string::npos) << gone.err;
  EXPECT_EQ(run({"reg", "delete", key, "--tree"}, env).code, 0);
  EXPECT_EQ(run({"reg", "query", key, "number"}, env).code, 1);
}

// Output with Windows' line ends (\r\n) as plain \n.
std::string without_cr(std::string text) {
  // Removes every \r, not just those before \n, so it suits outputs whose own data holds none.
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// Key texts as reg.exe reads them: a '/' is part of a name (Windows has keys such as
// "MIME\Database\Content Type\text/plain"; it used to split the name, so such a key could not be reached),
// and a backslash at the end is dropped (the listing printed the key with it and each sub-key after two).
TEST(CipcTool, RegReadsKeyTextsAsRegExeDoes) {
  cipc_test::TempDir store("cli_reg_keys");
  const std::vector<std::string> env = {"CIPC_REGISTRY_DIR=" + store.str()};
  const std::string key = "HKCU\\Software\\" + cipc_test::unique_name("cipc_cli");
  const std::string full = "HKEY_CURRENT_USER" + key.substr(4);
  // Adding the value creates the key on the way. Without --type the "1" is stored as text, which
  // is why the export below shows it in quotes and not as a dword.
  ASSERT_EQ(run({"reg", "add", key + "\\text/plain", "v", "--data", "1"}, env).code, 0);
  EXPECT_EQ(run({"reg", "query", key + "\\text"}, env).code, 1);  // no key "text" with a sub-key "plain"

  const Result listed = run({"reg", "query", key + "\\"}, env);
  ASSERT_EQ(listed.code, 0) << listed.err;
  // Compared whole: the key as given but without its last backslash, then the sub-key after a
  // single one, and nothing else, as the key holds no values of its own.
  EXPECT_EQ(without_cr(listed.out), full + "\n" + full + "\\text/plain\n");

  const Result exported = run({"reg", "export", key + "\\text/plain\\"}, env);
  ASSERT_EQ(exported.code, 0) << exported.err;
  EXPECT_NE(without_cr(exported.out).find("\n[" + full + "\\text/plain]\n\"v\"=\"1\"\n"), std::string::npos)
      << exported.out;
  EXPECT_EQ(run({"reg", "delete", key, "--tree"}, env).code, 0);
}

// Multi-text items as reg.exe takes them: a "\0" at the end is ignored, and an empty item among others is
// refused (stored, it ended the list and hid the items after it from every reader).
TEST(CipcTool, RegRefusesAnEmptyItemInAMultiText) {
  cipc_test::TempDir store("cli_reg_multi");
  const std::vector<std::string> env = {"CIPC_REGISTRY_DIR=" + store.str()};
  const std::string key = "HKCU\\Software\\" + cipc_test::unique_name("cipc_cli");
  // One \0 at the end is dropped, so a\0 stores just "a": 61,00, its end 00,00 and the closing
  // 00,00. In a\0\0 an empty item is left after that and is refused. Wholly empty data is allowed
  // and stores a list without items.
  const struct {
    const char* data;
    const char* export_line;  // nullptr: refused
  } cases[] = {
      {"a\\0b\\0", "\"m\"=hex(7):61,00,00,00,62,00,00,00,00,00"},
      {"a\\0", "\"m\"=hex(7):61,00,00,00,00,00"},
      {"", "\"m\"=hex(7):00,00,00,00"},
      {"a\\0\\0b", nullptr},
      {"\\0a", nullptr},
      {"a\\0\\0", nullptr},
  };
  for (const auto& c : cases) {
    // The accepted cases write the same value name, each replacing the one before, so the export
    // that follows shows the data of the current case.
    const Result added = run({"reg", "add", key, "m", "--type", "REG_MULTI_SZ", "--data", c.data}, env);
    // Refused as a bad command line (2), not as a failed operation (1). There is nothing new to
    // export, hence the continue.
    if (!c.export_line) {
      EXPECT_EQ(added.code, 2) << c.data;
      EXPECT_NE(added.err.find("must not be empty"), std::string::npos) << c.data << added.err;
      continue;
    }
    ASSERT_EQ(added.code, 0) << c.data << added.err;
    const Result exported = run({"reg", "export", key, "m"}, env);
    EXPECT_NE(exported.out.find(c.export_line), std::string::npos) << c.data << exported.out;
  }
  run({"reg", "delete", key, "--tree"}, env);
}

#if defined(_WIN32)
std::wstring utf16(const std::string& text) {
  // UTF-8 text never takes more UTF-16 units than it has bytes, so its size is room enough; the
  // result is then cut to the count returned. For "日本" that is 6 bytes in and 2 units out. Empty
  // text gives 0 and stays empty.
  std::wstring out(text.size(), L'\0');
  out.resize(size_t(MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), int(out.size()))));
  return out;
}

// One run of the tool with its command line in UTF-16, as a shell starts it: ChildProcess passes the command
// line through the ANSI code page, which loses what it cannot hold. The native registry needs no store folder
// (env); no argument here needs quoting.
Result run_unicode(const Args& args, const std::vector<std::string>& /*env*/) {
  cipc_test::TempDir dir("cli_unicode");
  std::wstring command_line = L"\"" + utf16(cipc_test::helper_path("cipc")) + L"\"";
  for (const std::string& a : args) {
    // The arguments are joined with single spaces and no quotes, so an empty one would vanish and
    // one with a space would arrive as two.
    EXPECT_TRUE(!a.empty() && a.find_first_of(" \t\"") == std::string::npos) << "'" << a << "' needs quoting";
    command_line += L" " + utf16(a);
  }
  // The child can use the output files only if their handles are inheritable, which TRUE sets
  // here, and if CreateProcessW is told to pass handles on, which its own TRUE does below.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  auto output = [&](const char* name) {
    return CreateFileW((dir.path() / name).wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = output("out");
  si.hStdError = output("err");
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
  // constant.
  const BOOL created =
      CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  // The child has its own inherited handles; these copies are closed whether or not it was
  // created.
  CloseHandle(si.hStdOutput);
  CloseHandle(si.hStdError);
  EXPECT_TRUE(created);
  // Becomes -1 as an int, so a process that could not be started does not look like one of the
  // tool's own statuses.
  DWORD code = DWORD(-1);
  if (created) {
    if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, DWORD(-1));
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  const std::string out = read_file(dir.path() / "out");
  return {int(code), out, read_file(dir.path() / "err"), json_lines(out)};
}

// A value stored by some other program through the wide registry calls (Wine's reg.exe, say): path is below
// HKEY_CURRENT_USER.
void store_as_another_program(const cipc_test::TempDir& /*store*/, const std::string& path, const std::string& name,
                              uint32_t type, const std::string& data) {
  HKEY key = nullptr;
  // Creates the key if it is missing and opens it if it exists. A failure leaves the function
  // here, before the key is used.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, utf16(path).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  // The bytes go in as they are, whatever the type says, which is how a REG_DWORD of two bytes or
  // an unknown type gets stored.
  EXPECT_EQ(RegSetValueExW(key, utf16(name).c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                           DWORD(data.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
}
#else
Result run_unicode(const Args& args, const std::vector<std::string>& env) { return run(args, env); }

// A value stored by some other program, straight into the store's database (the helpers write none of the
// types that need this); texts as UTF-16LE, as the wide calls store them. path is below HKEY_CURRENT_USER and
// must exist.
void store_as_another_program(const cipc_test::TempDir& store, const std::string& path, const std::string& name,
                              uint32_t type, const std::string& data) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((store.path() / "HKEY_CURRENT_USER.db").c_str(), &db), SQLITE_OK);
  // The store may still be locked for a moment by another process; wait up to 10 s for it rather
  // than fail at once.
  sqlite3_busy_timeout(db, 10000);
  sqlite3_int64 key = 1;  // the root
  // Walks down from the root one name at a time: the id found for a part becomes the parent of the
  // next. For "Software\x" the parts end at 8 and 10. With no backslash left, min gives the end of
  // the path, so start moves one past it and the loop stops.
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find('\\', start), path.size());
    const std::string part = path.substr(start, end - start);
    sqlite3_stmt* find = nullptr;
    sqlite3_prepare_v2(db, "SELECT id FROM keys WHERE parent = ? AND name = ?", -1, &find, nullptr);
    sqlite3_bind_int64(find, 1, key);
    sqlite3_bind_text(find, 2, part.data(), int(part.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(find), SQLITE_ROW) << "no key " << part;
    key = sqlite3_column_int64(find, 0);
    sqlite3_finalize(find);
    start = end + 1;
  }
  sqlite3_stmt* put = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO vals(key, name, type, data, narrow) VALUES(?, ?, ?, ?, 0)", -1, &put,
                     nullptr);
  sqlite3_bind_int64(put, 1, key);
  sqlite3_bind_text(put, 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(put, 3, type);
  // data() is not null even for an empty string, so a value without bytes is bound as an empty
  // blob and not as SQL NULL; the "empty" case of the types test takes this way.
  sqlite3_bind_blob(put, 4, data.data(), int(data.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(put), SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(put);
  sqlite3_close(db);
}
#endif

// Values of the types `reg add` does not write, stored by another program: query shows each (numbers as
// numbers, the rest as bytes) and export writes each in reg.exe's form, none left out.
TEST(CipcTool, RegShowsAndExportsValuesOfEveryType) {
  cipc_test::TempDir store("cli_reg_types");
  const std::vector<std::string> env = {"CIPC_REGISTRY_DIR=" + store.str()};
  const std::string path = "Software\\" + cipc_test::unique_name("cipc_types");
  const std::string key = "HKCU\\" + path;
  // Without a value name this makes just the key, which must exist before store_as_another_program
  // can find it in the database.
  ASSERT_EQ(run({"reg", "add", key}, env).code, 0);
  // "q" is stored lowest byte first, so ef,cd,...,01 reads as 0x0123456789abcdef and is printed
  // without the leading zero. "big" needs its explicit length as it begins with NULs, and is shown
  // as bytes, not as a number. Type 0x1a2 has no name and appears as 418 in query but in hex in
  // export. "short" has two bytes where a REG_DWORD has four, so it is exported as hex(4) and not
  // as dword.
  const struct {
    const char* name;
    uint32_t type;
    std::string data;
    const char* type_name;
    const char* text;
    json expected;
    const char* export_line;
  } values[] = {
      {"q", REG_QWORD, "\xef\xcd\xab\x89\x67\x45\x23\x01", "REG_QWORD", "0x123456789abcdef", 0x0123456789abcdefull,
       "\"q\"=hex(b):ef,cd,ab,89,67,45,23,01"},
      {"none", REG_NONE, "\x01\x02", "REG_NONE", "0102", "0102", "\"none\"=hex(0):01,02"},
      {"empty", REG_NONE, "", "REG_NONE", "", "", "\"empty\"=hex(0):"},
      {"big", REG_DWORD_BIG_ENDIAN, std::string("\x00\x00\x01\x02", 4), "REG_DWORD_BIG_ENDIAN", "00000102", "00000102",
       "\"big\"=hex(5):00,00,01,02"},
      {"odd", 0x1a2, "\xff", "type 418", "ff", "ff", "\"odd\"=hex(1a2):ff"},
      {"short", REG_DWORD, "\x01\x02", "REG_DWORD", "0102", "0102", "\"short\"=hex(4):01,02"},  // no number's size
  };
  for (const auto& v : values) store_as_another_program(store, path, v.name, v.type, v.data);

  for (const auto& v : values) {
    const Result one = run({"reg", "query", key, v.name}, env);
    ASSERT_EQ(one.code, 0) << v.name << ": " << one.err;
    // The whole line up to its end, so extra digits after the data would be noticed. For "empty"
    // it ends in the four spaces that come before the missing text.
    const std::string line = std::string("    ") + v.name + "    " + v.type_name + "    " + v.text + "\n";
    EXPECT_NE(without_cr(one.out).find(line), std::string::npos) << one.out;
  }
  const Result q = run({"reg", "query", key, "--json"}, env);
  ASSERT_EQ(q.code, 0) << q.err;
  std::map<std::string, json> read;
  for (const json& v : events(q.lines, "value")) read[v["name"]] = v;
  for (const auto& v : values) {
    EXPECT_EQ(read[v.name]["type"], v.type_name) << v.name;
    EXPECT_EQ(read[v.name]["data"], v.expected) << v.name;
  }
  const Result exported = run({"reg", "export", key}, env);
  ASSERT_EQ(exported.code, 0) << exported.err;
  // The \n matters most for "empty": its line is a bare hex(0): and only the line end shows that
  // no bytes follow.
  for (const auto& v : values)
    EXPECT_NE(without_cr(exported.out).find(std::string(v.export_line) + "\n"), std::string::npos) << exported.out;
  EXPECT_EQ(run({"reg", "delete", key, "--tree"}, env).code, 0);
}

// Names and texts beyond ASCII, from the command line and from another program's wide calls, come back as
// they were: UTF-8 in the tool's arguments and output on both platforms.
TEST(CipcTool, RegKeepsNonAsciiKeysNamesAndTexts) {
  cipc_test::TempDir store("cli_reg_utf8");
  const std::vector<std::string> env = {"CIPC_REGISTRY_DIR=" + store.str()};
  const std::string parent = "Software\\" + cipc_test::unique_name("cipc_utf8");
  const std::string path = parent + "\\Привет日本";
  const std::string key = "HKCU\\" + path;
  const std::string text = "Привет日本\xF0\x9F\x98\x80";  // and one character beyond 16 bits
  ASSERT_EQ(run_unicode({"reg", "add", key, "名前", "--data", text}, env).code, 0);
  ASSERT_EQ(run_unicode({"reg", "add", key, "список", "--type", "REG_MULTI_SZ", "--data", "один\\0二"}, env).code, 0);
  // Stored as another program would leave it, in UTF-16 with its closing NUL: (3 + 1) * 2 = 8
  // bytes. The NUL must not come back as part of the text.
  const std::u16string wide = u"外の値";
  store_as_another_program(store, path, "外", REG_SZ,
                           std::string(reinterpret_cast<const char*>(wide.c_str()), (wide.size() + 1) * 2));

  const Result q = run_unicode({"reg", "query", key, "--json"}, env);
  ASSERT_EQ(q.code, 0) << q.err;
  ASSERT_EQ(events(q.lines, "key").size(), 1u) << q.out;
  // The key line shows the full root name even though HKCU was given, with the rest of the path
  // unchanged.
  EXPECT_EQ(events(q.lines, "key")[0]["key"], "HKEY_CURRENT_USER\\" + path);
  std::map<std::string, json> read;
  for (const json& v : events(q.lines, "value")) read[v["name"]] = v["data"];
  EXPECT_EQ(read["名前"], text) << q.out;
  EXPECT_EQ(read["список"], json::array({"один", "二"})) << q.out;
  EXPECT_EQ(read["外"], "外の値") << q.out;

  const Result one = run_unicode({"reg", "query", key, "名前"}, env);
  ASSERT_EQ(one.code, 0) << one.err;
  EXPECT_NE(one.out.find("    名前    REG_SZ    " + text), std::string::npos) << one.out;
  // The parent's name is plain ASCII, so the ordinary run will do; only the output, the sub-key's
  // name, goes beyond it.
  const Result listed = run({"reg", "query", "HKCU\\" + parent, "--json"}, env);
  ASSERT_EQ(events(listed.lines, "subkey").size(), 1u) << listed.out;
  EXPECT_EQ(events(listed.lines, "subkey")[0]["name"], "Привет日本");

  const Result exported = run_unicode({"reg", "export", key}, env);
  ASSERT_EQ(exported.code, 0) << exported.err;
  // Texts are exported as readable UTF-8, while the list is given as its UTF-16LE bytes: "один" is
  // 3e,04,34,04,38,04,3d,04, its end 00,00, then "二" is 8c,4e with its end and the closing 00,00.
  for (const std::string& line :
       {"[HKEY_CURRENT_USER\\" + path + "]", "\"名前\"=\"" + text + "\"", std::string("\"外\"=\"外の値\""),
        std::string("\"список\"=hex(7):3e,04,34,04,38,04,3d,04,00,00,8c,4e,00,00,00,00")})
    EXPECT_NE(without_cr(exported.out).find(line + "\n"), std::string::npos) << line << "\n" << exported.out;

  EXPECT_EQ(run_unicode({"reg", "delete", key, "名前"}, env).code, 0);
  EXPECT_EQ(run_unicode({"reg", "query", key, "名前"}, env).code, 1);
  // Deletes from the ASCII parent down, so the non-ASCII key below it goes too.
  EXPECT_EQ(run({"reg", "delete", "HKCU\\" + parent, "--tree"}, env).code, 0);
}

// Runs `cipc trace --pipe Debug --count 1 --json --output file` and prints lines until one arrives; the exit
// status.
int trace_one_line(const std::string& file, std::string* err) {
  Cipc viewer({"trace", "--pipe", "Debug", "--count", "1", "--json", "--output", file});
  EXPECT_TRUE(viewer.started());
  // Printed before the viewer serves the pipe, a line is dropped: print until one arrives.
  int code = -1;
  // The wait of 50 ms is both the pause between two prints and the check for the end, so the loop
  // stops as soon as the viewer has exited. 200 rounds make about 10 s.
  for (int i = 0; i < 200 && !viewer.child().wait(50, &code); ++i) {
    DebugPrint("cipc trace test line\n");
    CloseDebugPrint();
  }
  // Still -1 when the loop ran out with the viewer alive: give it one more second and then kill
  // it. Standard error is read only after that, when nothing more is written to it.
  if (code == -1) code = viewer.finish(1000);
  *err = viewer.err();
  return code;
}

TEST(CipcTool, TraceShowsALineThatIsPrinted) {
  cipc_test::TempDir dir("cli_trace");
  const std::string file = (dir.path() / "lines.txt").string();
  std::string err;
  ASSERT_EQ(trace_one_line(file, &err), 0) << err;
  const auto lines = json_lines(read_file(file));
  // Exactly one, however many lines were printed while waiting, because of --count 1.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "trace");
  EXPECT_EQ(lines[0]["pipe"], "Debug");
  // The line end that was printed is not part of the text.
  EXPECT_EQ(lines[0]["text"], "cipc trace test line");
}

#if !defined(_WIN32)
// Lines that could not be written to the output file fail the run instead of ending it as a success.
TEST(CipcTool, TraceIntoAFullFileFails) {
  std::string err;
  // /dev/full can be opened but refuses each write as a full disk does, so this reaches the
  // failure of writing and not that of opening. The viewer has to end by itself: one that ran on
  // would give -1, not 1.
  EXPECT_EQ(trace_one_line("/dev/full", &err), 1) << err;
  EXPECT_NE(err.find("cannot write /dev/full"), std::string::npos) << err;
}
#endif

}  // namespace
