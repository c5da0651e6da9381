// The stack walk of a crashed thread, in the compact line format of the exceptions log:
//   "<walk>: MM/DD/YY HH:MM:SS", then one "<walk>: file(line) +N bytes (function)" line per frame.
// Frames come from the unwinder (_Unwind_Backtrace, run in the signal handler, which unwinds through the
// signal frame into the crashed code); the walk starts at the frame whose address is the context's
// instruction pointer. File, line and function come from DWARF through libdw. A frame without line
// information is written with its module's path as the file, line 0, and the distance from its symbol (or
// from the module's start when it has none). Symbol lookup allocates: it is the
// last step of a report before the trace.
#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crash/crash_rules.h"
#include "crash/crash_trace.h"
#include "crash/line_buffer.h"
#include "crash/posix/crash_posix.h"

namespace {

std::atomic<bool> g_loaded{false};
std::atomic<bool> g_firstWalk{true};
std::atomic<uint32_t> g_walkNumber{0};
Dwfl* g_dwfl = nullptr;

// Frames taken by captureFrames, for the walk of the same context.
struct Captured {
  const ucontext_t* context;
  uint64_t pcs[crash::kMaxFrames];
  int count;
} g_captured;

// The walker lock. A walk never waits for it longer than two seconds: its holder may be the crashed thread.
std::atomic<pid_t> g_walkerOwner{0};

bool takeWalkerLock() {
  const pid_t me = crash::currentThreadId();
  for (int i = 0; i < 2000; ++i) {
    pid_t expected = 0;
    if (g_walkerOwner.compare_exchange_strong(expected, me)) return true;
    if (expected == me) return false;  // a walk of this thread went wrong: go on without the lock
    struct timespec ts = {0, 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return false;
}

void releaseWalkerLock(bool taken) {
  if (taken) g_walkerOwner.store(0);
}

const Dwfl_Callbacks kCallbacks = {
    dwfl_linux_proc_find_elf,
    dwfl_standard_find_debuginfo,
    nullptr,
    nullptr,
};

struct Frames {
  uint64_t pc[crash::kMaxFrames * 2 + 16];
  int count;
  int capacity;
};

_Unwind_Reason_Code collectFrame(_Unwind_Context* context, void* arg) {
  auto* frames = static_cast<Frames*>(arg);
  int beforeInsn = 0;
  const uint64_t pc = _Unwind_GetIPInfo(context, &beforeInsn);
  if (frames->count >= frames->capacity) return _URC_END_OF_STACK;
  // A return address points behind the call; the signal frame's address is the faulting instruction itself.
  frames->pc[frames->count++] = beforeInsn ? pc : pc | (1ull << 63);
  return _URC_NO_REASON;
}

bool inModule(const crash::ModuleList& modules, uint64_t address) {
  for (size_t i = 0; i < modules.count; ++i)
    if (address >= modules.records[i].loadAddress &&
        address - modules.records[i].loadAddress < modules.records[i].imageSize)
      return true;
  return false;
}

// The frames of the crashed code: from the context's instruction pointer outwards. Each entry is a
// lookup address (the pc, or a return address minus one).
int crashedFrames(const ucontext_t* context, uint64_t* out) {
  const uint64_t ip = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
  const uint64_t sp = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RSP]);
  static crash::ModuleList modules;
  MemLeakCheck::listModulesLoader(&modules);

  int n = 0;
  if (!inModule(modules, ip)) {
    // A jump to nowhere (a call through a null pointer): the unwinder cannot start there. The caller's
    // return address is what the call pushed.
    out[n++] = ip;
    uint64_t ret = 0;
    if (crash::readMemory(sp, &ret, sizeof ret) && inModule(modules, ret)) out[n++] = ret - 1;
    return n;
  }

  static Frames frames;
  frames.count = 0;
  frames.capacity = static_cast<int>(sizeof frames.pc / sizeof frames.pc[0]);
  _Unwind_Backtrace(collectFrame, &frames);
  int start = -1;
  for (int i = 0; i < frames.count; ++i) {
    if ((frames.pc[i] & ~(1ull << 63)) == ip) {
      start = i;
      break;
    }
  }
  if (start < 0) {
    out[n++] = ip;
    return n;
  }
  for (int i = start; i < frames.count && n < crash::kMaxFrames; ++i) {
    const bool exact = (frames.pc[i] >> 63) == 0;
    const uint64_t pc = frames.pc[i] & ~(1ull << 63);
    if (pc == 0 && i == frames.count - 1) break;  // the unwinder's end of the stack, not a frame
    out[n++] = exact || pc == 0 ? pc : pc - 1;
  }
  return n;
}

std::string functionName(Dwfl_Module* module, uint64_t pc) {
  GElf_Off offset = 0;
  GElf_Sym sym;
  const char* name = module ? dwfl_module_addrinfo(module, pc, &offset, &sym, nullptr, nullptr, nullptr) : nullptr;
  if (!name) return std::string();
  const std::string symbol(name, std::strcspn(name, "@"));  // without a symbol version ("@@GLIBC_2.34")
  name = symbol.c_str();
  int status = -1;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string text = status == 0 && demangled ? crash::functionNameOnly(demangled) : std::string(name);
  std::free(demangled);
  return text;
}

void writeFrame(crash::ReportOutput* out, uint32_t walk, uint64_t pc) {
  crash::LineBuffer<2048> line;
  line.dec(walk).text(": ");
  if (pc == 0) {
    line.text("(-nosymbols- PC == 0)\n");
    out->write(line.c_str(), line.size());
    return;
  }
  Dwfl_Module* module = g_dwfl ? dwfl_addrmodule(g_dwfl, pc) : nullptr;
  if (!module) return;
  const std::string name = functionName(module, pc);
  Dwfl_Line* src = dwfl_module_getsrc(module, pc);
  int lineNumber = 0;
  Dwarf_Addr lineAddress = 0;
  const char* file = src ? dwfl_lineinfo(src, &lineAddress, &lineNumber, nullptr, nullptr, nullptr) : nullptr;
  Dwarf_Addr base = 0;
  const char* modulePath = nullptr;
  dwfl_module_info(module, nullptr, &base, nullptr, nullptr, nullptr, &modulePath, nullptr);
  if (!file) {
    // The distance from the symbol, or from the module's start when there is no symbol.
    GElf_Off offset = 0;
    GElf_Sym sym;
    const bool symbol = dwfl_module_addrinfo(module, pc, &offset, &sym, nullptr, nullptr, nullptr) != nullptr;
    file = modulePath ? modulePath : "?";
    lineAddress = symbol ? pc - offset : base;
  }
  line.text(file).ch('(').dec(static_cast<uint32_t>(lineNumber)).text(") ");
  line.signedDec(static_cast<int64_t>(pc - lineAddress)).text(" bytes (").text(name.c_str()).text(")\n");
  out->write(line.c_str(), line.size());
}

}  // namespace

