/*
 * Turns a sub-command's arguments into option callbacks and operands, and its results into text
 * lines or JSON objects with an exit status. parse fills the Context that usage_error, fail and
 * emit later read for the command name and output form. Json gathers its fields in one string,
 * with keys and text passing through json_quote. emit records the first write error in
 * g_output_errno, and finish_output reads it at the end of the run to settle the exit status.
 */
#include "cli.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "cipc/status.h"

namespace cli {

namespace {

// Values start above the range of a char, so they cannot collide with a command's short option
// letters in the switch of parse.
enum CommonOption { kOptionHelp = 0x1000, kOptionJson };

// getopt prints nothing itself (opterr = 0): the error names the option as the user typed it. For a long
// option that is the argument just taken (up to any '='); for a short one the letter.
std::string option_text(char** argv, int index, int short_option) {
  const std::string taken = index > 0 ? argv[index - 1] : "";
  // Tested before the letter, because getopt also sets optopt for a known long option that lacks
  // its value: "--duration" would otherwise be reported as "-d".
  if (taken.rfind("--", 0) == 0) return taken.substr(0, taken.find('='));
  return short_option > 0 ? std::string("-") + static_cast<char>(short_option) : taken;
}

}  // namespace

void print_help(const Spec& spec, FILE* out) {
  std::fprintf(out, "usage: cipc %s %s\n%s\n\n%s", spec.name, spec.synopsis, spec.summary, spec.option_help);
  std::fprintf(out,
               "  --json           one JSON object per line instead of text\n"
               "  -h, --help       this help\n");
}

int parse(const Spec& spec, int argc, char** argv, Context* ctx, const OptionHandler& on_option,
          std::vector<std::string>* operands) {
  // Set before the first option is read, since usage_error prints the command name from ctx.
  ctx->command = spec.name;
  std::vector<option> options = spec.options;
  options.push_back({"help", no_argument, nullptr, kOptionHelp});
  options.push_back({"json", no_argument, nullptr, kOptionJson});
  // getopt_long finds the end of the table by this all-zero entry, so it must stay last.
  options.push_back({nullptr, 0, nullptr, 0});
  // ':' first: a missing argument is reported as ':' rather than '?'.
  const std::string short_options = ":h" + spec.short_options;

  opterr = 0;
  // getopt keeps its position in globals; 1 starts the scan after argv[0], the sub-command's name.
  optind = 1;
  for (;;) {
    const int id = getopt_long(argc, argv, short_options.c_str(), options.data(), nullptr);
    if (id == -1) break;
    switch (id) {
      case 'h':
      case kOptionHelp:
        // Returns at once, so options after --help are not checked.
        print_help(spec, stdout);
        return kExitOk;
      case kOptionJson:
        ctx->json = true;
        break;
      case '?':
        return usage_error(*ctx, "unknown option " + option_text(argv, optind, optopt));
      case ':':
        return usage_error(*ctx, "option " + option_text(argv, optind, optopt) + " needs a value");
      default: {
        std::string error;
        if (!on_option(id, optarg, &error)) return usage_error(*ctx, error);
      }
    }
  }
  // Where getopt_long permutes argv, as glibc does by default, operands typed between options have
  // been moved behind them by now.
  for (int i = optind; i < argc; ++i) operands->emplace_back(argv[i]);
  return kProceed;
}

int usage_error(const Context& ctx, const std::string& message) {
  std::fprintf(stderr, "cipc %s: %s\nTry 'cipc %s --help'.\n", ctx.command.c_str(), message.c_str(),
               ctx.command.c_str());
  return kExitUsage;
}

int fail(const Context& ctx, const std::string& what, uint32_t code) {
  std::fprintf(stderr, "cipc %s: %s: %s\n", ctx.command.c_str(), what.c_str(), status_text(code).c_str());
  if (ctx.json) {
    Json j;
    j.str("event", "error").str("error", what).unum("status", code).str("errstr", errstr(int32_t(code)));
    std::printf("%s\n", j.text().c_str());
    std::fflush(stdout);
  }
  return kExitFailed;
}

int fail(const Context& ctx, const std::string& what) {
  std::fprintf(stderr, "cipc %s: %s\n", ctx.command.c_str(), what.c_str());
  if (ctx.json) {
    Json j;
    j.str("event", "error").str("error", what);
    std::printf("%s\n", j.text().c_str());
    std::fflush(stdout);
  }
  return kExitFailed;
}

std::string status_text(uint32_t code) {
  // Both forms need at most 10 characters and the terminating zero.
  char number[16];
  // Codes of the shared code space read best in hex, system codes in decimal.
  if (code & 0x80000000u)
    std::snprintf(number, sizeof number, "0x%08" PRIX32, code);
  else
    std::snprintf(number, sizeof number, "%" PRIu32, code);
  return std::string(errstr(int32_t(code))) + " (" + number + ")";
}

// An empty body marks the first field, which gets no comma. Adding str("a", "x") and then
// unum("n", 3) leaves "a":"x","n":3, and text() puts the braces around it. A key used twice is
// written twice.
void Json::key(const char* k) {
  if (!body_.empty()) body_ += ',';
  body_ += json_quote(k);
  body_ += ':';
}

Json& Json::str(const char* k, std::string_view text) {
  key(k);
  body_ += json_quote(text);
  return *this;
}

Json& Json::num(const char* k, int64_t value) {
  key(k);
  body_ += std::to_string(value);
  return *this;
}

Json& Json::unum(const char* k, uint64_t value) {
  key(k);
  body_ += std::to_string(value);
  return *this;
}

Json& Json::real(const char* k, double value) {
  key(k);
  char text[32];
  // Six significant digits: 1234567 becomes 1.23457e+06, which is still a JSON number. The value
  // must be finite, as JSON has no form for infinity or NaN.
  std::snprintf(text, sizeof text, "%.6g", value);
  body_ += text;
  return *this;
}

Json& Json::flag(const char* k, bool value) {
  key(k);
  body_ += value ? "true" : "false";
  return *this;
}

Json& Json::raw(const char* k, std::string_view json) {
  key(k);
  body_ += json;
  return *this;
}

namespace {

// The length of the valid UTF-8 sequence at the start of bytes (1 to 4), or 0: no overlong forms, no
// surrogates, nothing above U+10FFFF.
size_t utf8_sequence_length(std::string_view bytes) {
  const auto at = [&bytes](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // Needs at least one byte; json_quote calls this only while input is left.
  const unsigned char lead = at(0);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead < 0x80) return 1;
  // C0 and C1 are left out, as they could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 followed by less than A0 would be an overlong form of a code point below U+0800; ED
    // followed by more than 9F would be a surrogate.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // F0 followed by less than 90 would be overlong, and F4 followed by more than 8F would exceed
    // U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  // Length 0 covers stray continuation bytes and invalid leads. The size test has to come before
  // at(1), or a sequence cut off at the end would be read past its end.
  if (length == 0 || bytes.size() < length) return 0;
  if (at(1) < low || at(1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  return length;
}

int g_output_errno = 0;  // why the first write to standard output failed

}  // namespace

std::string json_quote(std::string_view bytes) {
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    // The continue statements act on the enclosing loop, so these bytes skip everything below the
    // switch.
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
    }
    if (c < 0x20 || c == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
      ++i;
      continue;
    }
    const size_t length = utf8_sequence_length(bytes.substr(i));
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (length == 2 && c == 0xC2 && static_cast<unsigned char>(bytes[i + 1]) < 0xA0) {
      // U+0080-U+009F: C1 controls, which some terminals act on when the JSON is shown raw.
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned char>(bytes[i + 1]));
      out += esc;
      i += 2;
      continue;
    }
    out.append(bytes.data() + i, length);
    i += length;
  }
  return out + "\"";
}

