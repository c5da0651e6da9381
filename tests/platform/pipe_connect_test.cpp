// Server instances and client opens: instance limits, the three outcomes of an overlapped connect,
// disconnect and reconnect, names that differ in case, missing pipes, access modes and remote nodes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform_fixture.h"

using namespace platform_test;
using namespace platform;

TEST(PipeConnect, InstanceLimitGives231AndFreesOnClose) {
  ASSERT_NE(pipe_security(), nullptr) << get_last_error();
  const std::string path = unique_pipe("limit");
  Owned a = server(path, 2), b = server(path, 2);
  ASSERT_TRUE(a.valid() && b.valid());
  Owned c = server(path, 2);
  EXPECT_FALSE(c.valid());
  EXPECT_EQ(get_last_error(), kErrorPipeBusy);
  a.reset();
  EXPECT_TRUE(server(path, 2).valid()) << "a closed instance frees its place";
}

TEST(PipeConnect, PendingUntilClientArrivesThenEventSet) {
  const std::string path = unique_pipe("pending");
  Owned pipe = server(path);
  Op op(true);  // starting the connect resets the event
  EXPECT_FALSE(connect_named_pipe(pipe.get(), &op.ov));
  EXPECT_EQ(get_last_error(), kErrorIoPending);
  EXPECT_FALSE(op.signalled());
  uint32_t bytes = 0;
  EXPECT_FALSE(get_overlapped_result(pipe.get(), &op.ov, &bytes));
  EXPECT_EQ(get_last_error(), kErrorIoIncomplete);
  EXPECT_FALSE(disconnect_named_pipe(pipe.get())) << "nothing to disconnect while listening";
  EXPECT_EQ(get_last_error(), 536u);  // ERROR_PIPE_LISTENING; the connect stays pending

  Owned c = client(path);
  ASSERT_TRUE(c.valid()) << get_last_error();
  EXPECT_TRUE(op.wait());
  EXPECT_TRUE(get_overlapped_result(pipe.get(), &op.ov, &bytes)) << get_last_error();
}

TEST(PipeConnect, ClientFirstGives535WithoutSignal) {
  const std::string path = unique_pipe("first");
  Owned pipe = server(path);
  Owned c = client(path);
  ASSERT_TRUE(c.valid()) << get_last_error();
  Op op(true);
  EXPECT_FALSE(connect_named_pipe(pipe.get(), &op.ov));
  EXPECT_EQ(get_last_error(), kErrorPipeConnected);
  EXPECT_FALSE(op.signalled()) << "535 completes nothing: the caller sets the event itself";
  EXPECT_TRUE(write_text(c.get(), "x")) << "the connection is usable";
}

TEST(PipeConnect, ClientThatCameAndWentGives232) {
  const std::string path = unique_pipe("gone");
  Owned pipe = server(path);
  client(path).reset();
  Op op;
  EXPECT_FALSE(connect_named_pipe(pipe.get(), &op.ov));
  EXPECT_EQ(get_last_error(), kErrorNoData);
  ASSERT_TRUE(disconnect_named_pipe(pipe.get())) << get_last_error();
  Owned next = listen_then_connect(pipe.get(), path, op);
  EXPECT_TRUE(next.valid()) << "after disconnect the instance takes the next client";

  next.reset();  // a connected client that leaves makes the next connect fail the same way
  EXPECT_FALSE(connect_named_pipe(pipe.get(), &op.ov));
  EXPECT_EQ(get_last_error(), kErrorNoData);
}

TEST(PipeConnect, DisconnectEndsTheClientAndFreesTheInstance) {
  Connection c("disc");
  ASSERT_TRUE(c.connected);
  const std::string& path = c.path;
  Owned& pipe = c.pipe;
  Owned& first = c.peer;
  Op& op = c.op;
  ASSERT_TRUE(disconnect_named_pipe(pipe.get())) << get_last_error();

  char buffer[8];
  uint32_t n = 0;
  EXPECT_FALSE(read_file(first.get(), buffer, sizeof buffer, &n, nullptr));
  // Windows reports a disconnected client as not connected; the emulation sees the end of the stream.
  EXPECT_EQ(get_last_error(), kWindows ? kErrorPipeNotConnected : kErrorBrokenPipe);
  EXPECT_FALSE(write_text(first.get(), "late"));
  EXPECT_EQ(get_last_error(), kWindows ? kErrorPipeNotConnected : kErrorNoData);
  EXPECT_FALSE(read_file(pipe.get(), buffer, sizeof buffer, &n, &op.ov));
  EXPECT_EQ(get_last_error(), kErrorPipeNotConnected) << "the server end until the next connect";

  Owned second = listen_then_connect(pipe.get(), path, op);
  ASSERT_TRUE(second.valid());
  ASSERT_TRUE(write_text(second.get(), "hi"));
  ASSERT_TRUE(read_file(pipe.get(), buffer, sizeof buffer, &n, &op.ov)) << get_last_error();
  EXPECT_EQ(std::string(buffer, n), "hi");
}

