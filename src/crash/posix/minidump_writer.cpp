// A minidump of the crashed process in the standard format, readable by debuggers that open Linux minidumps
// (lldb): system information, the exception (signal number as code, as those readers expect for Linux),
// the crashed thread with its registers and stack, the process id, the module list with build ids, the memory list and a
// copy of /proc/self/maps. Written with pwrite from fixed buffers: no allocation, safe in the signal handler.
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "crash/posix/crash_posix.h"
#include "crash/posix/proc_maps.h"

namespace crash {

namespace {

// Stream types.
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kMiscInfoStream = 15;
constexpr uint32_t kLinuxMapsStream = 0x47670009;
constexpr uint32_t kStreamCount = 7;

constexpr uint32_t kContextSize = 1232;          // the AMD64 CONTEXT record
constexpr uint32_t kContextAmd64All = 0x10000F;  // AMD64 | control | integer | segments | floating point
constexpr uint32_t kModuleSize = 108;
constexpr uint64_t kMaxStackBytes = 256 * 1024;

// Little-endian fields into a fixed buffer.
struct Bytes {
  uint8_t data[kContextSize];
  size_t size = 0;
  void u8(uint8_t v) { data[size++] = v; }
  void u16(uint16_t v) { put(&v, 2); }
  void u32(uint32_t v) { put(&v, 4); }
  void u64(uint64_t v) { put(&v, 8); }
  void zeros(size_t n) {
    std::memset(data + size, 0, n);
    size += n;
  }
  void put(const void* p, size_t n) {
    std::memcpy(data + size, p, n);
    size += n;
  }
  void at(size_t offset, const void* p, size_t n) { std::memcpy(data + offset, p, n); }
};

struct Writer {
  int fd;
  uint32_t pos;
  bool ok = true;
  uint32_t put(const void* p, size_t n) {
    const uint32_t rva = pos;
    const char* c = static_cast<const char*>(p);
    size_t done = 0;
    while (done < n) {
      ssize_t w = pwrite(fd, c + done, n - done, pos + done);
      if (w <= 0) {
        ok = false;
        break;
      }
      done += static_cast<size_t>(w);
    }
    pos += static_cast<uint32_t>(n);
    return rva;
  }
  uint32_t put(const Bytes& b) { return put(b.data, b.size); }
  void align(uint32_t a) {
    static const uint8_t zero[16] = {};
    if (pos % a) put(zero, a - pos % a);
  }
};

struct Location {
  uint32_t size;
  uint32_t rva;
};

// The context record of the crashed thread from the signal's context.
void buildContext(const ucontext_t* uc, Bytes* b) {
  const greg_t* g = uc->uc_mcontext.gregs;
  b->zeros(kContextSize);
  auto set64 = [b](size_t off, greg_t v) {
    uint64_t x = static_cast<uint64_t>(v);
    b->at(off, &x, 8);
  };
  uint32_t flags = kContextAmd64All;
  b->at(0x30, &flags, 4);
  const uint64_t csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
  uint16_t cs = static_cast<uint16_t>(csgsfs), gs = static_cast<uint16_t>(csgsfs >> 16),
           fs = static_cast<uint16_t>(csgsfs >> 32), ss = static_cast<uint16_t>(csgsfs >> 48);
  b->at(0x38, &cs, 2);
  b->at(0x3e, &fs, 2);
  b->at(0x40, &gs, 2);
  b->at(0x42, &ss, 2);
  uint32_t eflags = static_cast<uint32_t>(g[REG_EFL]);
  b->at(0x44, &eflags, 4);
  set64(0x78, g[REG_RAX]);
  set64(0x80, g[REG_RCX]);
  set64(0x88, g[REG_RDX]);
  set64(0x90, g[REG_RBX]);
  set64(0x98, g[REG_RSP]);
  set64(0xa0, g[REG_RBP]);
  set64(0xa8, g[REG_RSI]);
  set64(0xb0, g[REG_RDI]);
  set64(0xb8, g[REG_R8]);
  set64(0xc0, g[REG_R9]);
  set64(0xc8, g[REG_R10]);
  set64(0xd0, g[REG_R11]);
  set64(0xd8, g[REG_R12]);
  set64(0xe0, g[REG_R13]);
  set64(0xe8, g[REG_R14]);
  set64(0xf0, g[REG_R15]);
  set64(0xf8, g[REG_RIP]);
  if (uc->uc_mcontext.fpregs) {
    // The FXSAVE image is the same 512 bytes in both layouts.
    b->at(0x100, uc->uc_mcontext.fpregs, 512);
    uint32_t mxcsr = uc->uc_mcontext.fpregs->mxcsr;
    b->at(0x34, &mxcsr, 4);
  }
}

// The part of the crashed thread's stack to keep: from below the red zone up to the end of its mapping.
void stackRange(uint64_t sp, uint64_t* start, uint64_t* size) {
  const uint64_t low = (sp - 128) & ~static_cast<uint64_t>(15);
  uint64_t end = 0;
  forEachMapping([&](const Mapping& m) {
    if (m.end <= low || !m.readable) return true;
    end = m.end;  // the mapping holding sp, or the first one above it
    return false;
  });
  *start = low;
  *size = end > low ? end - low : 0;
  if (*size > kMaxStackBytes) *size = kMaxStackBytes;
}

// Copies memory of this process into the file; an unreadable page ends the copy. Returns the bytes written.
uint32_t copyMemory(Writer& w, uint64_t start, uint64_t size) {
  static uint8_t chunk[16384];
  uint64_t done = 0;
  while (done < size) {
    size_t n = size - done < sizeof chunk ? static_cast<size_t>(size - done) : sizeof chunk;
    iovec local{chunk, n};
    iovec remote{reinterpret_cast<void*>(start + done), n};
    ssize_t r = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (r <= 0) break;
    w.put(chunk, static_cast<size_t>(r));
    done += static_cast<uint64_t>(r);
    if (static_cast<size_t>(r) < n) break;
  }
  return static_cast<uint32_t>(done);
}

// A MINIDUMP_STRING (UTF-16, bytes of Latin-1 widened) of a path.
uint32_t putString(Writer& w, const char* text) {
  static uint16_t wide[4097];
  size_t n = 0;
  for (; text[n] && n < 4096; ++n) wide[n] = static_cast<uint8_t>(text[n]);
  wide[n] = 0;
  const uint32_t bytes = static_cast<uint32_t>(n * 2);
  w.align(4);
  const uint32_t rva = w.put(&bytes, 4);
  w.put(wide, (n + 1) * 2);
  return rva;
}

Location putSystemInfo(Writer& w) {
  const uint32_t csd = putString(w, "");
  Bytes b;
  b.u16(9);  // AMD64
  b.u16(0);
  b.u16(0);
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  b.u8(static_cast<uint8_t>(cpus > 0 && cpus < 256 ? cpus : 1));
  b.u8(1);       // workstation
  b.u32(0);
  b.u32(0);
  b.u32(0);
  b.u32(0x8201);  // Linux
  b.u32(csd);
  b.u16(0);
  b.u16(0);
  b.zeros(24);    // CPU information
  w.align(4);
  return {static_cast<uint32_t>(b.size), w.put(b)};
}

}  // namespace

bool writeMinidump(int fd, const ExceptionPointers* pointers, const ModuleList& modules) {
  const ucontext_t* uc = pointers->context;
  const ExceptionRecord* rec = pointers->record;
  const uint32_t tid = static_cast<uint32_t>(currentThreadId());
  Writer w{fd, 32 + kStreamCount * 12};
  Location dir[kStreamCount];
  uint32_t types[kStreamCount] = {kSystemInfoStream, kExceptionStream, kThreadListStream,
                                  kModuleListStream, kMemoryListStream, kLinuxMapsStream, kMiscInfoStream};

  static Bytes context;
  context.size = 0;
  buildContext(uc, &context);
  w.align(16);
  const Location contextLoc{kContextSize, w.put(context)};

  uint64_t stackStart = 0, stackSize = 0;
  stackRange(static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]), &stackStart, &stackSize);
  w.align(16);
  const uint32_t stackRva = w.pos;
  const uint32_t stackBytes = copyMemory(w, stackStart, stackSize);

  dir[0] = putSystemInfo(w);

  {
    static Bytes b;
    b.size = 0;
    b.u32(tid);
    b.u32(0);
    b.u32(static_cast<uint32_t>(rec->signal));
    b.u32(static_cast<uint32_t>(rec->signalCode));
    b.u64(0);
    b.u64(rec->faultAddress);
    b.u32(0);
    b.u32(0);
    b.zeros(15 * 8);
    b.u32(contextLoc.size);
    b.u32(contextLoc.rva);
    w.align(4);
    dir[1] = {static_cast<uint32_t>(b.size), w.put(b)};
  }
  {
    static Bytes b;
    b.size = 0;
    b.u32(1);
    b.u32(tid);
    b.u32(0);
    b.u32(0);
    b.u32(0);
    b.u64(0);
    b.u64(stackStart);
    b.u32(stackBytes);
    b.u32(stackRva);
    b.u32(contextLoc.size);
    b.u32(contextLoc.rva);
    w.align(4);
    dir[2] = {static_cast<uint32_t>(b.size), w.put(b)};
  }
  {
    static uint32_t nameRva[kMaxModules];
    static Location cv[kMaxModules];
    for (size_t i = 0; i < modules.count; ++i) {
      const ModuleRecord& m = modules.records[i];
      nameRva[i] = putString(w, m.imagePath);
      cv[i] = {0, 0};
      if (m.buildId && m.buildIdSize) {
        const uint32_t signature = 0x4270454c;  // "LEpB": an ELF build id
        w.align(4);
        cv[i].rva = w.put(&signature, 4);
        w.put(m.buildId, m.buildIdSize);
        cv[i].size = 4 + m.buildIdSize;
      }
    }
    w.align(4);
    const uint32_t count = static_cast<uint32_t>(modules.count);
    const uint32_t rva = w.put(&count, 4);
    for (size_t i = 0; i < modules.count; ++i) {
      static Bytes b;
      b.size = 0;
      b.u64(modules.records[i].loadAddress);
      b.u32(static_cast<uint32_t>(modules.records[i].imageSize));
      b.u32(0);
      b.u32(0);
      b.u32(nameRva[i]);
      b.zeros(13 * 4);  // version information
      b.u32(cv[i].size);
      b.u32(cv[i].rva);
      b.zeros(8 + 16);  // misc record, reserved
      w.put(b);
    }
    dir[3] = {4 + count * kModuleSize, rva};
  }
  {
    static Bytes b;
    b.size = 0;
    b.u32(1);
    b.u64(stackStart);
    b.u32(stackBytes);
    b.u32(stackRva);
    w.align(4);
    dir[4] = {static_cast<uint32_t>(b.size), w.put(b)};
  }
  {
    w.align(4);
    const uint32_t rva = w.pos;
    int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    static char chunk[4096];
    ssize_t n;
    while (maps >= 0 && (n = read(maps, chunk, sizeof chunk)) > 0) w.put(chunk, static_cast<size_t>(n));
    if (maps >= 0) close(maps);
    dir[5] = {w.pos - rva, rva};
  }
  {
    Bytes b;
    b.u32(24);
    b.u32(1);  // the process id is valid
    b.u32(static_cast<uint32_t>(getpid()));
    b.zeros(12);
    w.align(4);
    dir[6] = {static_cast<uint32_t>(b.size), w.put(b)};
  }

  Bytes head;
  head.u32(0x504d444d);  // "MDMP"
  head.u32(0xa793);
  head.u32(kStreamCount);
  head.u32(32);
  head.u32(0);
  head.u32(static_cast<uint32_t>(time(nullptr)));
  head.u64(0);
  for (uint32_t i = 0; i < kStreamCount; ++i) {
    head.u32(types[i]);
    head.u32(dir[i].size);
    head.u32(dir[i].rva);
  }
  Writer h{fd, 0};
  h.put(head);
  return w.ok && h.ok;
}

}  // namespace crash
