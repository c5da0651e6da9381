// cipc listen PORT: a server endpoint that prints every message it receives, and optionally answers them.
// Ends after --count messages or at Ctrl-C, tearing the endpoint down.
#include <cstdio>
#include <cstring>

#include "cipc/cipc.h"
#include "cli.h"
#include "commands.h"
#include "interrupt.h"
#include "message_print.h"
#include "std_descriptors.h"

namespace {

constexpr uint32_t kInterruptCode = 1;
constexpr uint32_t kOutputReaderGoneCode = 2;
// The longest port name a sender reaches (a server's own name would be cut at 31 characters).
constexpr size_t kMaxPortLength = 30;
// How often a server whose wait objects are all pipe instances looks for Ctrl-C between messages.
constexpr uint32_t kInterruptCheckMs = 200;

struct ListenOptions {
  uint32_t instances = 4;
  uint32_t mode = MODE_BIDISERVER;
  bool reply = false;
  bool has_answer = false;
  std::string answer;
  uint64_t count = 0;  // 0: until interrupted
  PayloadFormat format = PayloadFormat::kText;
};

class Listener : public Cipc {
 public:
  Listener(const cli::Context& ctx, const ListenOptions& options) : ctx_(ctx), options_(options) {}

  uint32_t callback(ipc_hdr* h) override {
    print_message(ctx_, *h, options_.format);
    // Messages that cannot be printed would be taken from their senders and lost.
    if (std::ferror(stdout)) return E_ExitRequested;
    if (h->mode & WANTS_ANSWER) answer(h);
    if (interrupted()) return E_ExitRequested;
    return options_.count && ++received_ >= options_.count ? E_ExitRequested : 0;
  }
  uint32_t user_event(uint32_t code) override {
    return code == kInterruptCode || code == kOutputReaderGoneCode ? E_ExitRequested : 0;
  }
  // A client that leaves is ordinary for a listener: nothing to print, no warning of the default.
  uint32_t report_disconnect(const char*, const char*, Cipc_outport*) override { return 0; }

 private:
  void answer(ipc_hdr* h) {
    uint32_t rc = 0;
    if (options_.has_answer) {
      h->data = const_cast<char*>(options_.answer.data());
      h->data_length = int32_t(options_.answer.size());
      rc = reply(h);
    } else if (options_.reply) {
      rc = reply(h);  // the header still points at the request's payload
    }
    // A sender that went away before its answer is no reason to stop serving the others.
    if (rc)
      std::fprintf(stderr, "cipc listen: answer to %s failed: %s\n",
                   printable_name(h->source_port, strnlen(h->source_port, sizeof h->source_port)).c_str(),
                   cli::status_text(rc).c_str());
  }

  const cli::Context& ctx_;
  const ListenOptions& options_;
  uint64_t received_ = 0;
};

}  // namespace

