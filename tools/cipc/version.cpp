// cipc version: the package version this tool was built as, the interface version the loaded library reports
// and the target.
#include "cipc/cipc.h"
#include "cli.h"
#include "commands.h"

#ifndef CIPC_PACKAGE_VERSION
#  define CIPC_PACKAGE_VERSION "unknown"
#endif

namespace {

// Settled at compile time: every build without _WIN32 reports "linux".
const char* target_name() {
#if defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

}  // namespace

int run_version(int argc, char** argv) {
  const cli::Spec spec{"version", "", "Prints the package version, the library's interface version and the target.",
                       "", {}, ""};
  cli::Context ctx;
  std::vector<std::string> operands;
  // This command has no options of its own, hence the null handler. Any result but kProceed is
  // already the exit code.
  if (int rc = cli::parse(spec, argc, argv, &ctx, nullptr, &operands); rc != cli::kProceed) return rc;
  if (!operands.empty()) return cli::usage_error(ctx, "unexpected argument '" + operands[0] + "'");
  // Asked of the library at run time, while the package version is a macro fixed when this file
  // was compiled.
  const uint32_t interface_version = Cipc::version();
  cli::Json json;
  json.str("package", CIPC_PACKAGE_VERSION).unum("interface", interface_version).str("target", target_name());
  // Both forms carry the same three values; the text reads like "cipc 1.2 (interface 3, linux)".
  cli::emit(ctx, json,
            std::string("cipc ") + CIPC_PACKAGE_VERSION + " (interface " + std::to_string(interface_version) +
                ", " + target_name() + ")");
  return cli::kExitOk;
}
