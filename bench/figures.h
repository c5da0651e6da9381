// What the comparison benchmarks print, on both targets: percentiles of timed samples, payload sizes as
// written and read on the command line, and ratios.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// The sample `percent` of the way up the sorted samples (50: the median, 99: p99); 0 when there are none.
inline double percentile(std::vector<double>& samples, size_t percent) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, samples.size() * percent / 100)];
}

// "0 B", "64 B", "1 KiB", "1 MiB".
inline std::string size_name(size_t size) {
  if (size >= 1048576 && size % 1048576 == 0) return std::to_string(size / 1048576) + " MiB";
  if (size >= 1024 && size % 1024 == 0) return std::to_string(size / 1024) + " KiB";
  return std::to_string(size) + " B";
}

// "0,64,1024" → {0, 64, 1024}.
inline std::vector<size_t> parse_sizes(const std::string& list) {
  std::vector<size_t> sizes;
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    sizes.push_back(std::stoul(list.substr(at, end - at)));
    at = end + 1;
  }
  return sizes;
}

inline double ratio(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace bench
