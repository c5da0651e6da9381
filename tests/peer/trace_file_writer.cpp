// trace_file_writer PATH TAG COUNT LIMIT RING: writes COUNT lines "TAG <n> ..." through a rotating trace
// file sink on PATH (size limit LIMIT, ring of RING files), as a second process sharing the trace name.
// Exit code 0 when the sink stayed ready.
#include <cstdlib>
#include <string>

#include "trace/logger_file.h"

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const std::wstring tag = DBG::widenText(argv[2]);
  const int count = std::atoi(argv[3]);
  DBG::ZT_LoggerFile sink(L"File", DBG::widenText(argv[1]), L"", static_cast<uint32_t>(std::atoi(argv[5])),
                          static_cast<uint32_t>(std::atoi(argv[4])));
  for (int i = 0; i < count; ++i)
    sink.write(static_cast<uint32_t>(i), tag + L" " + std::to_wstring(i) + L" " + std::wstring(40, L'.') + L"\n", 1,
               false);
  return sink.isReady() ? 0 : 1;
}
