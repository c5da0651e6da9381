// The endpoints that this thread is polling, innermost first: a callback may poll another endpoint, and it must
// not bring up anew the endpoint whose poll called it, since that poll goes on with the endpoint's inports.
#pragma once

#include "cipc/cipc.h"

namespace cipc_transport {

class PollScope {
 public:
  explicit PollScope(const Cipc* endpoint);
  ~PollScope();
  PollScope(const PollScope&) = delete;
  PollScope& operator=(const PollScope&) = delete;

  // Whether a poll of the endpoint runs on this thread (a callback of it is on the stack).
  static bool polling(const Cipc& endpoint);

 private:
  const Cipc* endpoint_;
  PollScope* outer_;
};

}  // namespace cipc_transport