TEST(PipeConnect, ADisconnectedInstanceWaitingAgainIsListening) {
  Connection c("relisten");
  ASSERT_TRUE(c.connected);
  ASSERT_TRUE(disconnect_named_pipe(c.pipe.get())) << get_last_error();
  c.peer.reset();
  ASSERT_FALSE(connect_named_pipe(c.pipe.get(), &c.op.ov));
  ASSERT_EQ(get_last_error(), kErrorIoPending);
  // As for a new instance: nothing to disconnect or read while it waits, and its connect stays pending.
  EXPECT_FALSE(disconnect_named_pipe(c.pipe.get()));
  EXPECT_EQ(get_last_error(), 536u);  // ERROR_PIPE_LISTENING
  char buffer[4];
  uint32_t n = 0;
  Op read;
  EXPECT_FALSE(read_file(c.pipe.get(), buffer, sizeof buffer, &n, &read.ov));
  EXPECT_EQ(get_last_error(), 536u);
  EXPECT_FALSE(c.op.signalled());
  Owned next = client(c.path);
  ASSERT_TRUE(next.valid()) << get_last_error();
  ASSERT_TRUE(c.op.wait());
  EXPECT_TRUE(get_overlapped_result(c.pipe.get(), &c.op.ov, &n)) << get_last_error();
}

TEST(PipeConnect, NamesDifferingInCaseReachTheSamePipe) {
  const std::string unique = cipc_test::unique_name("CaseName");
  Owned pipe = server("\\\\.\\Pipe\\" + unique);
  ASSERT_TRUE(pipe.valid());
  std::string lower = unique;
  for (char& ch : lower) ch = static_cast<char>(tolower(ch));
  Owned c = client("\\\\.\\PIPE\\" + lower);
  ASSERT_TRUE(c.valid()) << get_last_error();
  Op op;
  EXPECT_TRUE(accept_client(pipe.get(), op));
  EXPECT_FALSE(server("\\\\.\\pipe\\" + lower, 1).valid()) << "same name, so the limit of 1 applies";
  EXPECT_EQ(get_last_error(), kErrorPipeBusy);
}

TEST(PipeConnect, LongNamesStayDistinct) {
  const std::string stem = unique_pipe("long") + std::string(180, 'n');
  Owned a = server(stem + "a"), b = server(stem + "b");
  ASSERT_TRUE(a.valid() && b.valid()) << "names that differ only at the end are different pipes";
  Owned c = client(stem + "b");
  ASSERT_TRUE(c.valid()) << get_last_error();
  Op op;
  EXPECT_TRUE(accept_client(b.get(), op));
  ASSERT_FALSE(connect_named_pipe(a.get(), &op.ov));
  EXPECT_EQ(get_last_error(), kErrorIoPending) << "the other pipe has no client";
}

TEST(PipeConnect, MissingPipeGives2AtOnce) {
  const uint64_t start = tick_ms();
  Owned c = client(unique_pipe("missing"));
  EXPECT_FALSE(c.valid());
  EXPECT_EQ(get_last_error(), kErrorFileNotFound);
  EXPECT_LT(tick_ms() - start, 1000u);
}

TEST(PipeConnect, InboundPipeRefusesReadWriteClients) {
  const std::string path = unique_pipe("inbound");
  Owned pipe = server(path, 2, kPipeAccessInbound);
  ASSERT_TRUE(pipe.valid());
  EXPECT_FALSE(client(path).valid());
  EXPECT_EQ(get_last_error(), kErrorAccessDenied);

  Owned writer = client(path, kGenericWrite);
  ASSERT_TRUE(writer.valid()) << get_last_error();
  char buffer[4];
  uint32_t n = 0;
  EXPECT_FALSE(read_file(writer.get(), buffer, sizeof buffer, &n, nullptr)) << "a write-only handle";
  EXPECT_EQ(get_last_error(), kErrorAccessDenied);
  Op op;
  ASSERT_TRUE(accept_client(pipe.get(), op));
  EXPECT_FALSE(write_text(pipe.get(), "no")) << "the server end of an inbound pipe only reads";
  EXPECT_EQ(get_last_error(), kErrorAccessDenied);
}

