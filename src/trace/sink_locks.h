// The locks of the two kinds of sink that share one lock per process: the rotating file and the viewer's pipe.
// Made on first use and never destroyed, so that sinks deleted late in unload still find them. Both are taken
// around fork(): a child has only the forking thread, so a lock that another thread held at that moment would
// stay taken in the child for ever, and the sink's state would be caught half-changed.
#pragma once

#include <mutex>

namespace DBG {

std::recursive_mutex& fileSinkLock();
std::recursive_mutex& pipeSinkLock();

}  // namespace DBG