bool emit(const Context& ctx, const Json& json, const std::string& text) {
  // The two branches differ in value category, so the conditional yields a temporary string;
  // binding it to the reference keeps it alive to the end of the function.
  const std::string& line = ctx.json ? json.text() : text;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // The stream's error flag is sticky: after one lost write, later calls return false too, even if
  // their own flush succeeds.
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  if (!g_output_errno) g_output_errno = errno;
  return false;
}

int finish_output(const char* command, int exit_code) {
  if (std::fflush(stdout) != 0 && !g_output_errno) g_output_errno = errno;
  if (!std::ferror(stdout)) return exit_code;
  // EIO stands in when the stream has failed but no errno was recorded, as after a failed printf
  // outside emit.
  std::fprintf(stderr, "cipc%s%s: cannot write standard output: %s\n", *command ? " " : "", command,
               std::strerror(g_output_errno ? g_output_errno : EIO));
  // An exit code that already reports a failure is kept, so kExitUsage stays 2.
  return exit_code == kExitOk ? kExitFailed : exit_code;
}

bool parse_u32(const char* text, uint32_t* value) {
  uint64_t v = 0;
  // The limit makes the narrowing cast below lossless.
  if (!parse_count(text, 0xFFFFFFFFu, &v)) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

bool parse_code(const char* text, uint32_t* code) {
  if (!text || !*text) return false;
  if (text[0] != '-') return parse_u32(text, code);
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  // Only the lower bound needs a test, since text starting with a minus sign cannot give a
  // positive value. A lone "-" fails on *end, as nothing was converted. "-1" yields 0xFFFFFFFF.
  if (errno || *end || v < INT32_MIN) return false;
  *code = static_cast<uint32_t>(static_cast<int32_t>(v));
  return true;
}

bool parse_count(const char* text, uint64_t limit, uint64_t* value) {
  // strtoull would accept a minus sign and wrap "-1" round to the largest value, so signs are
  // refused first. On failure *value is left untouched, which lets callers keep a default there.
  if (!text || !*text || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  // For a bare "0x", strtoull would get an empty string and return 0 with *end at the terminator,
  // which looks like success.
  if (hex && !text[2]) return false;
  char* end = nullptr;
  errno = 0;
  // The base is chosen here and not left to strtoull, so "010" is ten and not octal eight.
  const unsigned long long v = std::strtoull(hex ? text + 2 : text, &end, hex ? 16 : 10);
  // errno catches overflow of 64 bits, *end catches trailing text as in "12ms".
  if (errno || *end || v > limit) return false;
  *value = v;
  return true;
}

}  // namespace cli
