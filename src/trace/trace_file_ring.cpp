/*
 * Works out the ring's file names and rotation decisions without touching the disk itself:
 * environment values come through lookup, file states through probe. The parts from splitPath feed
 * ringDirectory, whose result ringBase extends to the stem that ringFile numbers.
 */
#include "trace/trace_file_ring.h"

namespace DBG::tracefile {

namespace {
bool isSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }
}  // namespace

// Inserted values are not scanned again, and an unpaired '%' stays. With A unknown, "%A%B%" keeps
// "%A" and then looks up B.
std::wstring expandEnvironment(const std::wstring& path, const EnvLookup& lookup) {
  std::wstring out;
  size_t i = 0;
  while (i < path.size()) {
    const size_t open = path.find(L'%', i);
    const size_t close = open == std::wstring::npos ? open : path.find(L'%', open + 1);
    if (close == std::wstring::npos) {
      out.append(path, i, std::wstring::npos);
      break;
    }
    out.append(path, i, open - i);
    std::wstring value;
    const std::wstring name = path.substr(open + 1, close - open - 1);
    if (!name.empty() && lookup(name, &value)) {
      out += value;
      i = close + 1;
    } else {
      // Unknown: keep "%NAME" and let the closing '%' open the next reference, as the Windows expansion does.
      out.append(path, open, close - open);
      i = close;
    }
  }
  return out;
}

// "C:\logs\app.v1.txt" gives "C:", "\logs\" and "app.v1": the directory keeps its last separator,
// and only the last extension goes.
PathParts splitPath(const std::wstring& path) {
  PathParts parts;
  size_t start = 0;
  if (path.size() >= 2 && path[1] == L':') {
    parts.drive = path.substr(0, 2);
    start = 2;
  }
  size_t nameStart = start;
  for (size_t i = start; i < path.size(); ++i)
    if (isSeparator(path[i])) nameStart = i + 1;
  parts.directory = path.substr(start, nameStart - start);
  std::wstring file = path.substr(nameStart);
  const size_t dot = file.rfind(L'.');
  if (dot != std::wstring::npos) file.resize(dot);
  parts.name = file;
  return parts;
}

std::wstring ringDirectory(const PathParts& parts, wchar_t sep) {
  if (parts.drive.empty() && parts.directory.empty()) return L".";
  std::wstring dir = parts.drive + parts.directory;
  // A root directory "/" becomes empty here; ringBase puts the separator back.
  if (!dir.empty() && isSeparator(dir.back())) dir.pop_back();
  for (wchar_t& c : dir)
    if (isSeparator(c)) c = sep;
  return dir;
}

std::wstring ringBase(const std::wstring& directory, const std::wstring& prefix, const std::wstring& name,
                      wchar_t sep) {
  std::wstring base = directory;
  base += sep;
  base += prefix;
  base += name;
  base += L'_';
  return base;
}

std::wstring ringFile(const std::wstring& base, uint32_t number) {
  return base + std::to_wstring(number) + L".dtv";
}

RotationPlan planRotation(int64_t openSize, uint32_t sizeLimit, uint32_t maxIndex,
                          const std::function<RingEntry(uint32_t number)>& probe) {
  RotationPlan plan;
  uint32_t probes = 0;
  uint32_t number = 0;
  uint32_t newest = 0;
  int64_t newestTime = 0;
  for (;;) {
    // The allowance of maxIndex + 1 probes covers one clean pass over 0 to maxIndex. Repeats after
    // kUnreadable use it up, so a full ring then ends in kRestart.
    if (probes > maxIndex) {
      plan.action = RotationPlan::kRestart;
      return plan;
    }
    ++probes;
    const RingEntry entry = probe(number);
    if (entry.state == RingEntry::kMissing) {
      plan.action = number == 0 ? RotationPlan::kStartFresh : RotationPlan::kMoveInto;
      plan.target = number;
      return plan;
    }
    if (entry.state == RingEntry::kError) {
      probes = maxIndex + 1;
      continue;
    }
    if (entry.state == RingEntry::kUnreadable) continue;  // probed again, until the probe count runs out

    if (number == 0) {
      const uint64_t size = openSize >= 0 ? static_cast<uint64_t>(openSize) : entry.size;
      // A size equal to the limit already rotates; a negative openSize means the size on disk
      // counts.
      if (size < sizeLimit) return plan;  // kContinue
    } else if (entry.mtime >= newestTime &&
               (number < maxIndex || newest > 1 || entry.mtime > newestTime)) {
      // Equal times favour the higher number, except at maxIndex while newest is 1: after a wrap,
      // file 1 can be as new as the last one and must stay newest, or it would be replaced next.
      newest = number;
      newestTime = entry.mtime;
    }
    if (number == maxIndex) {
      plan.action = RotationPlan::kMoveInto;
      // In a ring filled in order the oldest file follows the newest: with maxIndex 20, newest 7
      // gives 8 and newest 20 gives 1.
      plan.target = newest >= maxIndex ? 1 : newest + 1;
      plan.deleteTarget = true;
      return plan;
    }
    ++number;
  }
}

}  // namespace DBG::tracefile
