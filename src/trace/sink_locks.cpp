#include "trace/sink_locks.h"

#include <new>

#include "platform/platform.h"

namespace DBG {

namespace {

struct SinkLocks {
  std::recursive_mutex pipe;
  std::recursive_mutex file;  // taken inside the pipe's lock too: a pipe sink's platform reports are traced
};

SinkLocks& locks() {
  static SinkLocks* const made = [] {
    auto* fresh = new SinkLocks;
    platform::at_fork(
        [] {
          locks().pipe.lock();
          locks().file.lock();
        },
        [] {
          locks().file.unlock();
          locks().pipe.unlock();
        },
        [] {
          // The child's thread has an id of its own, which may not unlock what the forking thread took.
          new (&locks().pipe) std::recursive_mutex;
          new (&locks().file) std::recursive_mutex;
        });
    return fresh;
  }();
  return *made;
}

}  // namespace

std::recursive_mutex& fileSinkLock() { return locks().file; }
std::recursive_mutex& pipeSinkLock() { return locks().pipe; }

}  // namespace DBG
