// The peer policy applied to the user ids the kernel reports for each end of a pipe (see peer_access.h).
//
// A server decides from the accepted connection's credentials, which the kernel records at connect and no
// client can forge. A client decides from the credentials of the listener it reached, and predicts the server's
// decision before writing, so that nothing it sends is silently dropped. Names held by others are judged by
// their owner's uid from the socket diagnostics, without connecting (a connect would join the holder's backlog).
#include "platform/posix/peer_access.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

namespace platform::posix {
namespace {

constexpr uint32_t kNoGroup = 0xFFFFFFFF;         // the group of an identity known by its uid only
constexpr int kMostTurnedAwayPerAccept = 64;      // a flood of strangers cannot hold one accept for long
constexpr size_t kMostReportedPeers = 1024;       // turned-away peers remembered for once-only reports

const char* policy_name(PeerPolicy policy) {
  switch (policy) {
    case PeerPolicy::kGroup: return "group";
    case PeerPolicy::kAll: return "all";
    case PeerPolicy::kUser:
    case PeerPolicy::kFromEnvironment: break;
  }
  return "user";
}

std::string pipe_text(const std::string& key) { return "\\\\.\\pipe\\" + key; }

// The abstract socket name as tools show it ("@cipc.pipe/name").
std::string socket_text(AddressRole role, const std::string& key) {
  const SocketAddress a = pipe_address(role, key);
  const size_t length = a.length - offsetof(sockaddr_un, sun_path) - 1;
  return "@" + std::string(a.addr.sun_path + 1, length);
}

Identity uid_only(uint32_t uid) {
  Identity who;
  who.uid = uid;
  who.gid = kNoGroup;
  return who;
}

bool in_group(const Identity& who, uint32_t group) {
  if (group == kNoGroup) return false;
  return who.gid == group || std::find(who.groups.begin(), who.groups.end(), group) != who.groups.end();
}

bool share_group(const Identity& a, const Identity& b) {
  if (in_group(b, a.gid)) return true;
  return std::any_of(a.groups.begin(), a.groups.end(), [&](uint32_t g) { return in_group(b, g); });
}

// The process holding the socket with this inode, among the processes whose descriptors this one may read
// (all of them for root, its own user's otherwise); 0 when none is found. Slow: for error reports only.
uint32_t pid_holding(uint32_t inode) {
  if (inode == 0) return 0;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  uint32_t found = 0;
  while (found == 0) {
    const dirent* process = ::readdir(proc);
    if (!process) break;
    char* end = nullptr;
    const unsigned long pid = std::strtoul(process->d_name, &end, 10);
    if (*end != '\0' || pid == 0) continue;
    const std::string fds = std::string("/proc/") + process->d_name + "/fd/";
    DIR* dir = ::opendir(fds.c_str());
    if (!dir) continue;
    while (const dirent* fd = ::readdir(dir)) {
      char link[64];
      const ssize_t n = ::readlink((fds + fd->d_name).c_str(), link, sizeof link);
      if (n == static_cast<ssize_t>(wanted.size()) && memcmp(link, wanted.data(), wanted.size()) == 0) {
        found = static_cast<uint32_t>(pid);
        break;
      }
    }
    ::closedir(dir);
  }
  ::closedir(proc);
  return found;
}

// The ids and groups of the process listening at the address, learnt by connecting to it; false when it does
// not take connections. The holder sees a client that leaves at once.
bool identify_listener(const SocketAddress& address, Identity* holder) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length) == 0 &&
                  peer_identity(fd, holder);
  ::close(fd);
  return ok;
}

// Whether a marker of the server's user publishes the opening at role for key. A marker whose owner the
// kernel does not name counts as it is.
bool published(const std::string& key, AddressRole role, uint32_t server_uid) {
  const SocketAddress a = pipe_address(role, key);
  if (!marker_bound(a)) return false;
  BoundSocket marker;
  if (!find_bound_socket(a, SOCK_DGRAM, &marker)) return true;
  return marker.found && (!marker.has_uid || marker.uid == server_uid);
}

// Reports a turned-away client once per process and user: a client that keeps trying fills no trace.
void report_turned_away(const Listener& listener, const Identity& peer) {
  struct Reported {
    std::mutex mutex;
    std::set<std::pair<uint32_t, uint32_t>> peers;
  };
  static Reported* reported = new Reported;  // never freed: accepts may run while the process exits
  std::string text;
  {
    std::lock_guard<std::mutex> lock(reported->mutex);
    if (reported->peers.size() > kMostReportedPeers) return;
    if (!reported->peers.insert({peer.pid, peer.uid}).second) return;
    if (reported->peers.size() > kMostReportedPeers) {
      text = pipe_text(listener.key) + ": more clients of users that pipe access \"" +
             policy_name(listener.peers) + "\" does not allow were refused; no more are reported";
    }
  }
  if (text.empty()) {
    text = pipe_text(listener.key) + ": refused a client, process " + std::to_string(peer.pid) + " of user " +
           std::to_string(peer.uid) + ", which pipe access \"" + policy_name(listener.peers) + "\" does not allow";
  }
  report(ReportLevel::kWarning, "platform::connect_named_pipe", text);
}

void report_unknown_setting_once() {
  static std::atomic<bool> reported{false};
  std::string value;
  if (!peer_policy_setting_unknown(&value) || reported.exchange(true)) return;
  report(ReportLevel::kWarning, "platform::create_named_pipe",
         "CIPC_PIPE_ACCESS=\"" + value + "\" is not user, group or all and is ignored: pipes follow the host's "
         "choice, else the same user only");
}

}  // namespace

