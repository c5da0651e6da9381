// A host that exits while its threads still trace: exit_trace_host <folder> <threads> [transport]
// The trace goes to a file sink in <folder>; main calls exit() as soon as every thread has traced, so the
// library's detach meets threads in the middle of their lines. The process must end with status 0. With
// "transport" the threads trace through the library's own lines: one polls an endpoint, the others send to it
// without a handle (a WARNING each time); main exits after a while.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <cstdlib>
#include <string>
#include <thread>

#include "cipc/cipc.h"
#include "cipc/ipc_c.h"
#include "cipc/trace.h"

namespace {

uint32_t ignore(ipc_hdr*) { return 0; }

// Threads in the library's poll and send paths while main exits.
void run_transport_threads(int threads) {
  Cipc::multithread(1);
  static ipc_handle endpoint = nullptr;
  static char port[32];  // a plain array: still there for the threads while exit destroys statics
  std::snprintf(port, sizeof port, "exittrace%u", std::random_device{}());
  if (ipc_create(port, 2, &endpoint) != 0) std::exit(3);
  std::thread([] {
    for (;;) ipc_poll(endpoint, 10, ignore);
  }).detach();
  for (int t = 1; t < threads; ++t) {
    std::thread([] {
      for (;;) {
        ipc_hdr h{};
        h.command = 7;
        ipc_send(nullptr, port, nullptr, &h);
      }
    }).detach();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string folder = argv[1];
  const int threads = std::atoi(argv[2]);
  // A file sink of its own: lines cut short at exit must not reach the machine's trace pipe, which other
  // tests' viewers serve.
  DBG::DBG_Client2& client = DBG::DBG_Client2::instance();
  client.configure("exit_trace_host", DBG::DBG_Client2::kSinkFile, "BOX",
                   DBG::widenText((folder + "/trace").c_str()).c_str());
  client.setMask(DBG::LEVEL_ERROR | DBG::LEVEL_WARNING);
  if (argc > 3 && std::string(argv[3]) == "transport") {
    run_transport_threads(threads);
    std::exit(0);
  }
  std::atomic<int> started{0};
  for (int t = 0; t < threads; ++t) {
    std::thread([&started, &client] {
      started.fetch_add(1);
      for (unsigned i = 0;; ++i)
        if (client.isActive(DBG::LEVEL_ERROR, "worker"))
          client.trace(DBG::LEVEL_ERROR, "worker", "a line while the host exits", __FILE__, static_cast<int>(i));
    }).detach();
  }
  while (started.load() < threads) std::this_thread::yield();
  std::exit(0);
}
