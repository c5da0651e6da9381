// Server instances: CreateNamedPipe, ConnectNamedPipe and DisconnectNamedPipe over one listening socket per
// pipe name and process. The instance limit and the access mode belong to the name; a second process that
// tries to serve a name already served finds its socket address taken (231; 5 when it belongs to a user the
// peer policy does not allow, peer_access.cpp).
#include <sys/ioctl.h>
#include <poll.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "platform/posix/peer_access.h"
#include "platform/posix/pipe.h"
#include "platform/posix/wait_set.h"

namespace platform {
namespace posix {
namespace {

constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorPipeListening = 536;

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<Listener>> listeners;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// The listeners of this process, for a child made by fork(): it gets copies of every descriptor, among them
// the sockets that bind this process's pipe names. Windows never lets a child have pipe instances of its
// parent; here such copies would keep a name bound after this process lets it go or dies: no server could take
// the name while the child lives, and clients would connect into a backlog that nobody accepts from, their
// messages lost. So the child closes its copies at once; its copies of the server instances serve nothing.
// The lock is taken for nothing but the set itself.
struct LiveListeners {
  std::mutex mutex;
  std::set<Listener*> listeners;
};

LiveListeners& live_listeners() {
  static LiveListeners* live = [] {
    auto* l = new LiveListeners;  // never destroyed: listeners may go during static destruction
    pthread_atfork([] { live_listeners().mutex.lock(); }, [] { live_listeners().mutex.unlock(); },
                   [] {
                     LiveListeners& child = live_listeners();
                     for (Listener* l : child.listeners) {
                       for (int* fd : {&l->fd, &l->exists_marker, &l->inbound_marker, &l->peers_marker,
                                       &l->carrier_marker}) {
                         if (*fd >= 0) ::close(*fd);  // not close_waitable: the parent's wait sets are shared
                         *fd = -1;
                       }
                     }
                     child.listeners.clear();
                     child.mutex.unlock();
                   });
    return l;
  }();
  return *live;
}

// A new listener for key, serving from this process; null with the last error set.
std::shared_ptr<Listener> open_listener(const std::string& key, uint32_t access, uint32_t max_instances) {
  auto l = std::make_shared<Listener>();
  l->key = key;
  l->access = access;
  l->max_instances = max_instances;
  adopt_peer_policy(*l);
  l->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (l->fd < 0) return fail_errno(), nullptr;
  const SocketAddress a = pipe_address(AddressRole::kListener, key);
  if (::bind(l->fd, reinterpret_cast<const sockaddr*>(&a.addr), a.length) != 0)
    return fail(bind_error(*l, AddressRole::kListener, errno)), nullptr;
  if (::listen(l->fd, SOMAXCONN) != 0) return fail_errno(), nullptr;
  l->exists_marker = bind_marker(pipe_address(AddressRole::kExists, key));
  if (l->exists_marker < 0) return fail(bind_error(*l, AddressRole::kExists, errno)), nullptr;
  if (access == kPipeAccessInbound) {
    l->inbound_marker = bind_marker(pipe_address(AddressRole::kInbound, key));
    if (l->inbound_marker < 0) return fail(bind_error(*l, AddressRole::kInbound, errno)), nullptr;
  }
  // Only tells relays that a carrier is taken here (every instance takes one); held by someone else, relays of
  // this name relay instead.
  l->carrier_marker = bind_marker(pipe_address(AddressRole::kTakesCarrier, key));
  AddressRole opening;
  if (published_policy_role(*l, &opening)) {
    l->peers_marker = bind_marker(pipe_address(opening, key));
    if (l->peers_marker < 0) return fail(bind_error(*l, opening, errno)), nullptr;
  }
  return l;
}

// True when the just-accepted client has already closed its end without leaving data.
bool client_already_gone(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLHUP | POLLRDHUP))) return false;
  int available = 0;
  return ::ioctl(fd, FIONREAD, &available) == 0 && available == 0;
}

// A blocking connect: an internal pending accept that a wait on its own event carries out, so that closing or
// cancelling the instance from another thread ends it (995) instead of leaving it blocked until a client comes.
bool accept_blocking(const std::shared_ptr<PipeObject>& pipe, std::unique_lock<Mutex>& lock) {
  Overlapped internal;
  internal.event = create_event(false);
  if (internal.event == kInvalidHandle) return false;
  std::shared_ptr<EventObject> done = find_event(internal.event);
  begin_pending(pipe, PendingOp{PendingOp::Kind::kAccept, &internal, done, nullptr, 0});
  lock.unlock();
  const uint32_t waited = wait_for_single_object(internal.event, kInfinite);
  const uint32_t wait_error = get_last_error();
  lock.lock();
  if (pipe->op.ov == &internal) complete_pending(*pipe, waited == kWaitFailed ? wait_error : kErrorOperationAborted, 0);
  close_handle(internal.event);
  return internal.internal == 0 || fail(static_cast<uint32_t>(internal.internal));
}

}  // namespace

Listener::Listener() {
  LiveListeners& live = live_listeners();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.listeners.insert(this);
}

Listener::~Listener() {
  {
    LiveListeners& live = live_listeners();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.listeners.erase(this);
  }
  for (int fd : {fd, exists_marker, inbound_marker, peers_marker, carrier_marker})
    close_waitable(fd);
}