TEST(PipeConnect, PathsThatAreNotLocalPipes) {
  if (kWindows) GTEST_SKIP() << "Windows asks the network for other nodes; nothing to reach here";
  // Another node goes through the remote shell: a host it cannot reach is 53. Only the open asks that host,
  // so the wait says yes. This machine's own name is local.
  const std::string name = cipc_test::unique_name("remote");
  EXPECT_FALSE(client("\\\\NO-SUCH-HOST-X\\pipe\\" + name).valid());
  EXPECT_EQ(get_last_error(), kErrorBadNetPath);
  EXPECT_TRUE(wait_named_pipe(("\\\\no-such-host-x\\pipe\\" + name).c_str(), 0));

  Owned pipe = server("\\\\.\\pipe\\" + name);
  ASSERT_TRUE(pipe.valid());
  std::string own = computer_name();
  for (char& ch : own) ch = static_cast<char>(tolower(ch));
  EXPECT_TRUE(client("\\\\" + own + "\\pipe\\" + name).valid()) << get_last_error();

  EXPECT_FALSE(client("C:\\not\\a\\pipe").valid());
  EXPECT_EQ(get_last_error(), kErrorBadPathname);
}

// Spellings that Windows would resolve to a file, or to the served pipe under another name, never open as a
// client (Windows refuses them before the system sees them: 161); the plain name still does.
TEST(PipeConnect, SpellingsThatLeaveThePipeOrRenameItAreRefused) {
  const std::string name = cipc_test::unique_name("spelling");
  Owned pipe = server("\\\\.\\pipe\\" + name, 2);
  ASSERT_TRUE(pipe.valid());
  for (const std::string& path : {"\\\\.\\pipe\\..\\C:\\" + name, "\\\\.\\pipe\\x\\..\\" + name,
                                  "\\\\.\\pipe/../C:/" + name, "C:\\dir\\" + name, "\\\\?\\pipe\\" + name,
                                  "\\\\.\\pipe\\\\" + name, "\\\\.\\pipe\\" + name + ".", "\\\\.\\pipe\\" + name + " "}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(client(path).valid());
    if (kWindows) {
      EXPECT_EQ(get_last_error(), kErrorBadPathname);
      EXPECT_FALSE(wait_named_pipe(path.c_str(), 0));
      EXPECT_EQ(get_last_error(), kErrorBadPathname);
    }
  }
  EXPECT_TRUE(client("\\\\.\\PIPE\\" + name).valid()) << get_last_error();
}

TEST(PipeConnect, ClosingASynchronousInstanceEndsItsBlockingConnect) {
  if (kWindows) GTEST_SKIP() << "Linux only: how a blocked ConnectNamedPipe ends when its handle is closed";
  const std::string path = unique_pipe("syncclose");
  const Handle pipe = create_named_pipe(path.c_str(), kPipeAccessDuplex, kPipeTypeByteWait, 1, 4096, 4096, 0,
                                        nullptr);
  ASSERT_TRUE(is_valid(pipe)) << get_last_error();
  Owned ended(create_event(false));
  std::atomic<uint32_t> error{0};
  std::thread blocked([&] {
    if (!connect_named_pipe(pipe, nullptr)) error = get_last_error();
    set_event(ended.get());
  });
  sleep_ms(50);  // let it block
  ASSERT_TRUE(close_handle(pipe));
  const bool ended_by_close = wait_for_single_object(ended.get(), 5000) == kWaitObject0;
  Owned rescue;
  if (!ended_by_close) rescue = client(path);  // the only other way out of the blocked call
  blocked.join();
  EXPECT_TRUE(ended_by_close) << "the connect stayed blocked after its instance was closed";
  EXPECT_EQ(error.load(), kErrorOperationAborted);
}

#ifndef _WIN32
// A child made by fork() gets copies of its parent's descriptors; those that bind a served name are closed in
// it, as Windows never hands a child its parent's instances: once the parent lets go of the name (or dies) it
// is free, for the parent itself and for any other process, while the child lives on.
TEST(PipeConnect, AChildMadeByForkHoldsNoNameOfItsParent) {
  const std::string path = unique_pipe("fork");
  Owned served = server(path, 1);
  ASSERT_TRUE(served.valid()) << get_last_error();
  int hold[2], ready[2];
  ASSERT_EQ(pipe(hold), 0);
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(hold[1]);
    (void)!::write(ready[1], "r", 1);  // fork() has returned here: what the child was to close is closed
    char byte;
    (void)!::read(hold[0], &byte, 1);  // lives until the parent has checked
    _exit(0);
  }
  ::close(hold[0]);
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_TRUE(wait_named_pipe(path.c_str(), 0)) << "the parent serves it";

  served.reset();
  EXPECT_FALSE(wait_named_pipe(path.c_str(), 0)) << "nobody serves the name any more";
  EXPECT_EQ(get_last_error(), kErrorFileNotFound);
  Owned again = server(path, 1);
  EXPECT_TRUE(again.valid()) << "the name is free: " << get_last_error();

  ::close(hold[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
}
#endif
