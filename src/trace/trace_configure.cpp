// DBG_Client2::configure: names the trace, replaces the installed sink by a new one of the asked kind and
// asks for the crash handler. The new sink is complete (a file sink has opened its file) before the old one
// goes, so exactly one sink is installed afterwards; an unknown kind leaves the old sink in place.
#include <iostream>
#include <new>

#include "cipc/trace.h"
#include "platform/platform.h"
#include "trace/crash_handler_hook.h"
#include "trace/logger_file.h"
#include "trace/logger_named_pipe.h"
#include "trace/logger_output_debug.h"
#include "trace/logger_wostream.h"

namespace DBG {

namespace {

constexpr uint32_t kFileRingSize = 20;
constexpr uint32_t kFileSizeLimit = 0x20000;

ZT_LoggerBase* makeSink(uint32_t kind, const std::string& name, const wchar_t* path, const wchar_t* filePrefix) {
  switch (kind) {
    case DBG_Client2::kSinkFile: {
      std::wstring file = path && *path ? std::wstring(path) : widenText(name.c_str());
      return new ZT_LoggerFile(L"File", file, filePrefix ? filePrefix : L"", kFileRingSize, kFileSizeLimit);
    }
    case DBG_Client2::kSinkWOStream:
      return new ZT_LoggerWOStream(L"WOStream", std::wcerr);
    case DBG_Client2::kSinkOutputDebug:
      return new ZT_LoggerOutputDebug(L"OutputDebug");
    case DBG_Client2::kSinkNamedPipe:
      return new ZT_LoggerNamedPipe(L"NamedPipe");
    default:
      return nullptr;
  }
}

}  // namespace

void DBG_Client2::configure(const char* name, uint32_t kind, const char* box, const wchar_t* path,
                            const wchar_t* filePrefix) {
  setName(name ? name : "");
  setBoxIfEmpty(box ? box : "");

  ZT_LoggerBase* sink = nullptr;
  try {
    sink = makeSink(kind, this->name(), path, filePrefix);
  } catch (const std::bad_alloc&) {
    // Out of memory: the sink installed so far stays.
  }
  if (sink) {
    removeSinks();
    addSink(sink);
  }

  std::string value;
  const bool isSet = platform::get_env("DEBUGTRACE_EXCEPTION_HANDLER", &value);
  if (crashHandlerWanted(isSet ? value.c_str() : nullptr)) installCrashHandler(this->name());
}

}  // namespace DBG
