// The thread's persistent wait set. A poll() registers and unregisters every descriptor on each call, which
// costs more than the read that follows it; a thread that waits over the same descriptors again and again
// (a poll loop) sleeps instead in epoll_wait on a set it keeps between waits.
//
// A closed descriptor leaves an epoll set only when its file is released, and a forked child may keep the
// file alive: every descriptor that can enter a set is therefore closed with close_waitable, which takes it
// out of every thread's set first.
#pragma once

#include <poll.h>

namespace platform::posix {

// As poll(fds, nfds, timeout_ms). persistent: every descriptor is one of ours, closed through close_waitable
// (a host's descriptor is not, and is waited with a plain poll).
int wait_descriptors(pollfd* fds, int nfds, int timeout_ms, bool persistent);

// Whether the thread's peers keep writing while it is busy; see platform::expect_busy_peers.
void set_busy_peers(bool busy);

// Takes fd out of every wait set, then closes it.
void close_waitable(int fd);

}  // namespace platform::posix
