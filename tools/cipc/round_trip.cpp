/*
 * Times request/answer exchanges over a client endpoint and picks percentiles from the collected
 * times. The sequence number travels in the header's command field and an answer is matched by it,
 * so requests on one client need distinct numbers.
 */
#include "round_trip.h"

#include <algorithm>
#include <cmath>

#include "client_endpoint.h"

namespace {
using Clock = std::chrono::steady_clock;
}

uint32_t RoundTripper::once(uint32_t seq, const std::string& payload, uint32_t timeout_ms, double* micros,
                            uint32_t* answer_bytes) {
  ipc_hdr h{};
  h.command = seq;
  h.mode = WANTS_ANSWER;
  h.data = payload.empty() ? nullptr : const_cast<char*>(payload.data());
  h.data_length = int32_t(payload.size());
  const auto start = Clock::now();
  if (uint32_t rc = client_->send(node_or_local(node_), port_.c_str(), &h)) return rc;
  const auto deadline = start + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Worked out anew on each pass, so skipped answers never extend the total wait. The cast drops
    // fractions: 0.4 ms left becomes 0 and still gets a poll.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return E_TimedOut;
    ipc_hdr* answer = nullptr;
    if (uint32_t rc = client_->poll(uint32_t(left), &answer)) return rc;
    if (answer && answer->command == seq) {
      *micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      if (answer_bytes) *answer_bytes = answer->data_length > 0 ? uint32_t(answer->data_length) : 0;
      return 0;
    }
  }
}

uint32_t RoundTripper::one_way(uint32_t seq, const std::string& payload) {
  ipc_hdr h{};
  h.command = seq;
  h.data = payload.empty() ? nullptr : const_cast<char*>(payload.data());
  h.data_length = int32_t(payload.size());
  return client_->send(node_or_local(node_), port_.c_str(), &h);
}

double percentile(std::vector<double>* samples, double p) {
  if (samples->empty()) return 0;
  std::sort(samples->begin(), samples->end());
  // Nearest rank, counted from 1: p 95 of 10 samples gives ceil(9.5) = 10, index 9; p 0 gives rank
  // 0, taken as index 0.
  const size_t rank = size_t(std::ceil(p / 100.0 * double(samples->size())));
  return (*samples)[rank == 0 ? 0 : std::min(rank, samples->size()) - 1];
}
