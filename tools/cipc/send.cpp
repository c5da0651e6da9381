// cipc send PORT: sends one message and, with --wait-answer, prints its answer as listen prints messages.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "cipc/cipc.h"
#include "cli.h"
#include "client_endpoint.h"
#include "commands.h"
#include "message_print.h"

namespace {

struct SendOptions {
  std::string node;
  std::string data;
  std::string file;  // "-" for standard input
  bool has_data = false;
  uint32_t command = 0;
  // Kept apart from the text so that an empty --extension still counts as given, both for the
  // clash with --raw and for the choice of send call.
  bool has_extension = false;
  std::string extension;
  uint32_t status = 0;
  bool wait_answer = false;
  uint32_t timeout_ms = 5000;
  bool raw = false;
  PayloadFormat format = PayloadFormat::kText;
};

// A message's length is a signed 32-bit field that also counts the header and room for an extension.
constexpr uint64_t kMaxPayload = INT32_MAX - CIPC_HEADER_SIZE - CIPC_EXTENSION_SIZE;

// The whole of file ("-": standard input) into payload; on failure *error says why.
bool read_payload(const std::string& file, std::string* payload, std::string* error) {
  // Standard input is read through in alone and never handed to opened, so returning from here
  // does not close it.
  FILE* in = stdin;
  std::unique_ptr<FILE, int (*)(FILE*)> opened(nullptr, std::fclose);
  if (file == "-") {
    use_binary_stdio();
  } else {
    // Both get the same pointer: in is read from, opened closes the file on every return. After a
    // failed open opened holds null and closes nothing.
    opened.reset(in = std::fopen(file.c_str(), "rb"));
    if (!in) return *error = std::strerror(errno), false;
  }
  const std::string too_large = "more than " + std::to_string(kMaxPayload) + " bytes, the most a message carries";
  // A file known to be too large is refused before it is read; a stream is measured as it comes.
  std::error_code ec;
  // opened is null for standard input, so only a named file is measured here. When file_size fails
  // it returns the largest possible value, which passes the comparison; the !ec after it keeps
  // that from being reported as too large and leaves the limit to the loop below.
  if (opened && std::filesystem::is_regular_file(file, ec) && std::filesystem::file_size(file, ec) > kMaxPayload &&
      !ec)
    return *error = too_large, false;
  char chunk[64 * 1024];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
    // Checked before the append, so payload never grows past the limit, even when a file gets
    // longer after it was measured. Exactly kMaxPayload bytes are still accepted.
    if (payload->size() + n > kMaxPayload) return *error = too_large, false;
    payload->append(chunk, n);
  }
  // A folder opens but does not read (EISDIR); a closed standard input does not read either.
  if (std::ferror(in)) return *error = std::strerror(errno), false;
  return true;
}

}  // namespace

