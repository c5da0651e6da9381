// A host program that links the shared library and fails: crash_host <mode> <folder>
//   main_with_thread  the main thread fails while a second thread sleeps
//   worker_thread     a std::thread fails while main waits for it
// Whatever runs after the failure leaves <folder>/after.txt: a crashed host must end, not go on.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "cipc/crash.h"

namespace {

std::string g_folder;

void noteThatCodeRanOn() {
  if (FILE* f = std::fopen((g_folder + "/after.txt").c_str(), "wb")) std::fclose(f);
}

__attribute__((noinline)) void failHere() {
  volatile int* volatile p = nullptr;
  *p = 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  g_folder = argv[2];
  std::printf("reports: '%s'\n", UnhandledException::logPath());
  if (mode == "main_with_thread") {
    std::thread sleeper([] { std::this_thread::sleep_for(std::chrono::seconds(30)); });
    failHere();
    noteThatCodeRanOn();
    sleeper.join();
  } else if (mode == "worker_thread") {
    std::thread worker(failHere);
    worker.join();
    noteThatCodeRanOn();
  } else {
    return 3;
  }
  return 0;
}
