// A host that exits while its threads still trace: exit_trace_host <folder> <threads>
// The trace goes to a file sink in <folder>; main calls exit() as soon as every thread has traced, so the
// library's detach meets threads in the middle of their lines. The process must end with status 0.
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "cipc/trace.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string folder = argv[1];
  const int threads = std::atoi(argv[2]);
  DBG::DBG_Client2& client = DBG::DBG_Client2::instance();
  client.configure("exit_trace_host", DBG::DBG_Client2::kSinkFile, "BOX",
                   DBG::widenText((folder + "/trace").c_str()).c_str());
  client.setMask(DBG::LEVEL_ERROR);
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