void release_instance(PipeObject& pipe) {
  if (!pipe.listener) return;
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    // In a child made by fork() the name may have a listener of the child's own by now.
    auto it = r.listeners.find(pipe.listener->key);
    if (--pipe.listener->instances == 0 && it != r.listeners.end() && it->second.lock() == pipe.listener)
      r.listeners.erase(it);
  }
  pipe.listener.reset();
}

}  // namespace posix

using namespace posix;

Handle create_named_pipe(const char* name, uint32_t open_mode, uint32_t pipe_mode, uint32_t max_instances,
                         uint32_t, uint32_t, uint32_t, const PipeSecurity*) {
  const uint32_t access = open_mode & kPipeAccessDuplex;
  const uint32_t known = kPipeAccessDuplex | kFileFlagOverlapped;
  if (access == 0 || (open_mode & ~known) || max_instances == 0 || max_instances > kPipeUnlimitedInstances) {
    set_last_error(kErrorInvalidParameter);
    return kInvalidHandle;
  }
  if (pipe_mode != kPipeTypeByteWait) {  // message mode and non-blocking pipes are not emulated
    set_last_error(kErrorNotSupported);
    return kInvalidHandle;
  }
  std::string key;
  if (const uint32_t err = pipe_key(name, true, &key)) {
    set_last_error(err);
    return kInvalidHandle;
  }

  auto pipe = std::make_shared<PipeObject>();
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::shared_ptr<Listener> l = r.listeners[key].lock();
    if (l && !l->serving()) l.reset();  // inherited by this child made by fork(): a new one serves here
    if (l && l->access != access) {
      set_last_error(kErrorAccessDenied);
      return kInvalidHandle;
    }
    if (l && l->instances >= l->max_instances) {
      set_last_error(kErrorPipeBusy);
      return kInvalidHandle;
    }
    if (!l) {
      l = open_listener(key, access, max_instances);
      if (!l) {
        r.listeners.erase(key);
        return kInvalidHandle;
      }
      r.listeners[key] = l;
    }
    ++l->instances;
    pipe->listener = std::move(l);
  }
  pipe->server = true;
  pipe->overlapped = (open_mode & kFileFlagOverlapped) != 0;
  pipe->can_read = (access & kPipeAccessInbound) != 0;
  pipe->can_write = (access & kPipeAccessOutbound) != 0;
  const Handle h = insert_object(pipe);
  if (h == kInvalidHandle) close_pipe(*pipe);
  return h;
}

bool connect_named_pipe(Handle h, Overlapped* ov) {
  std::shared_ptr<PipeObject> pipe = find_pipe(h);
  if (!pipe) return false;
  std::shared_ptr<EventObject> event;
  if (ov && !(event = find_event(ov->event))) return false;

  std::unique_lock<Mutex> lock(pipe->mutex);
  if (!pipe->server || !pipe->listener) return fail(kErrorInvalidFunction);
  if (pipe->op.kind != PendingOp::Kind::kNone) return fail(kErrorPipeListening);
  if (pipe->state == PipeObject::State::kConnected)
    return fail(client_already_gone(pipe->conn) ? kErrorNoData : kErrorPipeConnected);
  if (pipe->state == PipeObject::State::kClientGone) return fail(kErrorNoData);
  if (event) event->reset();

  const bool overlapped = pipe->overlapped && ov;
  const int fd = accept_trusted(*pipe->listener);
  if (fd < 0 && errno == EAGAIN) pipe->state = PipeObject::State::kListening;  // a disconnected one too
  if (fd < 0 && errno == EAGAIN && overlapped) {
    begin_pending(pipe, PendingOp{PendingOp::Kind::kAccept, ov, event, nullptr, 0});
    return fail(kErrorIoPending);
  }
  if (fd < 0 && errno == EAGAIN) {
    if (!accept_blocking(pipe, lock)) return false;  // connected by the pending accept
  } else if (fd < 0) {
    return fail_errno();
  } else {
    pipe->conn = fd;
    pipe->carrier_expected = from_carrier_client(fd);
    if (overlapped && client_already_gone(fd)) {
      retire_connection(*pipe);
      pipe->state = PipeObject::State::kClientGone;
      return fail(kErrorNoData);
    }
    pipe->state = PipeObject::State::kConnected;
  }
  if (overlapped) return fail(kErrorPipeConnected);  // like Windows: the client came first; the event stays reset
  if (ov) {  // a synchronous instance given a block: completed like Windows completes it
    ov->internal = 0;
    ov->internal_high = 0;
    event->set();
  }
  return true;
}

bool disconnect_named_pipe(Handle h) {
  std::shared_ptr<PipeObject> pipe = find_pipe(h);
  if (!pipe) return false;
  std::lock_guard<Mutex> lock(pipe->mutex);
  if (!pipe->server || !pipe->listener) return fail(kErrorInvalidFunction);
  // As on Windows: an instance still waiting for its client is not disconnected (its connect stays pending).
  if (pipe->state == PipeObject::State::kListening) return fail(kErrorPipeListening);
  if (pipe->op.kind != PendingOp::Kind::kNone) complete_pending(*pipe, kErrorPipeNotConnected, 0);
  retire_connection(*pipe);
  pipe->state = PipeObject::State::kDisconnected;
  return true;
}

}  // namespace platform
