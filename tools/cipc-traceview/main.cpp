// cipc-traceview: shows what the processes of this machine trace. It serves the pipes "\\.\pipe\DebugA1"
// (the trace sink and DebugPrintC, one message per zero byte) and "\\.\pipe\Debug" (DebugPrint, one message
// per line) and prints one line per message to standard output (or a file).
//
//   cipc-traceview [--pipe DebugA1|Debug] [--count N] [--output FILE] [--instances K]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "message_splitter.h"
#include "pipe_reader.h"

namespace {

struct Options {
  bool traceOnly = false;
  bool plainOnly = false;
  unsigned long count = 0;  // 0: run until killed
  std::string output;
  uint32_t instances = 8;
};

void usage(FILE* to) {
  std::fprintf(to,
               "usage: cipc-traceview [--pipe DebugA1|Debug] [--count N] [--output FILE] [--instances K]\n"
               "  --pipe NAME     show only one pipe (default: both, each line prefixed by its pipe)\n"
               "  --count N       stop after N lines\n"
               "  --output FILE   write the lines to FILE instead of standard output\n"
               "  --instances K   pipe instances per pipe, i.e. writers served at once (default 8)\n");
}

// False means a usage error, and main() then prints the help and exits with 2. An option that
// needs a value but stands last fails its hasValue test and ends in the final else.
bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      std::exit(0);
    } else if ((arg == "--pipe" || arg == "-p") && hasValue) {
      const std::string name = argv[++i];
      if (name == "DebugA1" || name == "a1")
        o->traceOnly = true;
      else if (name == "Debug" || name == "plain")
        o->plainOnly = true;
      else
        return false;
    } else if ((arg == "--count" || arg == "-n") && hasValue) {
      char* end = nullptr;
      o->count = std::strtoul(argv[++i], &end, 10);
      // end must have reached the terminator: "12x" stops at the x and is refused.
      if (!end || *end) return false;
    } else if ((arg == "--output" || arg == "-o") && hasValue) {
      o->output = argv[++i];
    } else if (arg == "--instances" && hasValue) {
      o->instances = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
      // strtoul gives 0 for text that is no number, so this refuses such text along with a plain
      // 0.
      if (o->instances == 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// Exit codes: 2 for a wrong command line, 1 when the output or a pipe cannot be opened, 0 after a
// normal end.
int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, &options)) {
    usage(stderr);
    return 2;
  }
  FILE* out = stdout;
  // Opened before the pipes, so a bad path fails before any writer can connect. An existing file
  // is truncated.
  if (!options.output.empty() && !(out = std::fopen(options.output.c_str(), "w"))) {
    std::fprintf(stderr, "cipc-traceview: cannot write %s\n", options.output.c_str());
    return 1;
  }

  // The position in this list is also the position in paths, and the reader passes it back as the
  // pipe argument. Both lists must keep the same order.
  struct Pipe {
    std::string path;
    std::string label;
    traceview::MessageSplitter::Mode mode;
  };
  std::vector<Pipe> pipes;
  if (!options.plainOnly)
    pipes.push_back({"\\\\.\\pipe\\DebugA1", "DebugA1", traceview::MessageSplitter::kZeroTerminated});
  if (!options.traceOnly)
    pipes.push_back({"\\\\.\\pipe\\Debug", "Debug", traceview::MessageSplitter::kLineBreaks});
  const bool labelled = pipes.size() > 1;

  std::vector<std::string> paths;
  for (const Pipe& p : pipes) paths.push_back(p.path);
  traceview::PipeReader reader;
  std::string error;
  if (!reader.open(paths, options.instances, &error)) {
    std::fprintf(stderr, "cipc-traceview: %s\n", error.c_str());
    return 1;
  }

  unsigned long printed = 0;
  bool done = false;
  // Builds the emit function for one pipe. The index is captured by value because the parameter is
  // gone once emitFor returns; the rest lives in main() and is captured by reference.
  auto emitFor = [&](size_t pipe) {
    return [&, pipe](const std::string& message) {
      // One block of data may hold more messages than are still wanted: with --count 2 and five
      // messages in it, the last three end here.
      if (done) return;
      if (labelled) std::fprintf(out, "%s\t", pipes[pipe].label.c_str());
      std::fwrite(message.data(), 1, message.size(), out);
      std::fputc('\n', out);
      // Flushed per line so that output is visible at once and not lost when the program is
      // killed.
      std::fflush(out);
      if (options.count && ++printed >= options.count) done = true;
    };
  };

  // One splitter per connection: a writer's partial message never mixes with another's.
  std::map<std::pair<size_t, size_t>, traceview::MessageSplitter> splitters;
  // Creates the splitter at a connection's first data, in the mode of its pipe. A map keeps
  // references valid while other entries are added.
  auto splitterOf = [&](size_t pipe, size_t connection) -> traceview::MessageSplitter& {
    auto key = std::make_pair(pipe, connection);
    auto it = splitters.find(key);
    if (it == splitters.end()) it = splitters.emplace(key, traceview::MessageSplitter(pipes[pipe].mode)).first;
    return it->second;
  };

  traceview::PipeReader::Handler handler;
  handler.data = [&](size_t pipe, size_t connection, const char* data, size_t size) {
    splitterOf(pipe, connection).feed(data, size, emitFor(pipe));
    // False makes the reader's run() return, which is how --count ends the program.
    return !done;
  };
  // Prints a last message that had no terminator, then drops the splitter. A writer that connected
  // without sending has none. A reconnect gets a new number, so the old entry would never be used
  // again.
  handler.closed = [&](size_t pipe, size_t connection) {
    auto it = splitters.find(std::make_pair(pipe, connection));
    if (it != splitters.end()) {
      it->second.finish(emitFor(pipe));
      splitters.erase(it);
    }
    return !done;
  };
  reader.run(handler);
  if (out != stdout) std::fclose(out);
  return 0;
}
