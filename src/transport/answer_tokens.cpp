// The process-wide table of registered answer callbacks. A token is the position in the table plus one; the
// table only grows, so a token stays valid for the life of the process.
#include "transport/answer_tokens.h"

#include <mutex>
#include <vector>

namespace {

struct Entry {
  cipc_answer_function function;        // a plain function, or
  cipc_answer_trampoline trampoline;    // the caller of a member of an endpoint class
};

struct Table {
  std::mutex mutex;
  std::vector<Entry> entries;
};

Table& table() {
  static Table t;
  return t;
}

uint32_t register_entry(const Entry& entry) {
  Table& t = table();
  std::lock_guard<std::mutex> hold(t.mutex);
  for (size_t i = 0; i < t.entries.size(); ++i)
    if (t.entries[i].function == entry.function && t.entries[i].trampoline == entry.trampoline)
      return uint32_t(i + 1);
  t.entries.push_back(entry);
  return uint32_t(t.entries.size());
}

}  // namespace

uint32_t Cipc::register_answer_function(cipc_answer_function function) {
  return function ? register_entry({function, nullptr}) : 0;
}

uint32_t Cipc::register_answer_trampoline(cipc_answer_trampoline trampoline) {
  return trampoline ? register_entry({nullptr, trampoline}) : 0;
}

namespace cipc_transport {

bool call_answer_callback(Cipc* endpoint, uint32_t token, ipc_hdr* header, uint32_t* result) {
  Entry entry{};
  {
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.mutex);
    if (token == 0 || token > t.entries.size()) return false;
    entry = t.entries[token - 1];
  }
  if (entry.function) {
    *result = entry.function(header);
    return true;
  }
  return entry.trampoline(endpoint, header, result);
}

}  // namespace cipc_transport
