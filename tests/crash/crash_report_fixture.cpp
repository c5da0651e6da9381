#include "crash_report_fixture.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "child_process.h"

namespace crash_test {

namespace fs = std::filesystem;

CrashRun::CrashRun(const std::string& mode, const std::string& folder) {
  if (folder.empty()) {
    own_ = std::make_unique<cipc_test::TempDir>("crash");
    folder_ = own_->str();
  } else {
    folder_ = folder;
  }
  std::remove((fs::path(folder_) / "trace.txt").string().c_str());
  cipc_test::ChildProcess child;
  if (!child.start(cipc_test::helper_path("crash_child"), {mode, folder_},
                   {"ZT_STD_LOGFILES=" + (fs::path(folder_) / "logs").string()}))
    return;
  // Under Wine on a loaded machine a report takes tens of seconds, and one that waits for another process's
  // entry takes that long again.
  finished = child.wait(180000, &exitCode);
}

std::string CrashRun::log() const {
  return readFile(exceptionsLogIn(folder_));
}
std::string CrashRun::trace() const { return readFile((fs::path(folder_) / "trace.txt").string()); }
std::string CrashRun::dumpFile() const {
  return (fs::path(folder_) / "logs" / "_Exceptions" / "crash_child_minidump.dmp").string();
}
std::string CrashRun::dump() const { return readFile(dumpFile()); }

static std::string pathsLine(const std::string& folder, int index) {
  std::istringstream in(readFile((fs::path(folder) / "paths.txt").string()));
  std::string line;
  for (int i = 0; i <= index; ++i) std::getline(in, line);
  return line;
}
std::string CrashRun::logPath() const { return pathsLine(folder_, 0); }
std::string CrashRun::dumpPath() const { return pathsLine(folder_, 1); }

std::string CrashRun::expectedFunction() const {
  std::istringstream in(readFile((fs::path(folder_) / "expect.txt").string()));
  std::string name;
  in >> name;
  return name;
}

uint64_t CrashRun::expectedOffset() const {
  std::istringstream in(readFile((fs::path(folder_) / "expect.txt").string()));
  std::string name, hex;
  in >> name >> hex;
  return hex.empty() ? 0 : std::stoull(hex, nullptr, 16);
}

std::string exceptionsLogIn(const std::string& folder) {
  return (fs::path(folder) / "logs" / "_Exceptions" / "crash_child_exceptions.log").string();
}

// Minidump layout: header (stream count at 8, directory at 12), directory entries of 12 bytes (type, size,
// offset); a thread entry of 48 bytes (id at 0, stack start at 24, its size at 32, context size and offset at
// 40 and 44); an AMD64 register context (Rsp at 0x98, Rip at 0xF8) of 0x4D0 bytes.
namespace {

constexpr uint32_t kThreadListStream = 3, kExceptionStream = 6, kSystemInfoStream = 7, kAmd64ContextSize = 0x4D0;

template <typename T>
T readAt(const std::string& dump, size_t at) {
  T v{};
  if (at + sizeof v <= dump.size()) std::memcpy(&v, dump.data() + at, sizeof v);
  return v;
}

// The offset of the first stream of a type, 0 when there is none.
uint32_t streamAt(const std::string& dump, uint32_t type) {
  const uint32_t streams = readAt<uint32_t>(dump, 8), directory = readAt<uint32_t>(dump, 12);
  for (uint32_t i = 0; i < streams; ++i)
    if (readAt<uint32_t>(dump, directory + i * 12) == type) return readAt<uint32_t>(dump, directory + i * 12 + 8);
  return 0;
}

void readContext(const std::string& dump, uint32_t size, uint32_t at, DumpThread* t) {
  t->hasContext = size >= kAmd64ContextSize && at + size <= dump.size();
  if (!t->hasContext) return;
  t->rsp = readAt<uint64_t>(dump, at + 0x98);
  t->rip = readAt<uint64_t>(dump, at + 0xF8);
}

}  // namespace

std::vector<DumpThread> dumpThreads(const std::string& dump) {
  std::vector<DumpThread> threads;
  const uint32_t list = streamAt(dump, kThreadListStream);
  if (!list) return threads;
  for (uint32_t i = 0; i < readAt<uint32_t>(dump, list); ++i) {
    const size_t entry = list + 4 + i * 48;
    DumpThread t;
    t.tid = readAt<uint32_t>(dump, entry);
    t.stackStart = readAt<uint64_t>(dump, entry + 24);
    t.stackBytes = readAt<uint32_t>(dump, entry + 32);
    readContext(dump, readAt<uint32_t>(dump, entry + 40), readAt<uint32_t>(dump, entry + 44), &t);
    threads.push_back(t);
  }
  return threads;
}

DumpThread dumpExceptionThread(const std::string& dump) {
  DumpThread t;
  const uint32_t stream = streamAt(dump, kExceptionStream);
  if (!stream) return t;
  t.tid = readAt<uint32_t>(dump, stream);
  // The context's size and offset follow the thread id, its padding and the 152-byte exception record.
  readContext(dump, readAt<uint32_t>(dump, stream + 160), readAt<uint32_t>(dump, stream + 164), &t);
  return t;
}

// The system information: processor level at 2, versions at 8, 12 and 16, the text's offset at 24 (a length in
// bytes, then UTF-16).
DumpSystemInfo dumpSystemInfo(const std::string& dump) {
  DumpSystemInfo info;
  const uint32_t at = streamAt(dump, kSystemInfoStream);
  if (!at) return info;
  info.present = true;
  info.processorLevel = readAt<uint16_t>(dump, at + 2);
  info.major = readAt<uint32_t>(dump, at + 8);
  info.minor = readAt<uint32_t>(dump, at + 12);
  info.build = readAt<uint32_t>(dump, at + 16);
  const uint32_t text = readAt<uint32_t>(dump, at + 24), bytes = readAt<uint32_t>(dump, text);
  for (uint32_t i = 0; i < bytes / 2 && text + 4 + i * 2 < dump.size(); ++i) info.text += dump[text + 4 + i * 2];
  return info;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

int markedLine(const std::string& mode) {
  std::ifstream f(CIPC_CRASH_CHILD_SOURCE);
  std::string line;
  const std::string mark = "// CRASH-LINE " + mode;
  for (int n = 1; std::getline(f, line); ++n)
    if (line.size() >= mark.size() && line.compare(line.size() - mark.size(), mark.size(), mark) == 0) return n;
  return 0;
}

}  // namespace crash_test