// Parses and checks the options, reads the payload, then fills one header that either way of
// sending uses. The payload is read before any endpoint is created, so an unreadable file ends the
// command with nothing sent.
int run_send(int argc, char** argv) {
  // Options with only a long name have upper-case ids that are missing from the short-option
  // string at the end. A new option needs its table entry, a case in on_option and, if it has a
  // short form, its letter in that string, with a colon when it takes an argument.
  const cli::Spec spec{
      "send", "[--node NODE] PORT [--data TEXT | --file F | -] [--command N] [--extension TEXT] [--status CODE]\n"
              "       [--wait-answer [--timeout MS]] [--raw]",
      "Sends one message to \\\\NODE\\Pipe\\PORT (NODE: this machine unless given).",
      "  --node NODE      the machine the port is on\n"
      "  -d, --data TEXT  the payload (default: none)\n"
      "  --file F         the payload is the content of file F; - (as F or as an argument) reads standard input\n"
      "  -c, --command N  the command code (default 0)\n"
      "  -e, --extension TEXT  a 32-byte extension carrying TEXT (cut to 32 bytes)\n"
      "  --status CODE    the status code the message carries (decimal, 0x-hex or negative)\n"
      "  -w, --wait-answer  ask for an answer and print it\n"
      "  -t, --timeout MS how long to wait for the answer (default 5000)\n"
      "  -f, --format F   the answer's payload as text (default), hex or raw\n"
      "  --raw            send with raw_send: no endpoint, one connection just for this message\n",
      {{"node", required_argument, nullptr, 'N'},
       {"data", required_argument, nullptr, 'd'},
       {"file", required_argument, nullptr, 'F'},
       {"command", required_argument, nullptr, 'c'},
       {"extension", required_argument, nullptr, 'e'},
       {"status", required_argument, nullptr, 'S'},
       {"wait-answer", no_argument, nullptr, 'w'},
       {"timeout", required_argument, nullptr, 't'},
       {"format", required_argument, nullptr, 'f'},
       {"raw", no_argument, nullptr, 'R'}},
      "d:c:e:wt:f:"};
  SendOptions o;
  // Counts every time a payload is given, not the kinds: --data a --data b makes 2 and is refused
  // below just like --data with --file.
  int payload_sources = 0;
  auto on_option = [&](int id, const char* arg, std::string* error) {
    switch (id) {
      case 'N': o.node = arg; return true;
      case 'd': o.data = arg; o.has_data = true; ++payload_sources; return true;
      case 'F': o.file = arg; ++payload_sources; return true;
      case 'c':
        if (!cli::parse_u32(arg, &o.command)) return *error = std::string("bad command '") + arg + "'", false;
        return true;
      case 'e': o.extension = arg; o.has_extension = true; return true;
      case 'S':
        if (!cli::parse_code(arg, &o.status)) return *error = std::string("bad status code '") + arg + "'", false;
        return true;
      case 'w': o.wait_answer = true; return true;
      case 't':
        if (!cli::parse_u32(arg, &o.timeout_ms)) return *error = std::string("bad timeout '") + arg + "'", false;
        return true;
      case 'f':
        if (!parse_payload_format(arg, &o.format)) return *error = std::string("unknown format '") + arg + "'", false;
        return true;
      case 'R': o.raw = true; return true;
    }
    return false;
  };
  cli::Context ctx;
  std::vector<std::string> operands;
  if (int rc = cli::parse(spec, argc, argv, &ctx, on_option, &operands); rc != cli::kProceed) return rc;
  // The lone dash counts only as the second operand, after the port. It is removed here so that
  // the checks below see just the port: PORT - leaves one operand, with file set to "-".
  if (operands.size() == 2 && operands[1] == "-") {
    o.file = "-";
    ++payload_sources;
    operands.pop_back();
  }
  if (operands.empty()) return cli::usage_error(ctx, "no port given");
  if (operands.size() > 1) return cli::usage_error(ctx, "unexpected argument '" + operands[1] + "'");
  if (payload_sources > 1) return cli::usage_error(ctx, "give the payload once: --data, --file or -");
  if (o.raw && (o.wait_answer || o.has_extension))
    return cli::usage_error(ctx, "--raw sends a bare header and payload: no --wait-answer, no --extension");
  const std::string& port = operands[0];

  // read_payload appends to this string. At most one source has got past the check above, so with
  // a file the string starts out empty and the two are never joined.
  std::string payload = o.data;
  std::string read_error;
  if (!o.file.empty() && !read_payload(o.file, &payload, &read_error))
    return cli::fail(ctx, "cannot read " + (o.file == "-" ? std::string("standard input") : o.file) + ": " +
                              read_error);

  ipc_hdr h{};
  h.command = o.command;
  h.status = o.status;
  h.mode = o.wait_answer ? WANTS_ANSWER : 0;
  // The header only points into payload, which therefore has to stay alive and unchanged until the
  // send is done.
  h.data = payload.empty() ? nullptr : payload.data();
  h.data_length = int32_t(payload.size());
  // Used for messages and the JSON output only; the send calls take node and port separately. Node
  // A and port p give A\p, no node gives p.
  const std::string target = (o.node.empty() ? "" : o.node + "\\") + port;

  if (o.raw) {
    if (uint32_t rc = Cipc::raw_send(node_or_local(o.node), port.c_str(), &h))
      return cli::fail(ctx, "cannot send to " + target, rc);
  } else {
    Cipc client;
    if (uint32_t rc = create_client(&client, "send")) return cli::fail(ctx, "cannot create an endpoint", rc);
    const uint32_t rc = o.has_extension ? client.send(node_or_local(o.node), port.c_str(), &h, o.extension.c_str())
                                        : client.send(node_or_local(o.node), port.c_str(), &h);
    if (rc) return cli::fail(ctx, "cannot send to " + target, rc);
    if (o.wait_answer) {
      ipc_hdr* answer = nullptr;
      // The timeout starts here, after the send has returned, and the first message polled is
      // taken as the answer.
      const uint32_t polled = client.poll(o.timeout_ms, &answer);
      // A poll that reports success but yields no message is a failure too; it gets
      // E_InternalError because its own code would be 0.
      if (polled || !answer) return cli::fail(ctx, "no answer from " + target, polled ? polled : E_InternalError);
      if (o.format == PayloadFormat::kRaw) use_binary_stdio();
      print_message(ctx, *answer, o.format);
      return cli::kExitOk;
    }
  }
  // Reached after a raw send or a send that asked for no answer. With --wait-answer the printed
  // answer is the output instead, and this line is not emitted.
  cli::Json json;
  json.str("event", "sent").str("port", target).unum("command", o.command).unum("length", payload.size());
  cli::emit(ctx, json, "sent " + std::to_string(payload.size()) + " bytes to " + target);
  return cli::kExitOk;
}
