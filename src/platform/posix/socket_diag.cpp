// Bound sockets through the kernel's socket diagnostics (NETLINK_SOCK_DIAG): the kernel lists the unix sockets
// of this network namespace with their names; the one asked for is picked out here by name and type.
#include "platform/posix/socket_diag.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace platform::posix {
namespace {

// Stream sockets only while bound but unconnected (listening or not): accepted connections carry the listener's
// name too, and are not who holds it.
uint32_t states_of(int type) {
  if (type == SOCK_STREAM) return (1u << TCP_LISTEN) | (1u << TCP_CLOSE);
  return ~0u;
}

// Fills *socket from one record when it is the socket asked for; false for another socket.
bool read_record(const nlmsghdr* h, int type, const char* name, size_t name_length, BoundSocket* socket) {
  const auto* m = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
  if (m->udiag_type != type) return false;
  int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
  BoundSocket found;
  bool named = false;
  for (auto* a = reinterpret_cast<const rtattr*>(m + 1); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    if (a->rta_type == UNIX_DIAG_NAME) {
      named = RTA_PAYLOAD(a) == name_length && memcmp(RTA_DATA(a), name, name_length) == 0;
    } else if (a->rta_type == UNIX_DIAG_RQLEN && RTA_PAYLOAD(a) >= sizeof(unix_diag_rqlen)) {
      const auto* queue = static_cast<const unix_diag_rqlen*>(RTA_DATA(a));
      found.pending = queue->udiag_rqueue;
      found.backlog = queue->udiag_wqueue;
    } else if (a->rta_type == UNIX_DIAG_UID && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
      memcpy(&found.uid, RTA_DATA(a), sizeof found.uid);
      found.has_uid = true;
    }
  }
  if (!named) return false;
  found.found = true;
  found.inode = m->udiag_ino;
  found.listening = m->udiag_state == TCP_LISTEN;
  *socket = found;
  return true;
}

}  // namespace

bool find_bound_socket(const SocketAddress& address, int type, BoundSocket* socket) {
  *socket = BoundSocket{};
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = AF_UNIX;
  query.request.udiag_states = states_of(type);
  query.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_RQLEN | UDIAG_SHOW_UID;
  const char* name = address.addr.sun_path;
  const size_t name_length = address.length - offsetof(sockaddr_un, sun_path);

  bool answered = false;
  bool done = ::send(fd, &query, sizeof query, 0) != static_cast<ssize_t>(sizeof query);
  alignas(nlmsghdr) char buffer[16384];
  while (!done) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_DONE) {
        done = answered = true;
        break;
      }
      if (!socket->found) read_record(h, type, name, name_length, socket);
    }
  }
  ::close(fd);
  return answered;
}

}  // namespace platform::posix
