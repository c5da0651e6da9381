// A server instance listens again after every failed connect: clients that connect and leave at once, a
// failure reported while the host ends its poll, and (Linux) a process out of descriptors.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "transport/records.h"
#include "transport_fixture.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

using namespace transport_test;

namespace {

struct Server {
  std::string port;
  Recorder e;
  Server(uint32_t mode, const char* tag) : port(port_name(tag)) {
    EXPECT_EQ(e.Create(port.c_str(), 1, 2, 4096, mode), 0u);
  }
  std::string path() const { return "\\\\.\\Pipe\\" + port; }
  // Connects and closes without sending (a busy instance answers 231 on Windows: that attempt is skipped).
  void connect_and_close() {
    platform::Handle h = platform::create_file(path().c_str(), platform::kGenericWrite, 0);
    if (platform::is_valid(h)) platform::close_handle(h);
  }
  // A message from a peer process reaches the callback.
  bool serves_a_peer(uint32_t command) {
    WireMessage m;
    m.command = command;
    RawPeer peer(port, m.bytes(), 1 << 20, 0, 200);
    bool seen = poll_until(e, [&] {
      for (const Seen& s : e.messages)
        if (s.command == command) return true;
      return false;
    });
    peer.wait();
    return seen;
  }
};

}  // namespace

TEST(ConnectionRecovery, RapidConnectAndCloseNeverStopsAccepting) {
  for (uint32_t mode : {uint32_t(MODE_SYMSERVER), uint32_t(MODE_BIDISERVER)}) {
    SCOPED_TRACE(mode);
    Server s(mode, "rc");
    for (int round = 0; round < 4; ++round) {
      for (int i = 0; i < 30; ++i) s.connect_and_close();
      for (int i = 0; i < 5; ++i) s.e.poll(10);
    }
    EXPECT_TRUE(s.serves_a_peer(71));
  }
}

TEST(ConnectionRecovery, ExitRequestedByTheDisconnectReportLeavesTheInstanceListening) {
  Server s(MODE_SYMSERVER, "rx");
  s.e.on_disconnect = [] { return E_ExitRequested; };
  // The client has sent and gone before the server looks: the read after its message finds the end at once.
  platform::Handle client = platform::create_file(s.path().c_str(), platform::kGenericWrite, 0);
  ASSERT_TRUE(platform::is_valid(client));
  auto bytes = WireMessage{}.bytes();
  uint32_t written = 0;
  ASSERT_TRUE(platform::write_file(client, bytes.data(), uint32_t(bytes.size()), &written));
  platform::close_handle(client);
  uint32_t rc = E_TimedOut;
  for (int i = 0; i < 200 && (rc == E_TimedOut || rc == 0); ++i) rc = s.e.poll(100);
  ASSERT_EQ(rc, E_ExitRequested);
  s.e.on_disconnect = nullptr;
  EXPECT_TRUE(s.serves_a_peer(72));
}

#ifndef _WIN32
// On Linux a client that finds every instance busy waits in the backlog; those that leave before they are
// accepted give 232 on the next connects, one after another (Windows refuses them with 231 instead).
TEST(ConnectionRecovery, QueuedClientsThatLeftDoNotSilenceABusyInstance) {
  Server s(MODE_SYMSERVER, "rq");
  platform::Handle busy = platform::create_file(s.path().c_str(), platform::kGenericWrite, 0);
  ASSERT_TRUE(platform::is_valid(busy));
  for (int i = 0; i < 5; ++i) s.e.poll(10);  // the instance takes this client
  for (int i = 0; i < 3; ++i) s.connect_and_close();
  platform::close_handle(busy);
  EXPECT_TRUE(s.serves_a_peer(73));
}

// Out of descriptors while a client waits to be accepted: the instance keeps trying, traced once, and
// serves the client once descriptors are free again.
TEST(ConnectionRecovery, AcceptOutOfDescriptorsIsRetried) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes need descriptors of their own while they check memory";
#endif
  TraceCapture trace;
  Server s(MODE_SYMSERVER, "rm");
  WireMessage m;
  m.command = 74;
  auto bytes = m.bytes();
  platform::Handle client = platform::create_file(s.path().c_str(), platform::kGenericWrite, 0);
  ASSERT_TRUE(platform::is_valid(client));
  uint32_t written = 0;
  ASSERT_TRUE(platform::write_file(client, bytes.data(), uint32_t(bytes.size()), &written));

  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  std::vector<int> held;
  rlimit low = before;
  low.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
  for (int i = 0; i < 20; ++i) s.e.poll(10);
  for (int fd : held) close(fd);
  setrlimit(RLIMIT_NOFILE, &before);

  // A host that polls with a time-out of 0 gets the retries too.
  for (int i = 0; i < 5000 && s.e.messages.empty(); ++i) {
    s.e.poll(0);
    platform::sleep_ms(1);
  }
  EXPECT_EQ(s.e.messages.size(), 1u);
  EXPECT_EQ(trace.count("retrying with back-off"), 1);
  platform::close_handle(client);
}
#endif
