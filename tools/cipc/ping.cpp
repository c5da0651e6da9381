// cipc ping PORT: request/answer round trips to a server that answers, printed the way ping prints them.
#include <chrono>
#include <cstdio>
#include <thread>

#include "cipc/cipc.h"
#include "cli.h"
#include "client_endpoint.h"
#include "commands.h"
#include "round_trip.h"

int run_ping(int argc, char** argv) {
  const cli::Spec spec{"ping", "[--node NODE] PORT [-c COUNT] [-s SIZE] [-i INTERVAL_MS] [-W TIMEOUT_MS]",
                       "Round trips to a server that answers (e.g. cipc listen PORT --reply).",
                       "  --node NODE      the machine the port is on\n"
                       "  -c, --count N    round trips (default 4)\n"
                       "  -s, --size N     payload bytes (default 56)\n"
                       "  -i, --interval MS  pause between round trips (default 1000)\n"
                       "  -W, --timeout MS how long to wait for each answer (default 2000)\n",
                       {{"node", required_argument, nullptr, 'N'},
                        {"count", required_argument, nullptr, 'c'},
                        {"size", required_argument, nullptr, 's'},
                        {"interval", required_argument, nullptr, 'i'},
                        {"timeout", required_argument, nullptr, 'W'}},
                       "c:s:i:W:"};
  std::string node;
  uint64_t count = 4, size = 56, interval = 1000, timeout = 2000;
  auto on_option = [&](int id, const char* arg, std::string* error) {
    if (id == 'N') return node = arg, true;
    uint64_t* target = id == 'c' ? &count : id == 's' ? &size : id == 'i' ? &interval : &timeout;
    const uint64_t limit = id == 's' ? 64u << 20 : 0x7FFFFFFFu;
    if (!cli::parse_count(arg, limit, target)) return *error = std::string("bad value '") + arg + "'", false;
    return true;
  };
  cli::Context ctx;
  std::vector<std::string> operands;
  if (int rc = cli::parse(spec, argc, argv, &ctx, on_option, &operands); rc != cli::kProceed) return rc;
  if (operands.empty()) return cli::usage_error(ctx, "no port given");
  if (operands.size() > 1) return cli::usage_error(ctx, "unexpected argument '" + operands[1] + "'");
  const std::string& port = operands[0];
  const std::string target = (node.empty() ? "" : node + "\\") + port;

  Cipc client;
  if (uint32_t rc = create_client(&client, "ping")) return cli::fail(ctx, "cannot create an endpoint", rc);
  RoundTripper tripper(&client, node, port);
  const std::string payload(size_t(size), 'p');
  std::vector<double> times;
  for (uint32_t seq = 0; seq < count; ++seq) {
    if (seq) std::this_thread::sleep_for(std::chrono::milliseconds(interval));
    double micros = 0;
    uint32_t bytes = 0;
    const uint32_t rc = tripper.once(seq, payload, uint32_t(timeout), &micros, &bytes);
    // A server that is not there at all ends the run at once, as the first error is then the only news.
    if (rc && seq == 0 && times.empty() && rc != E_TimedOut) return cli::fail(ctx, "cannot reach " + target, rc);
    cli::Json json;
    json.str("event", rc ? "lost" : "reply").str("port", target).unum("seq", seq);
    if (rc) {
      json.unum("status", rc).str("errstr", errstr(int32_t(rc)));
      cli::emit(ctx, json, "seq=" + std::to_string(seq) + " no answer: " + cli::status_text(rc));
      continue;
    }
    times.push_back(micros);
    json.unum("bytes", bytes).real("time_ms", micros / 1000);
    char line[160];
    std::snprintf(line, sizeof line, "%u bytes from %s: seq=%u time=%.3f ms", bytes, target.c_str(), seq, micros / 1000);
    cli::emit(ctx, json, line);
  }

  const size_t received = times.size();
  const double loss = count ? 100.0 * double(count - received) / double(count) : 0;
  const double min = received ? percentile(&times, 0) : 0, median = percentile(&times, 50),
               p99 = percentile(&times, 99), max = percentile(&times, 100);
  cli::Json json;
  json.str("event", "summary").str("port", target).unum("sent", count).unum("received", received)
      .real("loss_percent", loss).real("min_ms", min / 1000).real("median_ms", median / 1000)
      .real("p99_ms", p99 / 1000).real("max_ms", max / 1000);
  char text[320];
  std::snprintf(text, sizeof text,
                "--- %s ping statistics ---\n%llu sent, %zu received, %.1f%% loss\n"
                "rtt min/median/p99/max = %.3f/%.3f/%.3f/%.3f ms",
                target.c_str(), static_cast<unsigned long long>(count), received, loss, min / 1000, median / 1000,
                p99 / 1000, max / 1000);
  cli::emit(ctx, json, text);
  return received == count ? cli::kExitOk : cli::kExitFailed;
}
