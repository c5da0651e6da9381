#include "trace/logger_file.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/append_file.h"
#include "platform/file_path.h"
#include "platform/platform.h"
#include "platform/process_lock.h"
#include "trace/sink_format.h"
#include "trace/sink_locks.h"
#include "trace/trace_file_ring.h"

namespace DBG {

namespace fs = std::filesystem;
using tracefile::RingEntry;
using tracefile::RotationPlan;

namespace {

const char kRule[] = "#########################################\n";

// Large enough for any line, so that each line leaves in one write.
constexpr size_t kBufferSize = 64 * 1024;

bool envValue(const std::wstring& name, std::wstring* value) {
  std::string narrow;
  if (!platform::get_env(narrowText(name.c_str()).c_str(), &narrow)) return false;
  *value = widenText(narrow.c_str());
  return true;
}

// The directory of last resort: TEMP, then what the system calls its temporary directory (TMPDIR, /tmp on
// Linux). Empty when there is none.
std::wstring temporaryDirectory() {
  std::wstring dir;
  if (envValue(L"TEMP", &dir) && !dir.empty()) return dir;
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return ec ? std::wstring() : platform::wide_file_path(tmp);
}

RingEntry probeFile(const std::wstring& name) {
  const fs::path path = platform::file_path(name);
  RingEntry entry;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return entry;  // kMissing
  if (ec) {
    entry.state = RingEntry::kError;
    return entry;
  }
  entry.size = fs::file_size(path, ec);
  const fs::file_time_type written = fs::last_write_time(path, ec);
  if (ec) {
    entry.state = RingEntry::kUnreadable;
    return entry;
  }
  const auto sys = std::chrono::file_clock::to_sys(written);
  entry.mtime = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
  entry.state = RingEntry::kPresent;
  return entry;
}

}  // namespace

class ZT_LoggerFile::Hold {
 public:
  explicit Hold(ZT_LoggerFile& sink) : sink_(sink), lock_(fileSinkLock()) {
    if (sink_.ringLock_ && sink_.ringLockDepth_++ == 0) sink_.ringHeld_ = sink_.takeRingLock();
  }
  ~Hold() {
    if (sink_.ringLock_ && --sink_.ringLockDepth_ == 0 && sink_.ringHeld_) sink_.ringLock_->unlock();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  ZT_LoggerFile& sink_;
  std::lock_guard<std::recursive_mutex> lock_;
};

bool ZT_LoggerFile::takeRingLock() {
  const bool paused = ringPausedUntil_ != 0 && platform::tick_ms() < ringPausedUntil_;
  if (ringLock_->lock(paused ? 0 : kRingLockWaitMs)) {
    ringPausedUntil_ = 0;
    return true;
  }
  if (!paused) ringPausedUntil_ = platform::tick_ms() + kRingLockPauseMs;
  return false;
}

ZT_LoggerFile::ZT_LoggerFile(const wchar_t* kindName, const std::wstring& path, const std::wstring& filePrefix,
                             uint32_t maxIndex, uint32_t sizeLimit)
    : ZT_LoggerBase(kindName), maxIndex_(maxIndex), sizeLimit_(sizeLimit) {
  stream_.imbue(traceLocale());
  const std::wstring expanded = path.empty() ? path : tracefile::expandEnvironment(path, envValue);
  setPath(expanded, filePrefix);
}

ZT_LoggerFile::~ZT_LoggerFile() {
  Hold hold(*this);
  closeFile();
}

void ZT_LoggerFile::setPath(const std::wstring& path, const std::wstring& filePrefix) {
  std::lock_guard<std::recursive_mutex> hold(fileSinkLock());
  closeStream();

  constexpr wchar_t sep = fs::path::preferred_separator;
  const tracefile::PathParts parts = tracefile::splitPath(path);
  std::wstring dir = tracefile::ringDirectory(parts, sep);
  const fs::path dirPath = platform::file_path(dir);
  std::error_code ec;
  bool usable = true;
  if (!fs::exists(dirPath, ec) && !fs::create_directory(dirPath, ec)) {
    const std::wstring temp = temporaryDirectory();
    usable = !temp.empty();
    dir = tracefile::ringDirectory(tracefile::splitPath(temp + sep), sep);
  }
  basePath_ = tracefile::ringBase(dir, filePrefix, parts.name, sep);
  currentPath_ = tracefile::ringFile(basePath_, 0);
  if (!usable) {
    stream_.setstate(std::ios::failbit);  // no directory at all: the sink stays failed and drops lines
    return;
  }
  ringLock_ = std::make_unique<platform::ProcessLock>(basePath_ + L".lock");
  rotate();
}

// Every file is written in append mode, so that each line lands at the end of the file as it is on disk,
// after whatever other processes sharing the trace name appended. truncate empties the file first.
bool ZT_LoggerFile::open(const std::wstring& path) {
  closeStream();
  const int fd = platform::open_append_file(path, false);
  if (fd < 0) return false;
  file_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out | std::ios::app, kBufferSize);
  if (!file_->is_open()) {
    file_.reset();
    return false;
  }
  stream_.rdbuf(file_.get());
  // Append mode writes at the end anyway; seeking there makes the write position the file's size.
  stream_.seekp(0, std::ios::end);
  return stream_.good();
}

void ZT_LoggerFile::closeStream() {
  if (!file_) return;
  stream_.flush();
  stream_.rdbuf(nullptr);
  file_.reset();
}

// A file in use made anew gets the header. One that another process made meanwhile (a process appends
// without the ring's lock while this one holds it too long) is continued, never truncated: its lines stay.
void ZT_LoggerFile::startFile(const std::wstring& path, const std::wstring& previous) {
  if (open(path)) writeOpening(stream_.tellp() == 0, previous);
}

void ZT_LoggerFile::writeOpening(bool header, const std::wstring& previous) {
  if (header) {
    stream_ << "#DebugTrace_" << std::hex << 7 << '.' << 8 << std::dec << '\n';
    stream_ << "# Previous file was: " << (previous.empty() ? std::string("<unknown>") : narrowText(previous.c_str()))
            << '\n';
  }
  stream_ << "# Starttime: " << platform::ctime_text(platform::time_seconds()) << '\n' << kRule;
  stream_.flush();
}

// The walk looks at the sizes on disk, not at the write position of this sink: when another process
// sharing the trace name has moved the full file into the ring already, "0.dtv" is below the limit again
// and this sink just continues in it (no start line: this process did not start anything there).
// Without the ring's lock the file in use is only opened, never moved: another process may be inside a
// rotation of its own.
void ZT_LoggerFile::rotate() {
  Hold hold(*this);
  const std::wstring inUse = tracefile::ringFile(basePath_, 0);
  const bool wasOpen = isOpen();
  auto probe = [&](uint32_t n) { return probeFile(tracefile::ringFile(basePath_, n)); };
  RotationPlan plan;
  if (ringHeld_)
    plan = tracefile::planRotation(-1, sizeLimit_, maxIndex_, probe);
  else if (probe(0).state == RingEntry::kMissing)
    plan.action = RotationPlan::kStartFresh;
  currentPath_ = inUse;
  std::error_code ec;

  switch (plan.action) {
    case RotationPlan::kContinue:
      if (open(inUse) && !wasOpen) writeOpening(false, L"");
      return;
    case RotationPlan::kStartFresh:
      startFile(inUse, L"");
      return;
    case RotationPlan::kRestart:
      fs::remove(platform::file_path(inUse), ec);
      // A full file that could not be deleted is appended to rather than truncated in place.
      if (fs::exists(platform::file_path(inUse), ec)) {
        if (!isOpen()) open(inUse);
        return;
      }
      startFile(inUse, L"");
      return;
    case RotationPlan::kMoveInto: {
      const std::wstring target = tracefile::ringFile(basePath_, plan.target);
      if (plan.deleteTarget) fs::remove(platform::file_path(target), ec);
      closeStream();
      fs::rename(platform::file_path(inUse), platform::file_path(target), ec);
      if (ec) {
        // The full file is still in place: keep appending to it; the next line tries the rotation again.
        if (open(inUse) && !wasOpen) writeOpening(false, L"");
        return;
      }
      startFile(inUse, target);
      return;
    }
  }
}

// A file deleted while open (by hand, by a clean-up tool) would swallow every line until it reached the limit
// (on Windows every line written to it until it is closed): the ring starts a fresh file at once instead.
void ZT_LoggerFile::checkSize() {
  if (!stream_.good()) return;
  const bool full = ringHeld_ && static_cast<int64_t>(stream_.tellp()) > static_cast<int64_t>(sizeLimit_);
  const bool removed = file_ && platform::append_file_removed(file_->fd());
  if (removed) closeStream();
  if (full || removed) rotate();
}

void ZT_LoggerFile::write(uint32_t sequence, const std::wstring& line, uint64_t time, bool /*system*/) {
  try {
    Hold hold(*this);
    if (!stream_.good()) return;
    checkSize();
    if (!stream_.good()) return;
    stream_ << fileTraceLine(sequence, time, platform::current_process_id(), line);
    stream_.flush();
  } catch (...) {
  }
}

void ZT_LoggerFile::closeFile() {
  try {
    Hold hold(*this);
    if (!isOpen()) return;
    stream_ << kRule << "# Stop time: " << platform::ctime_text(platform::time_seconds()) << '\n' << kRule;
    closeStream();
  } catch (...) {
  }
}

void ZT_LoggerFile::close() {
  Hold hold(*this);
  closeFile();
}

bool ZT_LoggerFile::isReady() {
  Hold hold(*this);
  // Reopened for appending: truncating here would throw away the lines of the file just closed.
  if (!isOpen() && !currentPath_.empty()) open(currentPath_);
  return stream_.good();
}

}  // namespace DBG
