// What every sub-command of the cipc tool shares: option parsing over getopt_long (with --help and --json for
// all), exit codes, error lines that name the status code's text, and one-line JSON objects.
//
// A sub-command is `int run_NAME(int argc, char** argv)` with argv[0] the sub-command's name. It describes itself
// in a Spec, calls cli::parse, and prints each result with cli::emit (text, or one JSON object per line).
#pragma once

#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

enum ExitCode {
  kExitOk = 0,
  kExitFailed = 1,  // the operation failed; the error line names the status code
  kExitUsage = 2,   // bad command line
};
// What cli::parse returns when the command should go on.
constexpr int kProceed = -1;

// How the running sub-command prints.
struct Context {
  std::string command;  // "send"
  bool json = false;
};

// A sub-command's command line, for parsing and for --help.
struct Spec {
  const char* name;          // "send"
  const char* synopsis;      // "[--node NODE] PORT [--data TEXT]"
  const char* summary;       // one sentence
  const char* option_help;   // one line per option, "  --data TEXT   payload text\n"
  std::vector<option> options;  // the command's own long options (--help and --json are added)
  std::string short_options;    // getopt's short option string for them, e.g. "c:s:i:"
};

// Called for each of the command's own options: the getopt value (short letter or long option's val) and its
// argument (nullptr when it takes none). A false return with *error set is a usage error.
using OptionHandler = std::function<bool(int id, const char* arg, std::string* error)>;

// Parses argv with getopt_long. Fills ctx, hands options to on_option and puts the operands (in order) into
// operands. Returns kProceed, or the exit status to end with: kExitOk after --help, kExitUsage after a
// usage error (already printed, naming the option).
int parse(const Spec& spec, int argc, char** argv, Context* ctx, const OptionHandler& on_option,
          std::vector<std::string>* operands);

// Prints spec's help to out.
void print_help(const Spec& spec, FILE* out);

// "cipc CMD: message" and a hint to --help on stderr; returns kExitUsage.
int usage_error(const Context& ctx, const std::string& message);
// "cipc CMD: what: <errstr text> (<code>)" on stderr (and an "error" object on stdout with --json);
// returns kExitFailed.
int fail(const Context& ctx, const std::string& what, uint32_t code);
// A failure that has no status code: "cipc CMD: what". Returns kExitFailed.
int fail(const Context& ctx, const std::string& what);

// One JSON object, built field by field and printed as one line.
class Json {
 public:
  Json& str(const char* key, std::string_view text);
  Json& num(const char* key, int64_t value);
  Json& unum(const char* key, uint64_t value);
  Json& real(const char* key, double value);
  Json& flag(const char* key, bool value);
  // value is JSON already (an array or object).
  Json& raw(const char* key, std::string_view json);
  std::string text() const { return "{" + body_ + "}"; }

 private:
  void key(const char* k);
  std::string body_;
};

// A JSON string literal of text taken as UTF-8: valid sequences stay as they are, control characters (C1 too) are
// escaped, and each byte that starts no valid sequence becomes \ufffd (the replacement character).
std::string json_quote(std::string_view bytes);

// Prints json with --json, else text (a line; a newline is added), and flushes: output is read live.
// False when standard output could not take it (a full disk, a closed descriptor).
bool emit(const Context& ctx, const Json& json, const std::string& text);

// The end of every run: flushes standard output. When some output was lost, says so on standard error
// ("cipc CMD: cannot write standard output: ...") and turns a success into kExitFailed, so that
// `cipc ... > file` never reports success while the file lacks the output.
int finish_output(const char* command, int exit_code);

// Numbers from the command line. parse_u32 takes decimal or 0x-hex; parse_code also a negative 32-bit form.
bool parse_u32(const char* text, uint32_t* value);
bool parse_code(const char* text, uint32_t* code);
// A non-negative count or size within limit.
bool parse_count(const char* text, uint64_t limit, uint64_t* value);

// "ERROR_FILE_NOT_FOUND (2)" / "E_TimedOut (0xE200003C)".
std::string status_text(uint32_t code);

}  // namespace cli
