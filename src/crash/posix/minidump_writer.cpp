// A minidump of the crashed process in the standard format, readable by debuggers that open Linux minidumps
// (lldb): system information, the exception (signal number as code, as those readers expect for Linux),
// every thread with its registers and stack (the crashed one first), the module list with build ids, the
// memory list of those stacks, a copy of /proc/self/maps and the process id. One function per stream, each
// returning its directory entry. Written with pwrite from fixed buffers: no allocation, safe in the signal
// handler.
#include <cpuid.h>
#include <sys/uio.h>
#include <sys/utsname.h>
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

// The context record of a thread from its registers.
void buildContext(const ThreadSnapshot& t, Bytes* b) {
  const greg_t* g = t.gregs;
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
  const struct {
    size_t offset;
    int reg;
  } integer[] = {{0x78, REG_RAX}, {0x80, REG_RCX}, {0x88, REG_RDX}, {0x90, REG_RBX}, {0x98, REG_RSP},
                 {0xa0, REG_RBP}, {0xa8, REG_RSI}, {0xb0, REG_RDI}, {0xb8, REG_R8},  {0xc0, REG_R9},
                 {0xc8, REG_R10}, {0xd0, REG_R11}, {0xd8, REG_R12}, {0xe0, REG_R13}, {0xe8, REG_R14},
                 {0xf0, REG_R15}, {0xf8, REG_RIP}};
  for (const auto& r : integer) set64(r.offset, g[r.reg]);
  if (t.hasFloatingPoint) {
    // The FXSAVE image is the same 512 bytes in both layouts; MXCSR sits at byte 24 of it.
    b->at(0x100, t.floatingPoint, 512);
    b->at(0x34, t.floatingPoint + 24, 4);
  }
}

// The part of a thread's stack to keep: from below the red zone up to the end of its mapping. Where that
// start is not readable (a stack overflow leaves sp in the guard page), the copy begins at the stack mapping.
void stackRange(uint64_t sp, uint64_t* start, uint64_t* size) {
  const uint64_t low = (sp - 128) & ~static_cast<uint64_t>(15);
  uint64_t begin = low, end = 0;
  forEachMapping([&](const Mapping& m) {
    if (m.end <= low || !m.readable) return true;
    begin = m.start > low ? m.start : low;
    end = m.end;  // the mapping holding sp, or the first readable one above it
    return false;
  });
  *start = begin;
  *size = end > begin ? end - begin : 0;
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

// Leading decimal digits of text at *at, moved past them and one following '.'.
uint32_t leadingNumber(const char* text, size_t* at) {
  uint32_t v = 0;
  for (; text[*at] >= '0' && text[*at] <= '9'; ++*at) v = v * 10 + static_cast<uint32_t>(text[*at] - '0');
  if (text[*at] == '.') ++*at;
  return v;
}

// The kernel as readers of Linux dumps show it: its release as major.minor.build ("6.1.0-28-amd64" gives 6, 1,
// 0) and uname's words as the service-pack text.
struct KernelVersion {
  uint32_t major = 0, minor = 0, build = 0;
  char text[4 * sizeof(utsname::release)] = {};
};

void readKernelVersion(KernelVersion* k) {
  utsname u;
  if (uname(&u) != 0) return;
  size_t at = 0;
  k->major = leadingNumber(u.release, &at);
  k->minor = leadingNumber(u.release, &at);
  k->build = leadingNumber(u.release, &at);
  size_t n = 0;
  for (const char* word : {u.sysname, u.release, u.version, u.machine}) {
    if (n && n + 1 < sizeof k->text) k->text[n++] = ' ';
    for (size_t i = 0; word[i] && n + 1 < sizeof k->text; ++i) k->text[n++] = word[i];
  }
}

// The processor's identity from cpuid, in the x86 layout of the CPU information: vendor, version and feature
// words; family as the processor level, model and stepping as its revision.
struct CpuIdentity {
  uint16_t level = 0, revision = 0;
  uint32_t vendor[3] = {}, version = 0, features = 0, amdExtended = 0;
};

void readCpuIdentity(CpuIdentity* c) {
  unsigned a, b, cx, d;
  if (!__get_cpuid(0, &a, &b, &cx, &d)) return;
  c->vendor[0] = b;
  c->vendor[1] = d;
  c->vendor[2] = cx;
  if (!__get_cpuid(1, &a, &b, &cx, &d)) return;
  c->version = a;
  c->features = d;
  const unsigned family = (a >> 8) & 0xF, model = (a >> 4) & 0xF, stepping = a & 0xF;
  const unsigned fullFamily = family == 0xF ? family + ((a >> 20) & 0xFF) : family;
  const unsigned fullModel = family == 0x6 || family == 0xF ? model | (((a >> 16) & 0xF) << 4) : model;
  c->level = static_cast<uint16_t>(fullFamily);
  c->revision = static_cast<uint16_t>((fullModel << 8) | stepping);
  if (std::memcmp(c->vendor, "AuthenticAMD", 12) == 0 && __get_cpuid(0x80000001, &a, &b, &cx, &d))
    c->amdExtended = d;
}

Location putSystemInfo(Writer& w) {
  static KernelVersion kernel;
  readKernelVersion(&kernel);
  CpuIdentity cpu;
  readCpuIdentity(&cpu);
  const uint32_t csd = putString(w, kernel.text);
  Bytes b;
  b.u16(9);  // AMD64
  b.u16(cpu.level);
  b.u16(cpu.revision);
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  b.u8(static_cast<uint8_t>(cpus > 0 && cpus < 256 ? cpus : 1));
  b.u8(1);       // workstation
  b.u32(kernel.major);
  b.u32(kernel.minor);
  b.u32(kernel.build);
  b.u32(0x8201);  // Linux
  b.u32(csd);
  b.u16(0);
  b.u16(0);
  b.put(cpu.vendor, sizeof cpu.vendor);
  b.u32(cpu.version);
  b.u32(cpu.features);
  b.u32(cpu.amdExtended);
  w.align(4);
  return {static_cast<uint32_t>(b.size), w.put(b)};
}

// Where each thread's context and stack went.
struct ThreadPlace {
  uint32_t tid;
  Location context;
  uint64_t stackStart;
  Location stack;
};

// The contexts and stacks of the threads that answered, before the streams that point at them.
size_t putThreadData(Writer& w, const ThreadSnapshot* threads, size_t count, ThreadPlace* places) {
  static Bytes context;
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!threads[i].ready.load(std::memory_order_acquire)) continue;
    ThreadPlace& p = places[n++];
    p.tid = threads[i].tid;
    context.size = 0;
    buildContext(threads[i], &context);
    w.align(16);
    p.context = {kContextSize, w.put(context)};
    uint64_t size = 0;
    stackRange(static_cast<uint64_t>(threads[i].gregs[REG_RSP]), &p.stackStart, &size);
    w.align(16);
    p.stack.rva = w.pos;
    p.stack.size = copyMemory(w, p.stackStart, size);
  }
  return n;
}

