// Diagnostic trace: the process-wide trace client, its level bits and the scope object writing ENTER/LEAVE lines.
// A traced statement asks isActive() first and formats only when the answer is yes (see CIPC_TRACE in the sources).
#pragma once

#include <cstdint>
#include <locale>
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

  // Without a per-function table this is one bit test, inline at the call site.
  bool isActive(uint32_t level, const char* function) const {
    return functionMasks_ ? isActiveByTable(level, function) : (mask_ & level) != 0;
  }
  void trace(uint32_t level, const char* function, const char* text, const char* file, int line);
  void traceWide(uint32_t level, const char* function, const wchar_t* text, const char* file, int line);

  uint32_t setMask(uint32_t levels);
  void showThreadId(bool on);
  void setNames(const char* application, const char* box);
  void reset();
  void addSink(TraceSink* sink);
  void removeSinks();

  // Names the trace and replaces the installed sink by a new one of the given kind (kSink*; any other kind
  // installs nothing and keeps the old sink). Also installs the crash handler unless
  // DEBUGTRACE_EXCEPTION_HANDLER is "off" in any case. Null texts count as empty. Not thread-safe: call it
  // while no other thread traces. path and filePrefix are used by the file sink only; an empty path is name.
  void configure(const char* name, uint32_t kind, const char* box, const wchar_t* path = nullptr,
                 const wchar_t* filePrefix = nullptr);
  enum : uint32_t { kSinkFile = 0, kSinkWOStream = 1, kSinkOutputDebug = 2, kSinkNamedPipe = 3 };

  // The per-function table: nothing in the library fills it; hosts may, before tracing starts.
  // A key is a function name or a leading part of one ("Cipc", "Cipc::poll").
  void setFunctionMask(const char* function, uint32_t mask);

  const std::string& application() const;
  const std::string& name() const;
  const std::string& box() const;
  uint32_t mask() const { return mask_; }

  // Back to the state at load: mask 0x280F, empty names, no table, no sinks. For test fixtures.
  CIPC_INTERNAL void restoreLoadState();

  // Sink slot i (0..9), or null; for the configuration code and tests.
  TraceSink* sink(int i) const { return sinks_ && i >= 0 && i < kSinkSlots ? sinks_[i] : nullptr; }

  // Used by the configuration (configure) only.
  CIPC_INTERNAL void setName(const std::string& name);
  CIPC_INTERNAL void setBoxIfEmpty(const std::string& box);

  // The one instance of the process. It is constant-initialised, so it is usable from any static constructor,
  // and never destroyed, so threads that still trace while the process exits find it intact.
  static DBG_Client2& instance() { return *instance_; }

 private:
  constexpr DBG_Client2() = default;
  bool isActiveByTable(uint32_t level, const char* function) const;

  union Storage;
  CIPC_INTERNAL static Storage storage_;
  static DBG_Client2* const instance_;
  DBG_Client2(const DBG_Client2&) = delete;
  DBG_Client2& operator=(const DBG_Client2&) = delete;

  // The three names live outside the object, made by the first setter: a std::string member would rule out
  // the constant initialisation above before C++20.
  struct Names {
    std::string application;
    std::string name;
    std::string box;
  };
  CIPC_INTERNAL Names& names();

  uint32_t mask_ = kLoadMask;
  Names* names_ = nullptr;
  std::map<std::wstring, uint32_t>* functionMasks_ = nullptr;
  TraceSink** sinks_ = nullptr;
};

// The locale of every trace stream: the process's locale at load with classic numbers (no digit grouping).
CIPC_API const std::locale& traceLocale();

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

// Base of every sink installed by configure. The kind name says which sink it is ("NamedPipe", "File", ...).
// Each sink serialises its own output; write never throws.
class CIPC_API ZT_LoggerBase : public TraceSink {
 public:
  explicit ZT_LoggerBase(const wchar_t* kindName);
  ~ZT_LoggerBase() override;
  ZT_LoggerBase(const ZT_LoggerBase&) = delete;
  ZT_LoggerBase& operator=(const ZT_LoggerBase&) = delete;

  // Whether the sink can take lines; true unless a sink knows better (the file sink).
  virtual bool isReady();
  // Releases the sink's pipe or file.
  virtual void close() = 0;

  const std::wstring& kindName() const { return kindName_; }

 private:
  std::wstring kindName_;
};

// What other modules of the process use to configure and query the one trace client without knowing its
// layout. The order of the ten virtual slots is part of the interface: never reorder or insert.
class CIPC_API IDebugObject {
 public:
  virtual ~IDebugObject();
  virtual void reset() = 0;
  virtual const std::string& application() = 0;
  virtual const std::string& name() = 0;
  virtual uint32_t mask() = 0;
  // configure with an empty path and file prefix (a file sink is then named after name).
  virtual void configure(const char* name, int kind, const char* box) = 0;
  virtual void setNames(const char* application, const char* box) = 0;
  virtual uint32_t setMask(uint32_t levels) = 0;
  virtual void showThreadId(bool on) = 0;
  virtual void nop() = 0;
};

}  // namespace DBG

// The trace client itself, and the debug object forwarding to it; neither is ever deleted by a caller.
CIPC_EXTERN_C CIPC_API DBG::DBG_Client2* ZT_getDebugObject();
CIPC_EXTERN_C CIPC_API DBG::IDebugObject* ZT_getDebugObject2();