int run_listen(int argc, char** argv) {
  const cli::Spec spec{
      "listen", "PORT [--instances N] [--mode sym|bidi] [--reply | --answer TEXT] [--count N] [--format F]",
      "Serves \\\\.\\Pipe\\PORT (a name of up to 30 characters) and prints every message that arrives;\n"
      "Ctrl-C ends it, a second Ctrl-C at once.",
      "  --instances N    pipe instances, i.e. clients served at once (1-63, default 4)\n"
      "  --mode MODE      sym (answers go to the sender's own port) or bidi (default: answers go back over the\n"
      "                   sender's connection, which client-only senders such as cipc send need)\n"
      "  --reply          answer every message that wants an answer with its own payload\n"
      "  --answer TEXT    answer every message that wants an answer with TEXT\n"
      "  -n, --count N    stop after N messages\n"
      "  -f, --format F   payload as text (default), hex (a dump), raw (the bytes alone on standard output,\n"
      "                   the header line on standard error) or none (nothing printed, for benchmarks)\n"
      "  -q, --quiet      the same as --format none\n",
      {{"instances", required_argument, nullptr, 'I'},
       {"mode", required_argument, nullptr, 'm'},
       {"reply", no_argument, nullptr, 'r'},
       {"answer", required_argument, nullptr, 'a'},
       {"count", required_argument, nullptr, 'n'},
       {"format", required_argument, nullptr, 'f'},
       {"quiet", no_argument, nullptr, 'q'}},
      "n:f:q"};
  ListenOptions o;
  auto on_option = [&](int id, const char* arg, std::string* error) {
    uint64_t n = 0;
    switch (id) {
      case 'I':
        if (!cli::parse_count(arg, CIPC_MAX_WAIT_OBJECTS, &n) || n == 0) return *error = "--instances takes 1 to 63", false;
        o.instances = uint32_t(n);
        return true;
      case 'm':
        if (std::strcmp(arg, "sym") == 0) o.mode = MODE_SYMSERVER;
        else if (std::strcmp(arg, "bidi") == 0) o.mode = MODE_BIDISERVER;
        else return *error = std::string("unknown mode '") + arg + "' (sym or bidi)", false;
        return true;
      case 'r': o.reply = true; return true;
      case 'a': o.has_answer = true; o.answer = arg; return true;
      case 'n':
        if (!cli::parse_count(arg, UINT64_MAX, &o.count)) return *error = std::string("bad count '") + arg + "'", false;
        return true;
      case 'f':
        if (!parse_payload_format(arg, &o.format)) return *error = std::string("unknown format '") + arg + "'", false;
        return true;
      case 'q': o.format = PayloadFormat::kNone; return true;
    }
    return false;
  };
  cli::Context ctx;
  std::vector<std::string> operands;
  if (int rc = cli::parse(spec, argc, argv, &ctx, on_option, &operands); rc != cli::kProceed) return rc;
  if (operands.empty()) return cli::usage_error(ctx, "no port given");
  if (operands.size() > 1) return cli::usage_error(ctx, "unexpected argument '" + operands[1] + "'");
  if (o.reply && o.has_answer) return cli::usage_error(ctx, "--reply and --answer exclude each other");
  const std::string& port = operands[0];
  if (port.size() > kMaxPortLength)
    return cli::usage_error(ctx, "port name '" + port + "' is longer than " + std::to_string(kMaxPortLength) +
                                     " characters: no sender could reach it");
  if (o.format == PayloadFormat::kRaw) use_binary_stdio();

  ipc_waitable interrupt = interrupt_event();
  ipc_waitable reader_gone = output_reader_gone_event();
  // Instances and user events share the endpoint's wait objects: with all of them instances, Ctrl-C is looked
  // for between messages and between waits. A reader of the output that goes is otherwise seen at the next
  // message, whose printing then ends the process (SIGPIPE).
  const bool interrupt_waited = interrupt && o.instances < CIPC_MAX_WAIT_OBJECTS;
  const bool reader_gone_waited = reader_gone && o.instances + (interrupt_waited ? 1 : 0) < CIPC_MAX_WAIT_OBJECTS;
  Listener server(ctx, o);
  const uint32_t user_events = (interrupt_waited ? 1 : 0) + (reader_gone_waited ? 1 : 0);
  if (uint32_t rc = server.Create(port.c_str(), o.instances, user_events, 4096, o.mode))
    return cli::fail(ctx, "cannot listen on " + port, rc);
  if (interrupt_waited) server.add_user_event(interrupt, kInterruptCode);
  if (reader_gone_waited) server.add_user_event(reader_gone, kOutputReaderGoneCode);
  cli::Json ready;
  ready.str("event", "listening").str("port", port).unum("instances", o.instances)
      .str("mode", o.mode == MODE_SYMSERVER ? "sym" : "bidi");
  // With raw payloads standard output carries the bytes only.
  if (o.format == PayloadFormat::kRaw && !ctx.json)
    std::fprintf(stderr, "listening on \\\\.\\Pipe\\%s\n", port.c_str());
  else if (!cli::emit(ctx, ready, "listening on \\\\.\\Pipe\\" + port))
    return cli::kExitFailed;  // the caller learns of the lost output from finish_output

  const uint32_t wait_ms = interrupt_waited ? 0xFFFFFFFF : kInterruptCheckMs;
  uint32_t rc = 0;
  while ((rc = server.poll(wait_ms)) == 0 || (rc == E_TimedOut && !interrupt_waited && !interrupted())) {
  }
  if (rc == E_TimedOut) rc = E_ExitRequested;  // interrupted between waits
  if (rc != E_ExitRequested) return cli::fail(ctx, "poll", rc);
  return cli::kExitOk;
}
