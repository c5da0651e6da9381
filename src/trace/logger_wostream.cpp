/*
 * Formats each line outside the lock, then writes and flushes it under the lock by a route fixed
 * at construction: multibyte text to the C FILE when the buffer is a stdio-synchronised one,
 * otherwise wide text through a private stream on the target's buffer.
 */
#include "trace/logger_wostream.h"

#include <ext/stdio_sync_filebuf.h>

#include "platform/platform.h"
#include "trace/sink_format.h"

namespace DBG {

namespace {

FILE* stdioFileOf(std::wstreambuf* buffer) {
  auto* synced = dynamic_cast<__gnu_cxx::stdio_sync_filebuf<wchar_t>*>(buffer);
  return synced ? synced->file() : nullptr;
}

}  // namespace

ZT_LoggerWOStream::ZT_LoggerWOStream(const wchar_t* kindName, std::wostream& target)
    : ZT_LoggerBase(kindName), stream_(target.rdbuf()), file_(stdioFileOf(target.rdbuf())) {
  stream_.imbue(traceLocale());
}

// The target stream and its buffer belong to someone else and stay untouched.
ZT_LoggerWOStream::~ZT_LoggerWOStream() = default;

void ZT_LoggerWOStream::close() {}

void ZT_LoggerWOStream::write(uint32_t sequence, const std::wstring& line, uint64_t time, bool /*system*/) {
  // Tests the private stream's own state: a failure flag set on the target stream is not seen
  // here.
  if (!stream_.good()) return;
  try {
    const std::wstring text = streamTraceLine(sequence, time, platform::current_process_id(), line);
    std::lock_guard<std::mutex> hold(lock_);
    if (file_) {
      const std::string bytes = narrowText(text.c_str());
      std::fwrite(bytes.data(), 1, bytes.size(), file_);
      std::fflush(file_);
      return;
    }
    stream_ << text;
    stream_.flush();
  } catch (...) {
  }
}

}  // namespace DBG
