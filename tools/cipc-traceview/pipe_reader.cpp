/*
 * Serves several instances of each named pipe on one thread with overlapped I/O and passes the
 * bytes to the caller's handler. open() creates the instances and starts their connects, so it
 * comes before run(). run() waits on their events and lets step() advance the signalled one from
 * connecting to reading. When a writer leaves, the handler's closed() is called and the instance
 * connects again under a new number. An instance that cannot connect is set aside and retried on a
 * timer.
 */
#include "pipe_reader.h"

#include <algorithm>

namespace traceview {

namespace {
constexpr uint32_t kBufferSize = 4096;
constexpr int kReadsPerTurn = 16;  // then the other instances get their turn
constexpr size_t kMaxInstances = platform::kMaxWaitObjects - 1;  // one wait slot is the stop event
constexpr uint32_t kRetryMs = 200;  // a broken instance tries to connect again this often
}  // namespace

// Has at most one operation pending, which uses ov and buffer, so the object must not move
// meanwhile; it is held by unique_ptr for that. kReady means nothing is pending and the event was
// set by hand.
struct PipeReader::Instance {
  enum State { kConnecting, kReady, kReading, kBroken };
  size_t pipe = 0;
  size_t connection = 0;
  platform::Handle handle = platform::kInvalidHandle;
  platform::Overlapped ov;
  State state = kBroken;
  char buffer[kBufferSize];
};

PipeReader::PipeReader() : stopEvent_(platform::create_event(false)) {}

PipeReader::~PipeReader() {
  for (auto& in : instances_) {
    if (platform::is_valid(in->handle)) {
      // Waited for: on Windows a cancelled connect or read still writes its Overlapped when it ends.
      platform::cancel_io(in->handle, &in->ov);
      platform::close_handle(in->handle);
    }
    if (platform::is_valid(in->ov.event)) platform::close_handle(in->ov.event);
  }
  if (platform::is_valid(stopEvent_)) platform::close_handle(stopEvent_);
}

bool PipeReader::open(const std::vector<std::string>& paths, uint32_t instances, std::string* error) {
  if (paths.empty()) return true;
  // The wait slots are shared evenly between the paths, and a request for 0 instances is raised to
  // 1.
  instances = std::max<uint32_t>(1, std::min<uint32_t>(instances, kMaxInstances / paths.size()));
  for (size_t p = 0; p < paths.size(); ++p) {
    for (uint32_t i = 0; i < instances; ++i) {
      auto in = std::make_unique<Instance>();
      in->pipe = p;
      in->connection = nextConnection_++;
      in->handle = platform::create_named_pipe(paths[p].c_str(),
                                               platform::kPipeAccessInbound | platform::kFileFlagOverlapped,
                                               platform::kPipeTypeByteWait, instances, kBufferSize, kBufferSize, 0,
                                               nullptr);
      if (!platform::is_valid(in->handle)) {
        const uint32_t code = platform::get_last_error();
        *error = "cannot create " + paths[p] + " (error " + std::to_string(code) + ")";
        if (code == platform::kErrorPipeBusy) *error += ": another reader serves this pipe";
        return false;
      }
      in->ov.event = platform::create_event(false);
      if (!platform::is_valid(in->ov.event)) {
        *error = "cannot create an event (error " + std::to_string(platform::get_last_error()) + ")";
        return false;
      }
      // The result can be ignored: a failed connect leaves the instance broken, and run() retries
      // it.
      startConnect(*in);
      instances_.push_back(std::move(in));
    }
  }
  return true;
}

bool PipeReader::startConnect(Instance& in) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (platform::connect_named_pipe(in.handle, &in.ov)) {
      in.state = Instance::kReady;
      platform::set_event(in.ov.event);
      return true;
    }
    // In this switch, continue goes on with the next attempt, while break only leaves the switch
    // and reaches the break that ends the loop. Three writers in a row that came and went also end
    // as kBroken.
    switch (platform::get_last_error()) {
      case platform::kErrorIoPending:
        in.state = Instance::kConnecting;
        return true;
      case platform::kErrorPipeConnected:  // the writer came first; the event is not set for it
        in.state = Instance::kReady;
        platform::set_event(in.ov.event);
        return true;
      case platform::kErrorNoData:  // the writer came and went already
        platform::disconnect_named_pipe(in.handle);
        continue;
      default:
        break;
    }
    break;
  }
  in.state = Instance::kBroken;
  platform::reset_event(in.ov.event);
  return false;
}

