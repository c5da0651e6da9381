// cipc bench PORT | --local: throughput and round trips across payload sizes against a server that answers
// (cipc listen PORT --reply --quiet), or against one it starts itself in a child process.
//
// Round trips are sequential request/answer pairs. Throughput is a stream of one-way messages closed by one
// request whose answer shows that the server has read them all (messages on one connection stay in order);
// one-way, so neither side ever blocks writing to a peer that is itself blocked writing.
#include <chrono>
#include <cstdio>
#include <thread>

#include "cipc/cipc.h"
#include "cli.h"
#include "client_endpoint.h"
#include "commands.h"
#include "round_trip.h"
#include "spawn.h"
#include "std_descriptors.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kSizes[] = {0, 64, 1024, 64 * 1024, 1024 * 1024};
constexpr uint32_t kAnswerTimeoutMs = 10000;

struct Figures {
  uint32_t size = 0;
  double messages_per_second = 0;
  double megabytes_per_second = 0;
  double median_us = 0;
  double p99_us = 0;
  uint64_t round_trips = 0;
};

uint32_t measure(RoundTripper& tripper, uint32_t size, std::chrono::milliseconds budget, uint32_t* seq,
                 Figures* f) {
  const std::string payload(size, 'b');
  f->size = size;
  std::vector<double> times;
  const auto rtt_end = Clock::now() + budget / 2;
  do {
    double micros = 0;
    if (uint32_t rc = tripper.once((*seq)++, payload, kAnswerTimeoutMs, &micros)) return rc;
    times.push_back(micros);
  } while (Clock::now() < rtt_end);
  f->round_trips = times.size();
  f->median_us = percentile(&times, 50);
  f->p99_us = percentile(&times, 99);

  uint64_t messages = 0;
  const auto start = Clock::now();
  const auto stream_end = start + budget / 2;
  do {
    for (int i = 0; i < 16; ++i, ++messages)
      if (uint32_t rc = tripper.one_way((*seq)++, payload)) return rc;
  } while (Clock::now() < stream_end);
  double ignored = 0;
  if (uint32_t rc = tripper.once((*seq)++, payload, kAnswerTimeoutMs, &ignored)) return rc;
  ++messages;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f->messages_per_second = double(messages) / seconds;
  f->megabytes_per_second = double(messages) * size / seconds / 1e6;
  return 0;
}

// The server of --local listens once its child process is up: the first request is retried until then.
uint32_t wait_for_server(RoundTripper& tripper, uint32_t* seq) {
  uint32_t rc = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    double ignored = 0;
    if ((rc = tripper.once((*seq)++, "", 1000, &ignored)) != 2) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return rc;
}

}  // namespace

int run_bench(int argc, char** argv) {
  const cli::Spec spec{"bench", "[--node NODE] PORT | --local [--duration MS]",
                       "Throughput (messages/s, MB/s) and round trips (median, p99) for payloads of 0, 64, 1 KiB,\n"
                       "64 KiB and 1 MiB against a server that answers (cipc listen PORT --reply --quiet).",
                       "  --node NODE      the machine the port is on\n"
                       "  --local          start a server in a child process and measure against it\n"
                       "  -d, --duration MS  time spent on each payload size (default 2000)\n",
                       {{"node", required_argument, nullptr, 'N'},
                        {"local", no_argument, nullptr, 'L'},
                        {"duration", required_argument, nullptr, 'd'}},
                       "d:"};
  std::string node;
  bool local = false;
  uint64_t duration = 2000;
  auto on_option = [&](int id, const char* arg, std::string* error) {
    if (id == 'N') return node = arg, true;
    if (id == 'L') return local = true, true;
    if (!cli::parse_count(arg, 3600000, &duration) || duration == 0)
      return *error = std::string("bad duration '") + arg + "'", false;
    return true;
  };
  cli::Context ctx;
  std::vector<std::string> operands;
  if (int rc = cli::parse(spec, argc, argv, &ctx, on_option, &operands); rc != cli::kProceed) return rc;
  if (local && (!operands.empty() || !node.empty())) return cli::usage_error(ctx, "--local takes no port or node");
  if (!local && operands.empty()) return cli::usage_error(ctx, "no port given (or --local)");
  if (operands.size() > 1) return cli::usage_error(ctx, "unexpected argument '" + operands[1] + "'");

  ChildProgram server;
  const std::string port = local ? "cipc_bench_" + std::to_string(ipc_current_thread_id()) : operands[0];
  if (local && !server.start_self({"listen", port, "--reply", "--quiet"}))
    return cli::fail(ctx, "cannot start the server process");
  Cipc client;
  if (uint32_t rc = create_client(&client, "bench")) return cli::fail(ctx, "cannot create an endpoint", rc);
  RoundTripper tripper(&client, node, port);
  uint32_t seq = 0;
  if (uint32_t rc = local ? wait_for_server(tripper, &seq) : 0) return cli::fail(ctx, "no server on " + port, rc);

  // On a terminal the progress line is overwritten in place and wiped before the table; elsewhere (a log,
  // 2>&1 into a file) each is a line of its own, so the table starts on a line of its own too.
  const bool progress_in_place = stderr_is_terminal();
  std::vector<Figures> table;
  for (uint32_t size : kSizes) {
    if (!ctx.json) std::fprintf(stderr, "bench: %u bytes ...%c", size, progress_in_place ? '\r' : '\n');
    Figures f;
    if (uint32_t rc = measure(tripper, size, std::chrono::milliseconds(duration), &seq, &f))
      return cli::fail(ctx, "bench of " + std::to_string(size) + " bytes", rc);
    table.push_back(f);
    cli::Json json;
    json.str("event", "result").unum("size", f.size).real("messages_per_s", f.messages_per_second)
        .real("mb_per_s", f.megabytes_per_second).real("median_us", f.median_us).real("p99_us", f.p99_us)
        .unum("round_trips", f.round_trips);
    if (ctx.json) cli::emit(ctx, json, "");
  }
  if (ctx.json) return cli::kExitOk;
  if (progress_in_place) std::fprintf(stderr, "%40s\r", "");
  std::printf("%10s %14s %10s %12s %12s\n", "bytes", "messages/s", "MB/s", "median us", "p99 us");
  for (const Figures& f : table)
    std::printf("%10u %14.0f %10.1f %12.1f %12.1f\n", f.size, f.messages_per_second, f.megabytes_per_second,
                f.median_us, f.p99_us);
  return cli::kExitOk;
}