Identity own_identity() {
  Identity me;
  me.pid = static_cast<uint32_t>(::getpid());
  me.uid = ::geteuid();
  me.gid = ::getegid();
  const int n = ::getgroups(0, nullptr);
  if (n > 0) {
    std::vector<gid_t> groups(static_cast<size_t>(n));
    const int got = ::getgroups(n, groups.data());
    if (got > 0) me.groups.assign(groups.begin(), groups.begin() + got);
  }
  return me;
}

bool peer_identity(int fd, Identity* peer) {
  ucred cred{};
  socklen_t length = sizeof cred;
  // pid is 0 for a peer in a pid namespace this one cannot see; its user still counts.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  peer->pid = static_cast<uint32_t>(cred.pid);
  peer->uid = cred.uid;
  peer->gid = cred.gid;
  peer->groups.clear();
  std::vector<gid_t> groups(32);
  socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  int rc = ::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size);
  if (rc != 0 && errno == ERANGE) {
    groups.resize(size / sizeof(gid_t));
    rc = ::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size);
  }
  if (rc == 0) peer->groups.assign(groups.begin(), groups.begin() + size / sizeof(gid_t));
  return true;
}

bool peer_allowed(PeerPolicy policy, const Identity& self, const Identity& peer) {
  if (peer.uid == self.uid || peer.uid == 0) return true;
  if (policy == PeerPolicy::kAll) return true;
  return policy == PeerPolicy::kGroup && share_group(self, peer);
}

// ---- server side ----

void adopt_peer_policy(Listener& listener) {
  report_unknown_setting_once();
  listener.peers = peer_policy();
  listener.owner = own_identity();
}

bool published_policy_role(const Listener& listener, AddressRole* role) {
  if (listener.peers == PeerPolicy::kGroup) *role = AddressRole::kGroupPeers;
  else if (listener.peers == PeerPolicy::kAll) *role = AddressRole::kAllPeers;
  else return false;
  return true;
}

uint32_t bind_error(const Listener& listener, AddressRole role, int err) {
  if (err != EADDRINUSE) return map_errno(err);
  const SocketAddress address = pipe_address(role, listener.key);
  BoundSocket bound;
  const int type = role == AddressRole::kListener ? SOCK_STREAM : SOCK_DGRAM;
  if (!find_bound_socket(address, type, &bound) || !bound.found || !bound.has_uid) return kErrorPipeBusy;
  Identity holder = uid_only(bound.uid);
  // Only a holder of another user is connected to (for its pid and groups): an own server must not see a
  // client that leaves at once.
  if (peer_allowed(PeerPolicy::kUser, listener.owner, holder) || listener.peers == PeerPolicy::kAll)
    return kErrorPipeBusy;
  if (bound.listening) identify_listener(address, &holder);
  if (peer_allowed(listener.peers, listener.owner, holder)) return kErrorPipeBusy;

  if (holder.pid == 0) holder.pid = pid_holding(bound.inode);
  const std::string process = holder.pid ? "process " + std::to_string(holder.pid) : "a process (pid not visible)";
  report(ReportLevel::kError, "platform::create_named_pipe",
         pipe_text(listener.key) + " is not served: its name " + socket_text(role, listener.key) + " is held by " +
             process + " of user " + std::to_string(holder.uid) + ", which pipe access \"" +
             policy_name(listener.peers) + "\" does not allow");
  return kErrorAccessDenied;
}

int accept_trusted(Listener& listener) {
  for (int turned_away = 0; turned_away < kMostTurnedAwayPerAccept; ++turned_away) {
    const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    Identity peer;
    const bool known = peer_identity(fd, &peer);
    if (known && peer_allowed(listener.peers, listener.owner, peer)) return fd;
    ::close(fd);  // the client's next read sees the end, its next write 232; a client of ours never writes here
    if (known) report_turned_away(listener, peer);
  }
  errno = EAGAIN;  // the rest wait for the next accept: the listener stays readable
  return -1;
}

// ---- client side ----

bool inbound_only(const std::string& key) {
  const SocketAddress marker_address = pipe_address(AddressRole::kInbound, key);
  if (!marker_bound(marker_address)) return false;
  BoundSocket marker;
  BoundSocket listener;
  if (!find_bound_socket(marker_address, SOCK_DGRAM, &marker) ||
      !find_bound_socket(pipe_address(AddressRole::kListener, key), SOCK_STREAM, &listener))
    return true;  // the owners cannot be told: the marker as it is
  if (!marker.found || !listener.found) return false;
  return !marker.has_uid || !listener.has_uid || marker.uid == listener.uid;
}

bool held_by_stranger(const BoundSocket& holder) {
  if (!holder.found || !holder.has_uid) return false;
  return peer_policy() == PeerPolicy::kUser && !peer_allowed(PeerPolicy::kUser, own_identity(), uid_only(holder.uid));
}

uint32_t check_server(int fd, const std::string& key) {
  Identity server;
  if (!peer_identity(fd, &server)) return kErrorAccessDenied;
  const Identity self = own_identity();
  if (!peer_allowed(peer_policy(), self, server)) return kErrorFileNotFound;
  // Will the server have this process? Its own user and root always; others only through a published opening.
  if (peer_allowed(PeerPolicy::kUser, server, self)) return 0;
  if (published(key, AddressRole::kAllPeers, server.uid)) return 0;
  if (published(key, AddressRole::kGroupPeers, server.uid) && share_group(server, self)) return 0;
  return kErrorAccessDenied;
}

}  // namespace platform::posix
