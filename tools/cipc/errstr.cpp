// cipc errstr CODE...: the text errstr gives each code and the family it belongs to. Codes may be decimal,
// 0x-hex or the negative form of a 32-bit code (as a signed int prints it).
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "cipc/status.h"
#include "cli.h"
#include "commands.h"

namespace {

// Families by the layout of the shared code space (see cipc/status.h) and the ranges of the Windows headers.
std::string family_of(uint32_t code) {
  if (code == 0) return "success";
  const uint32_t facility = (code >> 16) & 0x0FFF;
  const bool customer = (code & 0x20000000u) != 0;
  if (customer) return facility == 0x200 ? "library" : "customer";
  if (code & 0x80000000u) return facility == 7 ? "HRESULT (system code " + std::to_string(code & 0xFFFF) + ")" : "HRESULT";
  if (code >= 0x10000) return code & 0x40000000u ? "informational" : "unknown";
  if (code >= 2100 && code < 3000) return "network management";
  if (code >= 3100 && code < 3300) return "network log";
  if (code >= 10000 && code < 12000) return "socket";
  return "system";
}

bool is_known(uint32_t code) { return sys_errstr(int32_t(code)) || usr_errstr(int32_t(code)); }

// A code by its form (decimal, 0x-hex, or negative decimal) whatever its size: one that parse_code refuses is
// out of range.
bool looks_like_code(const char* text) {
  const bool negative = text[0] == '-';
  if (negative) ++text;
  const bool hex = !negative && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* digit = hex ? text + 2 : text;
  if (!*digit) return false;
  for (; *digit; ++digit) {
    const auto c = static_cast<unsigned char>(*digit);
    if (!(hex ? std::isxdigit(c) : std::isdigit(c))) return false;
  }
  return true;
}

// getopt takes "-2147024894" for options: every code goes behind a "--", in the order given.
std::vector<char*> codes_after_double_dash(int argc, char** argv) {
  static char double_dash[] = "--";
  std::vector<char*> options(argv, argv + 1);
  std::vector<char*> codes;
  bool rest_are_codes = false;
  for (int i = 1; i < argc; ++i) {
    if (rest_are_codes || argv[i][0] != '-' || looks_like_code(argv[i]))
      codes.push_back(argv[i]);
    else if (std::strcmp(argv[i], "--") == 0)
      rest_are_codes = true;
    else
      options.push_back(argv[i]);
  }
  options.push_back(double_dash);
  options.insert(options.end(), codes.begin(), codes.end());
  options.push_back(nullptr);
  return options;
}

}  // namespace

int run_errstr(int argc, char** argv) {
  const cli::Spec spec{"errstr", "CODE...",
                       "Prints errstr's text and the family of each status code (decimal, 0x-hex or negative).",
                       "", {}, ""};
  std::vector<char*> args = codes_after_double_dash(argc, argv);
  cli::Context ctx;
  std::vector<std::string> operands;
  if (int rc = cli::parse(spec, int(args.size() - 1), args.data(), &ctx, nullptr, &operands); rc != cli::kProceed)
    return rc;
  if (operands.empty()) return cli::usage_error(ctx, "no code given");

  std::vector<uint32_t> codes;
  for (const std::string& text : operands) {
    uint32_t code = 0;
    if (!cli::parse_code(text.c_str(), &code))
      return cli::usage_error(ctx, looks_like_code(text.c_str())
                                       ? "status code '" + text + "' is out of range (-2147483648 to 4294967295)"
                                       : "not a status code: '" + text + "'");
    codes.push_back(code);
  }
  for (uint32_t code : codes) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08" PRIX32, code);
    const std::string family = family_of(code);
    cli::Json json;
    json.unum("code", code).num("signed", int32_t(code)).str("hex", hex).str("errstr", errstr(int32_t(code)))
        .str("family", family).flag("known", is_known(code));
    cli::emit(ctx, json,
              std::to_string(code) + "\t" + hex + "\t" + errstr(int32_t(code)) + "\t" + family +
                  (is_known(code) ? "" : ", no name"));
  }
  return cli::kExitOk;
}
