// cipc trace: the trace viewer. Shows what the processes of this machine trace (the library's trace sink and
// DebugPrintC on \\.\pipe\DebugA1, DebugPrint on \\.\pipe\Debug), one line per message. Also started as
// cipc-traceview.
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "commands.h"
#include "viewer.h"

#ifndef CIPC_PACKAGE_VERSION
#  define CIPC_PACKAGE_VERSION "unknown"
#endif

// Options are only collected while parsing; the checks that involve several of them follow, and
// the output file is opened last, so a refused command line leaves an existing FILE untouched.
int run_trace(int argc, char** argv) {
  const cli::Spec spec{
      "trace", "[-p|--pipe DebugA1|Debug] [-n|--count N] [-o|--output FILE] [-i|--instances K]",
      "Shows what the processes of this machine trace: both pipes by default, each line prefixed by its pipe\n"
      "(\"DebugA1\" or \"Debug\") and a tab. Start it before the programs whose trace you want.",
      "  -p, --pipe NAME  only one pipe, lines unlabelled: DebugA1 (or a1: trace sink, DebugPrintC) or Debug\n"
      "                   (or plain: DebugPrint)\n"
      "  -n, --count N    stop after N lines\n"
      "  -o, --output FILE  write the lines to FILE instead of standard output\n"
      "  -i, --instances K  pipe instances per pipe, i.e. writers served at once (default 8)\n"
      "  -V, --version    the version of this program\n",
      {{"pipe", required_argument, nullptr, 'p'},
       {"count", required_argument, nullptr, 'n'},
       {"output", required_argument, nullptr, 'o'},
       {"instances", required_argument, nullptr, 'i'},
       {"version", no_argument, nullptr, 'V'}},
      "p:n:o:i:V"};
  traceview::ViewerOptions o;
  std::string output;
  bool version = false;
  // Called back from cli::parse with the option's letter. A refusal uses the comma operator: the
  // message goes into *error first, then false is returned.
  auto on_option = [&](int id, const char* arg, std::string* error) {
    uint64_t n = 0;
    switch (id) {
      case 'p':
        if (std::strcmp(arg, "DebugA1") == 0 || std::strcmp(arg, "a1") == 0) o.traceOnly = true;
        else if (std::strcmp(arg, "Debug") == 0 || std::strcmp(arg, "plain") == 0) o.plainOnly = true;
        else return *error = std::string("unknown pipe '") + arg + "' (DebugA1 or Debug)", false;
        return true;
      case 'n':
        // 0 would be the viewer's "no limit": a count of none is refused rather than run for ever.
        if (!cli::parse_count(arg, 0xFFFFFFFFu, &n) || n == 0)
          return *error = std::string("bad count '") + arg + "' (1 or more)", false;
        // The limit passed to parse_count keeps the value within 32 bits, so the cast loses
        // nothing where unsigned long is that narrow, as on Windows.
        o.count = static_cast<unsigned long>(n);
        return true;
      case 'o': output = arg; return true;
      case 'i':
        if (!cli::parse_count(arg, 62, &n) || n == 0) return *error = "--instances takes 1 to 62", false;
        o.instances = uint32_t(n);
        return true;
      case 'V': version = true; return true;
    }
    return false;
  };
  cli::Context ctx;
  std::vector<std::string> operands;
  if (int rc = cli::parse(spec, argc, argv, &ctx, on_option, &operands); rc != cli::kProceed) return rc;
  if (!operands.empty()) return cli::usage_error(ctx, "unexpected argument '" + operands[0] + "'");
  // Neither case of -p clears the other's flag, so "-p a1 -p Debug" sets both and ends here, while
  // repeating the same pipe is harmless.
  if (o.traceOnly && o.plainOnly) return cli::usage_error(ctx, "--pipe names one pipe; leave it out for both");
  // Answered before the output file is opened: "-V -o FILE" does not empty FILE.
  if (version) {
    cli::Json json;
    json.str("program", "cipc trace").str("package", CIPC_PACKAGE_VERSION);
    cli::emit(ctx, json, std::string("cipc trace ") + CIPC_PACKAGE_VERSION);
    return cli::kExitOk;
  }
  if (ctx.json)
    o.format = [](const std::string& pipe, const std::string& message) {
      return cli::Json().str("event", "trace").str("pipe", pipe).str("text", message).text();
    };
  FILE* out = stdout;
  // Mode "w" empties an existing file even if the viewer then fails. An empty name counts as no -o
  // and keeps standard output.
  if (!output.empty() && !(out = std::fopen(output.c_str(), "w"))) return cli::fail(ctx, "cannot write " + output);
  std::string error;
  const bool served = traceview::run_viewer(o, out, &error);
  // Standard output was not opened here, so it is not closed here either; only a file goes on to
  // the steps below.
  if (out == stdout) return served ? cli::kExitOk : cli::fail(ctx, error);
  // The error flag has to be read before fclose, after which the stream may no longer be used.
  const bool written = !std::ferror(out);
  // fclose writes out what is still buffered, so a full disk may show only here. It stands first
  // in the condition so that it runs even after an earlier write error. A failed write is reported
  // ahead of the viewer's own error.
  if (std::fclose(out) != 0 || !written) return cli::fail(ctx, "cannot write " + output);
  return served ? cli::kExitOk : cli::fail(ctx, error);
}
