/*
 * Collects bytes in pending_ until a terminator or the size limit makes flush() emit them;
 * finish() hands out the remainder.
 */
#include "message_splitter.h"

namespace traceview {

void MessageSplitter::flush(const Emit& emit) {
  while (!pending_.empty() && (pending_.back() == '\n' || pending_.back() == '\r')) pending_.pop_back();
  if (mode_ == kLineBreaks || !pending_.empty()) emit(pending_);
  pending_.clear();
}

void MessageSplitter::feed(const char* data, size_t size, const Emit& emit) {
  for (size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (mode_ == kZeroTerminated) {
      if (c == '\0')
        flush(emit);
      else
        pending_.push_back(c);
    } else if (c == '\r' || c == '\n') {
      // For "a\r\nb" the CR emits "a" and the LF is skipped. The flag outlives the call, so a pair
      // split across two reads still ends one line.
      const bool secondHalfOfCrLf = c == '\n' && afterCarriageReturn_;
      afterCarriageReturn_ = c == '\r';
      if (!secondHalfOfCrLf) flush(emit);
      continue;
    } else {
      pending_.push_back(c);
    }
    afterCarriageReturn_ = false;
    if (pending_.size() >= kMaxMessage) flush(emit);
  }
}

void MessageSplitter::finish(const Emit& emit) {
  if (!pending_.empty()) flush(emit);
  afterCarriageReturn_ = false;
}

}  // namespace traceview
