// cipc bridge: the far end of a Linux remote node. The remote shell of the opening host runs it; it connects to
// the local pipe PORT as a local client and hands its standard input/output to the server (or, where it cannot,
// relays raw bytes between them). The result of its open travels back as the first reply, so it prints nothing
// itself.
#include <csignal>

#include "cipc/remote.h"
#include "cli.h"
#include "commands.h"

int run_bridge(int argc, char** argv) {
  bool write_only = false;
  const cli::Spec spec{"bridge", "[--write-only] PORT",
                       "Carries standard input/output to the local pipe PORT (run by a remote host's ssh).",
                       "  --write-only   open the pipe for writing only (as the opening host does)\n",
                       {{"write-only", no_argument, nullptr, 'w'}}, "w"};
  cli::Context ctx;
  std::vector<std::string> operands;
  const auto on_option = [&](int id, const char*, std::string*) { return write_only = id == 'w'; };
  if (int rc = cli::parse(spec, argc, argv, &ctx, on_option, &operands); rc != cli::kProceed) return rc;
  if (operands.size() != 1) return cli::usage_error(ctx, "expected one PORT");
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);  // a vanished side ends the relay through its error instead
#endif
  return ipc_bridge(operands[0].c_str(), write_only ? 1 : 0) == 0 ? cli::kExitOk : cli::kExitFailed;
}