namespace MemLeakCheck {

int Init() {
  if (g_loaded) return 0;
  g_dwfl = dwfl_begin(&kCallbacks);
  if (!g_dwfl) {
    CRASH_TRACE(DBG::LEVEL_WARNING, "MemLeakCheck::Init", "dwfl_begin() failed: " << dwfl_errmsg(-1));
    return 1;
  }
  g_loaded = true;
  return 0;
}

void loadModuleSymbols(crash::ReportOutput* out) {
  if (!g_dwfl) return;
  dwfl_report_begin_add(g_dwfl);
  if (dwfl_linux_proc_report(g_dwfl, getpid()) != 0) {
    crash::LineBuffer<256> line;
    line.dec(g_walkNumber.load()).text(": dwfl_linux_proc_report(): ").text(dwfl_errmsg(-1)).ch('\n');
    out->write(line.c_str(), line.size());
  }
  dwfl_report_end(g_dwfl, nullptr, nullptr);
}

void captureFrames(const ucontext_t* context) {
  // Marked first: a capture that faults part-way leaves a walk without frames, not a second capture.
  g_captured.count = 0;
  g_captured.context = context;
  g_captured.count = crashedFrames(context, g_captured.pcs);
}

void walkStack(const ucontext_t* context, crash::ReportOutput* out) {
  crash::ReportOutput standardOutput{STDOUT_FILENO};
  if (!out) out = &standardOutput;
  if (!g_loaded) {
    if (g_firstWalk) Init();
    if (!g_loaded) {
      crash::LineBuffer<128> line;
      line.dec(g_walkNumber.load()).text(": Stackwalker not initialized (or was not able to initialize)!\n");
      out->write(line.c_str(), line.size());
      g_firstWalk = false;
      return;
    }
  }
  const bool locked = takeWalkerLock();
  const uint32_t walk = ++g_walkNumber;

  uint64_t pcs[crash::kMaxFrames];
  int count = 0;
  if (g_captured.context == context) {
    count = g_captured.count;
    std::memcpy(pcs, g_captured.pcs, sizeof pcs);
    g_captured.context = nullptr;
  } else {
    count = crashedFrames(context, pcs);
  }

  crash::LineBuffer<64> header;
  const time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  header.dec(walk).text(": ").two(t.tm_mon + 1).ch('/').two(t.tm_mday).ch('/').two(t.tm_year % 100).ch(' ');
  header.two(t.tm_hour).ch(':').two(t.tm_min).ch(':').two(t.tm_sec).ch('\n');
  out->write(header.c_str(), header.size());

  // The module list is reported on every walk: a library loaded since the last one is found too.
  loadModuleSymbols(out);
  g_firstWalk = false;
  for (int i = 0; i < count; ++i) writeFrame(out, walk, pcs[i]);
  releaseWalkerLock(locked);
}

}  // namespace MemLeakCheck
