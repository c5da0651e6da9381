// The process-wide trace client: decides whether a line is active, builds the line header once per call,
// splits the text into lines and hands each finished line to every installed sink.
// The client takes no lock; configuration happens while no other thread traces, and sinks serialise themselves.
// Removing the sinks is the one step that may meet tracing threads (the library's detach runs at exit while
// the host's threads may still trace): it unhooks the sink table first, waits until no line is still being
// handed to it, and only then deletes it; a table still in use after the wait is left alive to process end.
#include <atomic>
#include <chrono>
#include <thread>
#include <iomanip>
#include <locale>
#include <sstream>

#include "cipc/trace.h"
#include "platform/platform.h"

namespace DBG {

namespace {

std::atomic<uint32_t> g_lineNumber{0};

// Calls of traceWide that may be using the sink table they loaded. A child made by fork() has none: the
// calls of the parent's other threads are not its own, and would keep its sinks alive at its exit.
std::atomic<uint32_t> g_linesInFlight{0};
[[maybe_unused]] const bool g_inFlightForgottenInChild =
    (platform::at_fork(nullptr, nullptr, [] { g_linesInFlight.store(0); }), true);
constexpr auto kDrainWait = std::chrono::seconds(1);

// Ends a line's use of the sink table when it goes out of scope.
struct InFlight {
  InFlight() { g_linesInFlight.fetch_add(1); }
  ~InFlight() { g_linesInFlight.fetch_sub(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

// Created at load, before anything can trace.
[[maybe_unused]] const std::locale& g_traceLocaleAtLoad = traceLocale();

const wchar_t* levelText(uint32_t level) {
  static const struct {
    uint32_t bit;
    const wchar_t* text;
  } table[] = {
      {LEVEL_FATAL, L"FATAL   : "},   {LEVEL_ERROR, L"ERROR   : "},  {LEVEL_WARNING, L"WARNING : "},
      {LEVEL_INFO, L"INFO    : "},    {LEVEL_VERBOSE, L"VERBOSE : "}, {LEVEL_DEBUG, L"DEBUG   : "},
      {LEVEL_ENTER, L"ENTER   : "},   {LEVEL_LEAVE, L"LEAVE   : "},  {LEVEL_TEST, L"TEST    : "},
      {LEVEL_ORBREQ, L"ORBREQ  : "},  {LEVEL_SUCCESS, L"SUCCESS : "}, {LEVEL_DBGDEV, L"DBGDEV  : "},
      {LEVEL_SYSTEM, L"SYSTEM  : "},
  };
  for (const auto& row : table)
    if (level & row.bit) return row.text;
  return L"UNKNOWN : ";
}

// The last element of a source path: the text after the last '/', '\' or ':'.
const char* fileTail(const char* file) {
  const char* tail = file;
  for (const char* p = file; *p; ++p)
    if (*p == '/' || *p == '\\' || *p == ':') tail = p + 1;
  return tail;
}

// Calls f(begin, end) for every line of text. CR, LF and CR LF each end a line; the text after the last
// break is a line only if it is not empty; a text without breaks is one line.
template <typename F>
void forEachLine(const std::wstring& text, F&& f) {
  size_t start = 0;
  size_t i = 0;
  bool sawBreak = false;
  while (i < text.size()) {
    wchar_t c = text[i];
    if (c != L'\r' && c != L'\n') {
      ++i;
      continue;
    }
    f(start, i);
    sawBreak = true;
    i += (c == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') ? 2 : 1;
    start = i;
  }
  if (!sawBreak || start < text.size()) f(start, text.size());
}

}  // namespace

// Constant-initialised, so usable from any static constructor; its destructor never runs (the library's
// detach removes the sinks at exit instead).
union DBG_Client2::Storage {
  constexpr Storage() : client() {}
  ~Storage() {}
  DBG_Client2 client;
};
constinit DBG_Client2::Storage DBG_Client2::storage_;
constinit DBG_Client2* const DBG_Client2::instance_ = &storage_.client;

// Never destroyed: the host's threads may still trace while the process exits, after the destructors of
// statics made later than the library's load hook registered its detach step.
const std::locale& traceLocale() {
  static const std::locale* const loc = new std::locale(std::locale(), std::locale::classic(), std::locale::numeric);
  return *loc;
}

TraceSink::~TraceSink() = default;

uint32_t lineNumber() { return g_lineNumber.load(std::memory_order_relaxed); }

// The per-function table stays: a thread that still traces at exit may be reading it.
DBG_Client2::~DBG_Client2() {
  try {
    removeSinks();
  } catch (...) {
  }
  delete names_;
  names_ = nullptr;  // a trace from a later destructor sees empty names
}

DBG_Client2::Names& DBG_Client2::names() {
  if (!names_) names_ = new Names();
  return *names_;
}

namespace {
const std::string& noName() {
  static const std::string* const empty = new std::string();  // never destroyed: usable at exit
  return *empty;
}
}  // namespace

const std::string& DBG_Client2::application() const { return names_ ? names_->application : noName(); }
const std::string& DBG_Client2::name() const { return names_ ? names_->name : noName(); }
const std::string& DBG_Client2::box() const { return names_ ? names_->box : noName(); }

void DBG_Client2::setName(const std::string& name) { names().name = name; }

void DBG_Client2::setBoxIfEmpty(const std::string& box) {
  if (this->box().empty()) names().box = box;
}

bool DBG_Client2::isActiveByTable(uint32_t level, const char* function) const {
  std::wstring key = widenText(function);
  while (!key.empty()) {
    auto it = functionMasks_->find(key);
    if (it != functionMasks_->end()) return (level & (it->second | LEVEL_SYSTEM)) != 0;
    size_t cut = key.rfind(L"::");
    if (cut == std::wstring::npos) break;
    key.resize(cut);
  }
  return (level & (mask_ | LEVEL_SYSTEM)) != 0;
}

void DBG_Client2::trace(uint32_t level, const char* function, const char* text, const char* file, int line) {
  try {
    std::wstring wide = widenText(text);
    traceWide(level, function, wide.c_str(), file, line);
  } catch (...) {
  }
}

void DBG_Client2::traceWide(uint32_t level, const char* function, const wchar_t* text, const char* file,
                            int line) {
  if (!text) return;
  const platform::NoCancellation noCancel;  // sinks swallow exceptions, and would swallow a cancel's unwinding
  const InFlight inFlight;
  TraceSink** const sinks = std::atomic_ref<TraceSink**>(sinks_).load();
  if (!sinks) return;
  try {
    std::string place = box().empty() ? std::string() : box() + "/";
    if (!application().empty()) place += application() + "::";
    place += name() + "::";
    if (function && *function)
      place += function;
    else if (file)
      place += fileTail(file);
    place += "(";

    std::wostringstream header;
    header.imbue(traceLocale());
    header << std::right << std::setw(45) << widenText(place.c_str()) << std::setw(4) << line << L"), "
           << levelText(level);
    if (mask_ & SHOW_THREAD_ID) header << L"[" << std::setw(5) << platform::current_thread_id() << L"] ";
    const std::wstring head = header.str();

    const uint64_t time = platform::local_time_ms_since_1601();
    const bool system = (level & LEVEL_SYSTEM) != 0;
    const std::wstring body(text);
    forEachLine(body, [&](size_t begin, size_t end) {
      std::wstring finished;
      finished.reserve(head.size() + (end - begin) + 1);
      finished.append(head).append(body, begin, end - begin).push_back(L'\n');
      const uint32_t sequence = g_lineNumber.load(std::memory_order_relaxed);
      for (int i = 0; i < kSinkSlots; ++i)
        if (sinks[i]) sinks[i]->write(sequence, finished, time, system);
      g_lineNumber.fetch_add(1, std::memory_order_relaxed);
    });
  } catch (...) {
    // A failing line ends the call silently; lines already delivered stay delivered.
  }
}

uint32_t DBG_Client2::setMask(uint32_t levels) {
  constexpr uint32_t kReplaceable = 0x383F;
  mask_ = (mask_ & ~kReplaceable) | levels;
  return mask_;
}

void DBG_Client2::showThreadId(bool on) {
  if (on)
    mask_ |= SHOW_THREAD_ID;
  else
    mask_ &= ~static_cast<uint32_t>(SHOW_THREAD_ID);
}

void DBG_Client2::setNames(const char* application, const char* box) {
  if (!application || !*application || !box || !*box) return;
  names().application = application;
  names().box = box;
}

void DBG_Client2::setFunctionMask(const char* function, uint32_t mask) {
  if (!functionMasks_) functionMasks_ = new std::map<std::wstring, uint32_t>();
  (*functionMasks_)[widenText(function)] = mask;
}

void DBG_Client2::addSink(TraceSink* sink) {
  if (!sinks_) std::atomic_ref<TraceSink**>(sinks_).store(new TraceSink*[kSinkSlots]());
  for (int i = 0; i < kSinkSlots; ++i) {
    if (!sinks_[i]) {
      sinks_[i] = sink;
      return;
    }
  }
  delete sink;  // all slots taken: the client owns what it is given, so it must not leak
}

void DBG_Client2::removeSinks() {
  TraceSink** const sinks = std::atomic_ref<TraceSink**>(sinks_).exchange(nullptr);
  if (!sinks) return;
  const platform::NoCancellation noCancel;  // the sinks' destructors write their last lines
  const auto deadline = std::chrono::steady_clock::now() + kDrainWait;
  while (g_linesInFlight.load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return;  // a line is still being written: keep them
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 0; i < kSinkSlots; ++i) delete sinks[i];
  delete[] sinks;
}

void DBG_Client2::reset() {
  if (functionMasks_) functionMasks_->clear();
  removeSinks();
  delete functionMasks_;
  functionMasks_ = nullptr;
}

void DBG_Client2::restoreLoadState() {
  reset();
  mask_ = kLoadMask;
  if (names_) *names_ = Names();
}

TraceScope::TraceScope(const char* function, const char* file, int line)
    : line_(line), file_(file), function_(function) {
  DBG_Client2& client = DBG_Client2::instance();
  if (client.mask() & LEVEL_ENTER) client.traceWide(LEVEL_ENTER, function_, L"", file_, line_);
}

TraceScope::~TraceScope() {
  DBG_Client2& client = DBG_Client2::instance();
  if (client.mask() & LEVEL_LEAVE) client.traceWide(LEVEL_LEAVE, function_, L"", file_, line_);
}

}  // namespace DBG
