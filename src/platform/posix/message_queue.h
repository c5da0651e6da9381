// The per-thread message queue: messages posted to a thread id, and an eventfd readable while any is queued.
#pragma once

#include <deque>
#include <mutex>

#include "platform/platform.h"

namespace platform::posix {

struct ThreadQueue {
  ThreadQueue();
  ~ThreadQueue();
  int fd = -1;  // eventfd, counter 1 while `messages` is not empty
  std::mutex mutex;
  std::deque<Message> messages;
};

// The calling thread's queue, created (and made reachable by post_thread_message) on first use.
ThreadQueue& this_thread_queue();

// Whether the queue holds a message.
bool queue_has_input(ThreadQueue& q);

}  // namespace platform::posix
