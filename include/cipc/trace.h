// Diagnostic trace: the process-wide trace client, its level bits and the scope object writing ENTER/LEAVE lines.
// A traced statement asks isActive() first and formats only when the answer is yes (see CIPC_TRACE in the sources).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "cipc/export.h"

namespace DBG {

// Level bits. 0x0400 is not a level: in the mask it switches the thread id into the line header.
enum : uint32_t {
  LEVEL_FATAL = 0x0001,
  LEVEL_ERROR = 0x0002,
  LEVEL_WARNING = 0x0004,
  LEVEL_INFO = 0x0008,
  LEVEL_VERBOSE = 0x0010,
  LEVEL_DEBUG = 0x0020,
  LEVEL_ENTER = 0x0040,
  LEVEL_LEAVE = 0x0080,
  LEVEL_TEST = 0x0100,
  LEVEL_ORBREQ = 0x0200,
  SHOW_THREAD_ID = 0x0400,
  LEVEL_SUCCESS = 0x0800,
  LEVEL_DBGDEV = 0x1000,
  LEVEL_SYSTEM = 0x2000,
};

// What the client needs of a sink. The full sink base class (ZT_LoggerBase) derives from this.
class CIPC_API TraceSink {
 public:
  virtual ~TraceSink();
  // line ends in a line feed; time is milliseconds since 1601-01-01 in local time; system is level bit 0x2000.
  virtual void write(uint32_t sequence, const std::wstring& line, uint64_t time, bool system) = 0;
};

class CIPC_API DBG_Client2 {
 public:
  static constexpr int kSinkSlots = 10;
  static constexpr uint32_t kLoadMask = 0x280F;

  virtual ~DBG_Client2();

  bool isActive(uint32_t level, const char* function) const;
  void trace(uint32_t level, const char* function, const char* text, const char* file, int line);
  void traceWide(uint32_t level, const char* function, const wchar_t* text, const char* file, int line);

  uint32_t setMask(uint32_t levels);
  void showThreadId(bool on);
  void setNames(const char* application, const char* box);
  void reset();
  void addSink(TraceSink* sink);
  void removeSinks();

  // The per-function table: nothing in the library fills it; hosts may, before tracing starts.
  // A key is a function name or a leading part of one ("Cipc", "Cipc::poll").
  void setFunctionMask(const char* function, uint32_t mask);

  const std::string& application() const { return application_; }
  const std::string& name() const { return name_; }
  const std::string& box() const { return box_; }
  uint32_t mask() const { return mask_; }

  // Back to the state at load: mask 0x280F, empty names, no table, no sinks. For test fixtures.
  void restoreLoadState();

  // Sink slot i (0..9), or null; for the configuration code and tests.
  TraceSink* sink(int i) const { return sinks_ && i >= 0 && i < kSinkSlots ? sinks_[i] : nullptr; }

  // Used by the configuration (configure) only.
  void setName(const std::string& name) { name_ = name; }
  void setBoxIfEmpty(const std::string& box) {
    if (box_.empty()) box_ = box;
  }

  // The one instance of the process.
  static DBG_Client2& instance();

 private:
  DBG_Client2() = default;
  DBG_Client2(const DBG_Client2&) = delete;
  DBG_Client2& operator=(const DBG_Client2&) = delete;

  uint32_t mask_ = kLoadMask;
  std::string application_;
  std::string name_;
  std::string box_;
  std::map<std::wstring, uint32_t>* functionMasks_ = nullptr;
  TraceSink** sinks_ = nullptr;
};

// Count of lines emitted so far; sinks receive it as the line's sequence number.
CIPC_API uint32_t lineNumber();

// Writes ENTER at construction and LEAVE at destruction when the global mask holds those bits.
// The two pointers are kept, not copied: pass string literals.
class CIPC_API TraceScope {
 public:
  TraceScope(const char* function, const char* file, int line);
  ~TraceScope();
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  int line_;
  const char* file_;
  const char* function_;
};

// Narrow <-> wide conversion of all trace output: per character through the current locale,
// '?' for what cannot be converted.
CIPC_API std::wstring widenText(const char* text);
CIPC_API std::string narrowText(const wchar_t* text);

}  // namespace DBG
