// cipc: the command-line tool of the cipc library. `cipc COMMAND [options]`; `cipc COMMAND --help` explains one.
// Started under the name cipc-traceview it is the trace viewer, as that program was before.
#include <cstdio>
#include <cstring>
#include <string>

#include "cli.h"
#include "commands.h"
#include "std_descriptors.h"

namespace {

struct Command {
  const char* name;
  int (*run)(int argc, char** argv);
  const char* summary;
};

// One line per sub-command; the order is the order of `cipc --help`.
const Command kCommands[] = {
    {"listen", run_listen, "serve a port and print every message that arrives"},
    {"send", run_send, "send one message, optionally wait for its answer"},
    {"ping", run_ping, "round trips to a server that answers"},
    {"bench", run_bench, "throughput and round-trip figures across payload sizes"},
    {"ls", run_ls, "the cipc pipes open on this machine"},
    {"errstr", run_errstr, "the text and family of status codes"},
    {"trace", run_trace, "show what the processes of this machine trace"},
    {"reg", run_reg, "query and change registry keys and values"},
    {"bridge", run_bridge, "relay a remote host's connection to a local pipe (run through ssh)"},
    {"version", run_version, "package version, interface version and target"},
};

void print_usage(FILE* out) {
  std::fprintf(out, "usage: cipc COMMAND [options]      (cipc COMMAND --help for one command)\n\ncommands:\n");
  for (const Command& c : kCommands) std::fprintf(out, "  %-9s %s\n", c.name, c.summary);
}

const Command* find_command(const char* name) {
  for (const Command& c : kCommands)
    if (std::strcmp(c.name, name) == 0) return &c;
  return nullptr;
}

// The program's own name without folder and ".exe".
std::string program_name(const char* argv0) {
  std::string name = argv0 ? argv0 : "";
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

int dispatch(int argc, char** argv) {
  if (program_name(argv[0]) == "cipc-traceview") {
    argv[0] = const_cast<char*>("trace");
    return run_trace(argc, argv);
  }
  if (argc < 2) {
    print_usage(stderr);
    return cli::kExitUsage;
  }
  const char* name = argv[1];
  if (std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0 || std::strcmp(name, "help") == 0) {
    if (argc > 2 && find_command(argv[2])) {
      char help[] = "--help";
      char* args[] = {argv[2], help, nullptr};
      return find_command(argv[2])->run(2, args);
    }
    print_usage(stdout);
    return cli::kExitOk;
  }
  if (std::strcmp(name, "--version") == 0) name = "version";
  const Command* command = find_command(name);
  if (!command) {
    std::fprintf(stderr, "cipc: unknown command '%s'\n", name);
    print_usage(stderr);
    return cli::kExitUsage;
  }
  argv[1] = const_cast<char*>(command->name);
  return command->run(argc - 1, argv + 1);
}

}  // namespace

int main(int argc, char** argv) {
  guard_std_descriptors();
  const bool viewer = program_name(argv[0]) == "cipc-traceview";
  const char* command = "";  // for the error line of lost output: the sub-command's name if there is one
  if (viewer) command = "trace";
  else if (argc > 1 && std::strcmp(argv[1], "--version") == 0) command = "version";
  else if (argc > 1 && find_command(argv[1])) command = argv[1];
  const int exit_code = dispatch(argc, argv);
  return cli::finish_output(command, exit_code);
}
