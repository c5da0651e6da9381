// Request/answer round trips from a client-only endpoint, timed; shared by ping and bench.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "cipc/cipc.h"

class RoundTripper {
 public:
  RoundTripper(Cipc* client, const std::string& node, const std::string& port) : client_(client), node_(node), port_(port) {}

  // Sends payload with WANTS_ANSWER and command seq, waits up to timeout_ms for the answer to seq (answers to
  // earlier, timed-out requests are skipped). 0 with the round trip in *micros, or the status code.
  uint32_t once(uint32_t seq, const std::string& payload, uint32_t timeout_ms, double* micros,
                uint32_t* answer_bytes = nullptr);
  // Sends payload without asking for an answer.
  uint32_t one_way(uint32_t seq, const std::string& payload);

 private:
  Cipc* client_;
  std::string node_;
  std::string port_;
};

// Percentile p (0..100) of samples, which it sorts; 0 for none.
double percentile(std::vector<double>* samples, double p);
