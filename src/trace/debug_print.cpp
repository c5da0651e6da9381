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
#include "trace/debug_print_format.h"
#include "trace/debug_print_pieces.h"

namespace {

constexpr size_t kBuffer = 1000;  // at most 999 characters and a terminator
constexpr uint32_t kBusyWaitMs = 100;
// A viewer that stops reading must not stop the host: a write waits at most this long for room, and after it
// gave up the pipe is left alone for the pause (every print fails at once as without a viewer).
constexpr uint32_t kStallWaitMs = 1000;
constexpr uint32_t kStallPauseMs = 10000;

struct PrintPipe {
  const char* name;
  platform::Handle handle = platform::kInvalidHandle;
  uint64_t pausedUntil = 0;  // tick_ms before which no print tries the pipe
};

PrintPipe g_plainPipe{"\\\\.\\pipe\\Debug"};
PrintPipe g_levelPipe{"\\\\.\\pipe\\DebugA1"};
int g_printMask = -13;  // 0xFFFFFFF3: DebugCheck passes levels 1 to 3

// Overlapped, so that a write can give up on a viewer that has stopped reading.
bool openPipe(PrintPipe* pipe) {
  if (platform::is_valid(pipe->handle)) return true;
  if (pipe->pausedUntil != 0 && platform::tick_ms() < pipe->pausedUntil) return false;
  pipe->pausedUntil = 0;
  for (;;) {
    pipe->handle = platform::create_file(pipe->name, platform::kGenericWrite, platform::kFileFlagOverlapped);
    if (platform::is_valid(pipe->handle)) return true;
    if (platform::get_last_error() != platform::kErrorPipeBusy || !platform::wait_named_pipe(pipe->name, kBusyWaitMs))
      return false;
  }
}

void closePipe(PrintPipe* pipe) {
  platform::close_handle(pipe->handle);
  pipe->handle = platform::kInvalidHandle;
}

bool writeAll(PrintPipe* pipe, const std::string& bytes) {
  uint32_t written = 0;
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  if (platform::write_file(pipe->handle, bytes.data(), size, &written, kStallWaitMs) && written == size) return true;
  if (platform::get_last_error() == platform::kErrorWaitTimeout)
    pipe->pausedUntil = platform::tick_ms() + kStallPauseMs;
  return false;
}

// vsnprintf into a 1000-byte block, cut at 999 characters; the result is -1 when the text was cut.
int formatInto(char* buffer, const char* format, va_list args) {
  if (!format) format = "";
  std::string standard;
  try {
    standard = DBG::debugprint::standardFormat(format);
    format = standard.c_str();
  } catch (...) {
    // out of memory: the format as given
  }
  const int n = std::vsnprintf(buffer, kBuffer, format, args);
  buffer[kBuffer - 1] = '\0';
  return (n < 0 || n > static_cast<int>(kBuffer - 1)) ? -1 : n;
}

}  // namespace

int DebugPrint(const char* format, ...) {
  const platform::NoCancellation noCancel;  // the catch-alls below would swallow a cancel's unwinding
  char buffer[kBuffer];
  va_list args;
  va_start(args, format);
  const int formatted = formatInto(buffer, format, args);
  va_end(args);

  if (!openPipe(&g_plainPipe)) return -1;
  bool sent = false;
  try {
    sent = true;
    for (const std::string& piece : DBG::debugprint::plainPieces(buffer))
      if (!(sent = writeAll(&g_plainPipe, piece))) break;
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
  const platform::NoCancellation noCancel;
  int result = 0;
  if (!openPipe(&g_levelPipe)) {
    result = -1;
  } else try {
    const std::string header = DBG::debugprint::levelHeader(platform::local_time_ms_since_1601(),
                                                            platform::current_process_id(), level, name, file, line);
    for (const std::string& piece : DBG::debugprint::levelPieces(text)) {
      std::string message = header;
      message += piece;
      message.push_back('\0');
      if (!writeAll(&g_levelPipe, message)) {
        result = -2;
        break;
      }
    }
  } catch (...) {
    result = -2;
  }
  if (result == -2 && platform::is_valid(g_levelPipe.handle)) closePipe(&g_levelPipe);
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
  if (platform::is_valid(g_plainPipe.handle)) closePipe(&g_plainPipe);
  if (!platform::is_valid(g_levelPipe.handle)) return -1;
  const int closed = platform::close_handle(g_levelPipe.handle) ? 1 : 0;
  g_levelPipe.handle = platform::kInvalidHandle;
  return closed;
}
