// A relay's carrier handed to the server instance it opened: the server then reads and writes the relay's pipes
// itself. Driven here without a relay process: the test holds both pipes and plays the relay's part.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <map>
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

// The file status flags of every open descriptor of this process.
std::map<int, int> descriptor_flags() {
  std::map<int, int> flags;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(d)) {
      const int fd = atoi(e->d_name);
      if (e->d_name[0] != '.' && fd != dirfd(d)) flags[fd] = fcntl(fd, F_GETFL);
    }
    closedir(d);
  }
  return flags;
}

// Taking the carrier makes the two carrier ends non-blocking and touches no other descriptor of the host (the
// flag belongs to the open file, which the host may share with its parent, e.g. a terminal). Each way of taking
// it is tried a few times: what a fault here touches depends on what the stack held before.
TEST_F(CarrierPipes, TakingTheCarrierLeavesTheHostsOtherDescriptorsAlone) {
  enum class Way { kRead, kOverlappedRead, kWrite };
  for (Way way : {Way::kRead, Way::kOverlappedRead, Way::kWrite}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(testing::Message() << "way " << int(way) << ", round " << round);
      // Standard input gets an open file of this test's own: a flag that an earlier process sharing it left
      // there would hide a change.
      const int own_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(own_input, 0);
      ASSERT_EQ(dup2(own_input, 0), 0);
      close(own_input);
      ASSERT_NO_FATAL_FAILURE(connect_relay("carrierflags"));
      Pipe to_server, from_server;
      ASSERT_TRUE(posix::hand_over_carrier(socket_of(relay), to_server.read, from_server.write));
      to_server.close_read();
      from_server.close_write();
      ASSERT_EQ(write(to_server.write, "ping", 4), 4);
      const std::map<int, int> before = descriptor_flags();
      char got[8];
      uint32_t n = 0;
      Op op;
      switch (way) {
        case Way::kRead: ASSERT_TRUE(read_file(instance.get(), got, sizeof got, &n, nullptr)); break;
        case Way::kOverlappedRead: ASSERT_TRUE(read_file(instance.get(), got, sizeof got, &n, &op.ov)); break;
        case Way::kWrite: ASSERT_TRUE(write_file(instance.get(), "pong", 4, &n)); break;
      }
      const std::map<int, int> after = descriptor_flags();
      for (const auto& [fd, flags] : before) {
        if (!after.count(fd)) continue;
        EXPECT_EQ(after.at(fd), flags) << "descriptor " << fd << " changed";
      }
    }
  }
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
