// The legacy print functions. Each keeps its own connection to its pipe, opened on first use and kept across
// calls; a failed write closes it so that the next call reconnects. Nothing here takes a lock or touches the
// trace client.
#include "cipc/debugprint.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "trace/debug_print_pieces.h"

namespace {

constexpr const char* kPlainPipe = "\\\\.\\pipe\\Debug";
constexpr const char* kLevelPipe = "\\\\.\\pipe\\DebugA1";
constexpr size_t kBuffer = 1000;  // at most 999 characters and a terminator
constexpr uint32_t kBusyWaitMs = 100;

platform::Handle g_plainPipe = platform::kInvalidHandle;
platform::Handle g_levelPipe = platform::kInvalidHandle;
int g_printMask = -13;  // 0xFFFFFFF3: DebugCheck passes levels 1 to 3

bool openPipe(platform::Handle* pipe, const char* name) {
  if (platform::is_valid(*pipe)) return true;
  for (;;) {
    *pipe = platform::create_file(name, platform::kGenericWrite, 0);
    if (platform::is_valid(*pipe)) return true;
    if (platform::get_last_error() != platform::kErrorPipeBusy || !platform::wait_named_pipe(name, kBusyWaitMs))
      return false;
  }
}

void closePipe(platform::Handle* pipe) {
  platform::close_handle(*pipe);
  *pipe = platform::kInvalidHandle;
}

bool writeAll(platform::Handle pipe, const std::string& bytes) {
  uint32_t written = 0;
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  return platform::write_file(pipe, bytes.data(), size, &written) && written == size;
}

// vsnprintf into a 1000-byte block, cut at 999 characters; the result is -1 when the text was cut.
int formatInto(char* buffer, const char* format, va_list args) {
  const int n = std::vsnprintf(buffer, kBuffer, format ? format : "", args);
  buffer[kBuffer - 1] = '\0';
  return (n < 0 || n > static_cast<int>(kBuffer - 1)) ? -1 : n;
}

}  // namespace

int DebugPrint(const char* format, ...) {
  char buffer[kBuffer];
  va_list args;
  va_start(args, format);
  const int formatted = formatInto(buffer, format, args);
  va_end(args);

  if (!openPipe(&g_plainPipe, kPlainPipe)) return -1;
  bool sent = false;
  try {
    sent = true;
    for (const std::string& piece : DBG::debugprint::plainPieces(buffer))
      if (!(sent = writeAll(g_plainPipe, piece))) break;
  } catch (...) {
    sent = false;  // out of memory: nothing leaves a C function as an exception
  }
  if (sent) return formatted;
  closePipe(&g_plainPipe);
  return -1;
}

char* DebugPrintA(const char* format, ...) {
  char* text = static_cast<char*>(std::malloc(kBuffer));
  if (!text) return nullptr;
  va_list args;
  va_start(args, format);
  formatInto(text, format, args);
  va_end(args);
  return text;
}

int DebugPrintC(int level, const char* name, const char* file, int line, char* text) {
  if (!text) return -1;
  int result = 0;
  if (!openPipe(&g_levelPipe, kLevelPipe)) {
    result = -1;
  } else try {
    const std::string header = DBG::debugprint::levelHeader(platform::local_time_ms_since_1601(),
                                                            platform::current_process_id(), level, name, file, line);
    for (const std::string& piece : DBG::debugprint::levelPieces(text)) {
      std::string message = header;
      message += piece;
      message.push_back('\0');
      if (!writeAll(g_levelPipe, message)) {
        result = -2;
        break;
      }
    }
  } catch (...) {
    result = -2;
  }
  if (result == -2 && platform::is_valid(g_levelPipe)) closePipe(&g_levelPipe);
  std::free(text);
  return result;
}

int DebugCheck(unsigned level) {
  return (static_cast<unsigned>(g_printMask) & 0xF) >= (level & 0xF) ? 1 : 0;
}

int DebugMask(int mask) {
  if (mask != 0) g_printMask = mask;
  return g_printMask;
}

int CloseDebugPrint(void) {
  if (platform::is_valid(g_plainPipe)) closePipe(&g_plainPipe);
  if (!platform::is_valid(g_levelPipe)) return -1;
  const int closed = platform::close_handle(g_levelPipe) ? 1 : 0;
  g_levelPipe = platform::kInvalidHandle;
  return closed;
}
