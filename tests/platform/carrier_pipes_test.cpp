// A relay's carrier handed to the server instance it opened: the server then reads and writes the relay's pipes
// itself. Driven here without a relay process: the test holds both pipes and plays the relay's part.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "platform/posix/pipe.h"
#include "platform_fixture.h"

using namespace platform_test;
using namespace platform;

namespace {

int open_descriptors() {
  int count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++count;
    closedir(d);
  }
  return count;
}

// The socket of a client handle.
int socket_of(const Owned& h) { return posix::find_pipe(h.get())->conn; }

// Sends one byte with the descriptors, as a relay hands over its carrier.
bool send_with(int socket, char byte, const std::vector<int>& fds) {
  iovec iov{&byte, 1};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  if (!fds.empty()) {
    m.msg_control = control.data();
    m.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  return sendmsg(socket, &m, MSG_NOSIGNAL) == 1;
}

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) == 0) read = p[0], write = p[1];
  }
  ~Pipe() { close_read(), close_write(); }
  void close_read() { read >= 0 && ::close(read), read = -1; }
  void close_write() { write >= 0 && ::close(write), write = -1; }
};

// A server instance and the relay connected to it, accepted: the relay's first bytes are still to come.
class CarrierPipes : public ::testing::Test {
 protected:
  void connect_relay(const std::string& tag) {
    const std::string path = unique_pipe(tag);
    relay.reset();
    instance = server(path);
    ASSERT_TRUE(instance.valid()) << get_last_error();
    relay = Owned(posix::open_pipe(path.c_str(), kGenericRead | kGenericWrite, 0, true));
    ASSERT_TRUE(relay.valid()) << get_last_error();
    Op op;
    ASSERT_TRUE(accept_client(instance.get(), op));
  }
  Owned instance, relay;
};

TEST_F(CarrierPipes, ServerReadsAndWritesTheRelaysPipes) {
  ASSERT_NO_FATAL_FAILURE(connect_relay("carrier"));
  Pipe to_server, from_server;
  ASSERT_TRUE(posix::hand_over_carrier(socket_of(relay), to_server.read, from_server.write));
  to_server.close_read();  // in flight, the server's from here on
  from_server.close_write();

  ASSERT_EQ(write(to_server.write, "ping", 4), 4);
  char got[8];
  uint32_t n = 0;
  ASSERT_TRUE(read_file(instance.get(), got, sizeof got, &n, nullptr)) << get_last_error();
  EXPECT_EQ(std::string(got, n), "ping");
  ASSERT_TRUE(write_file(instance.get(), "pong", 4, &n));
  ASSERT_EQ(read(from_server.read, got, sizeof got), 4);
  EXPECT_EQ(std::string(got, 4), "pong");
  uint32_t pid = 0, uid = 0;
  pipe_peer_identity(instance.get(), &pid, &uid);
  EXPECT_EQ(pid, uint32_t(getpid()));  // the relay, as for a relayed connection

  from_server.close_read();  // the far end stops reading: a failed write, not SIGPIPE ending this process
  EXPECT_FALSE(write_file(instance.get(), "late", 4, &n));
  EXPECT_EQ(get_last_error(), kErrorNoData);
  to_server.close_write();
  EXPECT_FALSE(read_file(instance.get(), got, sizeof got, &n, nullptr));
  EXPECT_EQ(get_last_error(), kErrorBrokenPipe);

  instance.reset();  // lets go of the carrier: the relay's socket ends
  char byte;
  EXPECT_EQ(recv(socket_of(relay), &byte, 1, 0), 0);
}

// A server that writes before it reads still takes the carrier first, so nothing reaches the relay's socket.
TEST_F(CarrierPipes, AWriteBeforeTheFirstReadTakesTheCarrierFirst) {
  ASSERT_NO_FATAL_FAILURE(connect_relay("carrierw"));
  Pipe to_server, from_server;
  ASSERT_TRUE(posix::hand_over_carrier(socket_of(relay), to_server.read, from_server.write));
  uint32_t n = 0;
  ASSERT_TRUE(write_file(instance.get(), "hello", 5, &n)) << get_last_error();
  char got[8];
  ASSERT_EQ(read(from_server.read, got, sizeof got), 5);
  EXPECT_EQ(std::string(got, 5), "hello");
}

// What a hostile local client could send from a relay's address instead of a carrier: the server drops the
// connection and keeps none of the descriptors.
TEST_F(CarrierPipes, ARelayThatSendsSomethingElseIsDroppedWithItsDescriptors) {
  Pipe a, b;
  const int null_read = open("/dev/null", O_RDONLY | O_CLOEXEC), null_write = open("/dev/null", O_WRONLY | O_CLOEXEC);
  struct Case {
    const char* what;
    char byte;
    std::vector<int> fds;
  } cases[] = {
      {"another byte", 'X', {a.read, b.write}},
      {"one descriptor", posix::kCarrierByte, {a.read}},
      {"no descriptor", posix::kCarrierByte, {}},
      {"three descriptors", posix::kCarrierByte, {a.read, b.write, null_read}},
      {"ends swapped", posix::kCarrierByte, {b.write, a.read}},
      {"not pipes", posix::kCarrierByte, {null_read, null_write}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(connect_relay("carrierbad"));
    const int before = open_descriptors();
    ASSERT_TRUE(send_with(socket_of(relay), c.byte, c.fds)) << c.what;
    char got[8];
    uint32_t n = 0;
    EXPECT_FALSE(read_file(instance.get(), got, sizeof got, &n, nullptr)) << c.what;
    EXPECT_EQ(get_last_error(), kErrorBrokenPipe) << c.what;
    EXPECT_EQ(open_descriptors(), before) << c.what;
    char byte;
    EXPECT_EQ(recv(socket_of(relay), &byte, 1, 0), 0) << c.what;  // and the relay sees the end
  }
  close(null_read);
  close(null_write);
}

}  // namespace
