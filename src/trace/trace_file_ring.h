// Pure rules of the rotating trace file: where the files of the ring live, what they are called, and which
// number a full file moves to. Nothing here touches the file system, so the rules are tested from tables.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace DBG::tracefile {

// Replaces each %NAME% by lookup(NAME). A name lookup does not know, and a '%' without a partner, stay as
// written.
using EnvLookup = std::function<bool(const std::wstring& name, std::wstring* value)>;
std::wstring expandEnvironment(const std::wstring& path, const EnvLookup& lookup);

// A path split into drive ("C:" or empty), directory (up to and including the last '/' or '\') and the
// file name without its extension. Both separators count on every platform.
struct PathParts {
  std::wstring drive;
  std::wstring directory;
  std::wstring name;
};
PathParts splitPath(const std::wstring& path);

// The directory of the ring: "." when the path has none, else drive and directory without one trailing
// separator, every separator written as sep.
std::wstring ringDirectory(const PathParts& parts, wchar_t sep);

// Every file of the ring is base + number + ".dtv": base is directory, sep, prefix, name and "_".
std::wstring ringBase(const std::wstring& directory, const std::wstring& prefix, const std::wstring& name,
                      wchar_t sep);
std::wstring ringFile(const std::wstring& base, uint32_t number);

// What a probe of ring file number n (0 is the file in use) found.
struct RingEntry {
  enum State { kMissing, kPresent, kUnreadable, kError } state = kMissing;
  int64_t mtime = 0;  // modification time in seconds
  uint64_t size = 0;
};

// The outcome of the walk over the ring.
struct RotationPlan {
  enum Action {
    kContinue,    // the file in use is below the limit: append to it
    kStartFresh,  // there is no file in use yet: create it with a header
    kMoveInto,    // the full file becomes number target (deleted first when deleteTarget), then a new one starts
    kRestart,     // the ring cannot be walked: delete the file in use and start afresh with a header
  } action = kContinue;
  uint32_t target = 0;
  bool deleteTarget = false;
};

// Walks the ring: openSize is the write position of the open file in use, or -1 when it is closed (its size
// on disk counts then). The newest numbered file (latest modification, ties to the later number except that
// maxIndex does not displace 1) decides: the full file goes to the first missing number, or, with the ring
// full, to the number after the newest one.
RotationPlan planRotation(int64_t openSize, uint32_t sizeLimit, uint32_t maxIndex,
                          const std::function<RingEntry(uint32_t number)>& probe);

}  // namespace DBG::tracefile