// closed() gets the old number, before the new one is assigned, so the handler can finish that
// connection's state. The pipe is made ready again even if the handler wants to stop.
bool PipeReader::restart(Instance& in, const Handler& handler) {
  const bool keepGoing = !handler.closed || handler.closed(in.pipe, in.connection);
  in.connection = nextConnection_++;
  platform::disconnect_named_pipe(in.handle);
  startConnect(in);
  return keepGoing;
}

// Handles reads that complete at once in a loop, up to 16 * 4096 bytes = 64 KiB a turn. The return
// value is true on every path; whether to go on is reported through keepGoing.
bool PipeReader::startRead(Instance& in, const Handler& handler, bool* keepGoing) {
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    uint32_t got = 0;
    // A failure other than "pending" is taken as the end of this connection.
    if (!platform::read_file(in.handle, in.buffer, kBufferSize, &got, &in.ov)) {
      if (platform::get_last_error() == platform::kErrorIoPending) {
        in.state = Instance::kReading;
        return true;
      }
      *keepGoing = restart(in, handler);
      return true;
    }
    if (got > 0 && handler.data && !handler.data(in.pipe, in.connection, in.buffer, got)) {
      *keepGoing = false;
      return true;
    }
  }
  in.state = Instance::kReady;  // more may be waiting: come back after the others
  platform::set_event(in.ov.event);
  return true;
}

bool PipeReader::step(Instance& in, const Handler& handler) {
  bool keepGoing = true;
  uint32_t bytes = 0;
  switch (in.state) {
    case Instance::kConnecting:
      if (platform::get_overlapped_result(in.handle, &in.ov, &bytes)) {
        startRead(in, handler, &keepGoing);
      } else if (platform::get_last_error() != platform::kErrorIoIncomplete) {
        // No data was delivered on this connection, so closed() is not called and the number
        // stays.
        platform::disconnect_named_pipe(in.handle);
        startConnect(in);
      }
      break;
    case Instance::kReady:
      startRead(in, handler, &keepGoing);
      break;
    case Instance::kReading:
      if (platform::get_overlapped_result(in.handle, &in.ov, &bytes)) {
        // The data must be handed over before startRead(), which reuses the same buffer.
        if (bytes > 0 && handler.data && !handler.data(in.pipe, in.connection, in.buffer, bytes)) return false;
        startRead(in, handler, &keepGoing);
      } else if (platform::get_last_error() != platform::kErrorIoIncomplete) {
        keepGoing = restart(in, handler);
      }
      break;
    case Instance::kBroken:
      platform::reset_event(in.ov.event);
      break;
  }
  return keepGoing;
}

void PipeReader::run(const Handler& handler) {
  std::vector<platform::Handle> handles;
  std::vector<Instance*> order;
  size_t rotation = 0;
  for (;;) {
    // Slot 0 is the stop event, so handles[i] belongs to order[i - 1]. Both lists are rebuilt each
    // round because broken instances are left out.
    handles.assign(1, stopEvent_);
    order.clear();
    for (size_t k = 0; k < instances_.size(); ++k) {
      // With three instances and rotation 1 the order is 1, 2, 0.
      Instance* in = instances_[(k + rotation) % instances_.size()].get();
      if (in->state == Instance::kBroken) continue;
      handles.push_back(in->ov.event);
      order.push_back(in);
    }
    ++rotation;  // the lowest signalled position wins a wait: rotate so that no writer starves the others
    // The wait has a timeout only while an instance is broken; otherwise it sleeps until an event
    // comes.
    const bool someBroken = order.size() < instances_.size();
    const uint32_t r = platform::msg_wait_for_multiple_objects(static_cast<uint32_t>(handles.size()),
                                                               handles.data(),
                                                               someBroken ? kRetryMs : platform::kInfinite, 0);
    if (r == platform::kWaitTimeout) {
      retryBroken();
      continue;
    }
    // Ends on the stop event and on any result outside the list, such as a failed wait, which must
    // not be used as an index.
    if (r == platform::kWaitObject0 || r >= handles.size()) return;
    if (!step(*order[r - 1], handler)) return;
  }
}

void PipeReader::retryBroken() {
  for (auto& in : instances_) {
    if (in->state != Instance::kBroken) continue;
    platform::disconnect_named_pipe(in->handle);
    startConnect(*in);
  }
}

// Only signals: run() returns from its next wait, where slot 0 comes before the pipes. Pending
// operations stay until the destructor cancels them.
void PipeReader::stop() { platform::set_event(stopEvent_); }

}  // namespace traceview