Location putException(Writer& w, const ExceptionRecord& rec, const ThreadPlace& crashed) {
  static Bytes b;
  b.size = 0;
  b.u32(crashed.tid);
  b.u32(0);
  b.u32(static_cast<uint32_t>(rec.signal));
  b.u32(static_cast<uint32_t>(rec.signalCode));
  b.u64(0);
  b.u64(rec.faultAddress);
  b.u32(0);
  b.u32(0);
  b.zeros(15 * 8);
  b.u32(crashed.context.size);
  b.u32(crashed.context.rva);
  w.align(4);
  return {static_cast<uint32_t>(b.size), w.put(b)};
}

Location putThreadList(Writer& w, const ThreadPlace* places, size_t count) {
  w.align(4);
  const uint32_t n = static_cast<uint32_t>(count);
  const uint32_t rva = w.put(&n, 4);
  static Bytes b;
  for (size_t i = 0; i < count; ++i) {
    b.size = 0;
    b.u32(places[i].tid);
    b.u32(0);  // suspend count, priority class, priority, TEB
    b.u32(0);
    b.u32(0);
    b.u64(0);
    b.u64(places[i].stackStart);
    b.u32(places[i].stack.size);
    b.u32(places[i].stack.rva);
    b.u32(places[i].context.size);
    b.u32(places[i].context.rva);
    w.put(b);
  }
  return {w.pos - rva, rva};
}

Location putModuleList(Writer& w, const ModuleList& modules) {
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
  static Bytes b;
  for (size_t i = 0; i < modules.count; ++i) {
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
  return {4 + count * kModuleSize, rva};
}

Location putMemoryList(Writer& w, const ThreadPlace* places, size_t count) {
  w.align(4);
  const uint32_t n = static_cast<uint32_t>(count);
  const uint32_t rva = w.put(&n, 4);
  static Bytes b;
  for (size_t i = 0; i < count; ++i) {
    b.size = 0;
    b.u64(places[i].stackStart);
    b.u32(places[i].stack.size);
    b.u32(places[i].stack.rva);
    w.put(b);
  }
  return {w.pos - rva, rva};
}

Location putLinuxMaps(Writer& w) {
  w.align(4);
  const uint32_t rva = w.pos;
  int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  static char chunk[4096];
  ssize_t n;
  while (maps >= 0 && (n = read(maps, chunk, sizeof chunk)) > 0) w.put(chunk, static_cast<size_t>(n));
  if (maps >= 0) close(maps);
  return {w.pos - rva, rva};
}

Location putMiscInfo(Writer& w) {
  Bytes b;
  b.u32(24);
  b.u32(1);  // the process id is valid
  b.u32(static_cast<uint32_t>(getpid()));
  b.zeros(12);
  w.align(4);
  return {static_cast<uint32_t>(b.size), w.put(b)};
}

bool putHeader(int fd, const uint32_t* types, const Location* dir) {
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
  return h.ok;
}

}  // namespace

bool writeMinidump(int fd, const ExceptionPointers* pointers, const ModuleList& modules,
                   const ThreadSnapshot* threads, size_t threadCount) {
  static ThreadPlace places[kMaxThreads];
  if (threadCount > kMaxThreads) threadCount = kMaxThreads;
  Writer w{fd, 32 + kStreamCount * 12};
  const size_t placed = putThreadData(w, threads, threadCount, places);
  if (placed == 0) return false;
  const uint32_t types[kStreamCount] = {kSystemInfoStream, kExceptionStream, kThreadListStream, kModuleListStream,
                                        kMemoryListStream, kLinuxMapsStream, kMiscInfoStream};
  const Location dir[kStreamCount] = {putSystemInfo(w),
                                      putException(w, *pointers->record, places[0]),
                                      putThreadList(w, places, placed),
                                      putModuleList(w, modules),
                                      putMemoryList(w, places, placed),
                                      putLinuxMaps(w),
                                      putMiscInfo(w)};
  return putHeader(fd, types, dir) && w.ok;
}

}  // namespace crash
