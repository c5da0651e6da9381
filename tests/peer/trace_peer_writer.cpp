// trace_peer_writer TAG COUNT: connects to "\\.\pipe\DebugA1" as the named-pipe sink does and sends COUNT
// lines "TAG <n>", holding its connection open until the last one is sent. Exit code 0 when all were sent.
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "trace/logger_named_pipe.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::wstring tag = DBG::widenText(argv[1]);
  const int count = std::atoi(argv[2]);
  DBG::ZT_LoggerNamedPipe sink(L"NamedPipe");
  for (int i = 0; i < count; ++i) {
    sink.write(static_cast<uint32_t>(i), tag + L" " + std::to_wstring(i) + L"\n", 1, false);
    if (!sink.connected()) return 1;
    platform::sleep_ms(5);  // the writers' lines interleave at the viewer
  }
  return 0;
}
