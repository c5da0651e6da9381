// Pipe paths to abstract socket addresses. Pipe names are case-insensitive, so the key is the name folded to
// lower case; a key too long for sun_path keeps its start and gains a hash of the whole name.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/posix/pipe.h"

namespace platform::posix {
namespace {

// Turns a path such as \\.\pipe\Name into socket addresses in steps: split_pipe_path cuts it up,
// pipe_key checks the machine and folds the name, and pipe_address puts a role prefix before the
// key. The marker functions use such an address as a flag, raised while a datagram socket is bound
// to it. The path functions return 0 or an error code and write their outputs only on success.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_folded(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

bool is_this_machine(const std::string& node) {
  return node == "." || equal_folded(node, computer_name());
}

uint64_t fnv1a(const std::string& s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The tenth character is '/' for a listener and '.' for the other roles, so no key can make two
// roles share an address.
const char* role_prefix(AddressRole role) {
  switch (role) {
    case AddressRole::kListener: return "cipc.pipe/";
    case AddressRole::kExists: return "cipc.pipe.e/";
    case AddressRole::kInbound: return "cipc.pipe.i/";
    case AddressRole::kGroupPeers: return "cipc.pipe.g/";
    case AddressRole::kAllPeers: return "cipc.pipe.a/";
    case AddressRole::kTakesCarrier: return "cipc.pipe.c/";
  }
  return "cipc.pipe?/";
}

}  // namespace

uint32_t split_pipe_path(const char* path, std::string* node, std::string* name) {
  if (!path || path[0] != '\\' || path[1] != '\\') return kErrorBadPathname;
  const std::string rest(path + 2);
  const size_t node_end = rest.find('\\');
  if (node_end == std::string::npos || node_end == 0) return kErrorBadPathname;
  const size_t name_start = node_end + 1;
  // A rest shorter than five characters fails on size. \\.\PIPE\Foo\Bar passes, with node "." and
  // name "Foo\Bar"; an empty name passes too and is left to pipe_key.
  if (!equal_folded(rest.substr(name_start, 5), "pipe\\")) return kErrorBadPathname;
  *node = rest.substr(0, node_end);
  *name = rest.substr(name_start + 5);
  return 0;
}

uint32_t pipe_key(const char* path, bool local_only, std::string* key) {
  std::string node, name;
  if (const uint32_t err = split_pipe_path(path, &node, &name)) return err;
  if (!is_this_machine(node)) return local_only ? kErrorInvalidName : kErrorBadNetPath;
  // This machine's own name is accepted only without local_only; create_named_pipe sets it, so a
  // server must use ".".
  if (local_only && node != ".") return kErrorInvalidName;
  if (name.empty()) return kErrorInvalidName;
  for (char& c : name) c = fold(c);
  *key = std::move(name);
  return 0;
}

SocketAddress pipe_address(AddressRole role, const std::string& key) {
  SocketAddress a{};
  a.addr.sun_family = AF_UNIX;
  std::string text = role_prefix(role);
  const size_t room = sizeof(a.addr.sun_path) - 1;  // the leading NUL of the abstract namespace
  if (text.size() + key.size() <= room) {
    text += key;
  } else {
    char hash[20];
    snprintf(hash, sizeof hash, "#%016llx", static_cast<unsigned long long>(fnv1a(key)));
    // With a 108-byte sun_path, room is 107: the listener prefix takes 10 and the hash 17, leaving
    // 80 characters of the key.
    text += key.substr(0, room - text.size() - strlen(hash));
    text += hash;
  }
  memcpy(a.addr.sun_path + 1, text.data(), text.size());
  // The length ends at the text, because trailing NULs would count as part of an abstract name.
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
  return a;
}

bool marker_bound(const SocketAddress& address) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Failure to create a socket also reads as not bound.
  if (fd < 0) return false;
  const bool bound = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length) == 0;
  ::close(fd);
  return bound;
}

// The caller owns the descriptor, and the name stays taken until its last copy is closed.
int bind_marker(const SocketAddress& address) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length) != 0) {
    // close may overwrite errno, which open_listener passes to bind_error.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace platform::posix
