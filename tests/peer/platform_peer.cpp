// Helper process for the platform contract tests.
//   platform_peer write-close PATH TEXT   open PATH as a client, write TEXT, close; exit 0 on success
//   platform_peer serve PATH MS           hold one server instance of PATH (limit 1) for MS milliseconds
//   platform_peer receive PATH TEXT MS    serve PATH and read clients to their end until one sends something
//                                         (within MS milliseconds); exit 0 when it sent TEXT, 3 when not
// Linux only, for the tests of who may use a pipe (they bypass the client's own checks):
//   platform_peer raw-connect PATH TEXT N connect N times straight to PATH's socket and write TEXT each time
//   platform_peer bind-marker PATH ROLE MS  hold PATH's marker (exists, inbound, group or all) for MS milliseconds
// A failure exits with the platform's error code (cut to 8 bits by the system).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>

#include "platform/posix/pipe.h"
#endif

namespace {

int failed(const char* what) {
  const uint32_t err = platform::get_last_error();
  fprintf(stderr, "platform_peer: %s failed (%u)\n", what, err);
  return err ? static_cast<int>(err & 0x7F) | 0x80 : 1;
}

int write_close(const char* path, const char* text) {
  platform::Handle h = platform::create_file(path, platform::kGenericWrite, 0);
  if (!platform::is_valid(h)) return failed("create_file");
  uint32_t written = 0;
  const bool ok = platform::write_file(h, text, static_cast<uint32_t>(strlen(text)), &written);
  platform::close_handle(h);
  return ok ? 0 : failed("write_file");
}

int serve(const char* path, uint32_t ms) {
  platform::Handle h = platform::create_named_pipe(path, platform::kPipeAccessDuplex | platform::kFileFlagOverlapped,
                                                   platform::kPipeTypeByteWait, 1, 4096, 4096, 30000,
                                                   platform::pipe_security());
  if (!platform::is_valid(h)) return failed("create_named_pipe");
  platform::sleep_ms(ms);
  platform::close_handle(h);
  return 0;
}

int receive(const char* path, const char* text, uint32_t ms) {
  platform::Handle h = platform::create_named_pipe(path, platform::kPipeAccessDuplex | platform::kFileFlagOverlapped,
                                                   platform::kPipeTypeByteWait, 1, 4096, 4096, 30000,
                                                   platform::pipe_security());
  if (!platform::is_valid(h)) return failed("create_named_pipe");
  platform::Overlapped ov;
  ov.event = platform::create_event(false);
  std::string received;
  const uint64_t deadline = platform::tick_ms() + ms;
  while (received.empty() && platform::tick_ms() < deadline) {  // a client that came and went sent nothing
    uint32_t bytes = 0;
    const uint32_t left = static_cast<uint32_t>(deadline - platform::tick_ms());
    const bool connected =
        platform::connect_named_pipe(h, &ov) || platform::get_last_error() == platform::kErrorPipeConnected ||
        (platform::get_last_error() == platform::kErrorIoPending &&
         platform::wait_for_single_object(ov.event, left) == platform::kWaitObject0 &&
         platform::get_overlapped_result(h, &ov, &bytes));
    if (!connected && platform::get_last_error() != platform::kErrorNoData) return failed("connect_named_pipe");
    char buffer[256];
    uint32_t n = 0;
    while (connected && platform::read_file(h, buffer, sizeof buffer, &n, nullptr)) received.append(buffer, n);
    platform::disconnect_named_pipe(h);
  }
  platform::close_handle(h);
  platform::close_handle(ov.event);
  if (received == text) return 0;
  fprintf(stderr, "platform_peer: received \"%s\"\n", received.c_str());
  return 3;
}

#ifndef _WIN32
int raw_connect(const char* path, const char* text, int count) {
  namespace px = platform::posix;
  std::string key;
  if (const uint32_t err = px::pipe_key(path, false, &key)) return platform::set_last_error(err), failed("pipe_key");
  const px::SocketAddress a = px::pipe_address(px::AddressRole::kListener, key);
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.length) != 0) return 4;
    ::send(fd, text, strlen(text), MSG_NOSIGNAL);  // may fail once the server has turned this client away
    ::close(fd);
  }
  return 0;
}

int bind_marker(const char* path, const std::string& role, uint32_t ms) {
  namespace px = platform::posix;
  std::string key;
  if (const uint32_t err = px::pipe_key(path, false, &key)) return platform::set_last_error(err), failed("pipe_key");
  const px::AddressRole r = role == "exists"    ? px::AddressRole::kExists
                            : role == "inbound" ? px::AddressRole::kInbound
                            : role == "group"   ? px::AddressRole::kGroupPeers
                                                : px::AddressRole::kAllPeers;
  const int fd = px::bind_marker(px::pipe_address(r, key));
  if (fd < 0) return 4;
  platform::sleep_ms(ms);
  ::close(fd);
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "write-close" && argc == 4) return write_close(argv[2], argv[3]);
  if (command == "serve" && argc == 4) return serve(argv[2], static_cast<uint32_t>(strtoul(argv[3], nullptr, 10)));
  if (command == "receive" && argc == 5)
    return receive(argv[2], argv[3], static_cast<uint32_t>(strtoul(argv[4], nullptr, 10)));
#ifndef _WIN32
  if (command == "raw-connect" && argc == 5) return raw_connect(argv[2], argv[3], atoi(argv[4]));
  if (command == "bind-marker" && argc == 5)
    return bind_marker(argv[2], argv[3], static_cast<uint32_t>(strtoul(argv[4], nullptr, 10)));
#endif
  fprintf(stderr, "usage: platform_peer write-close PATH TEXT | serve PATH MS | receive PATH TEXT MS | "
                  "raw-connect PATH TEXT N | bind-marker PATH ROLE MS\n");
  return 2;
}
