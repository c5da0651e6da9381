// Reads and writes on connected pipes: data before the end of the stream, reads pending until data comes,
// writes to a vanished peer, cancellation, large transfers, synchronous client reads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "child_process.h"
#include "platform_fixture.h"

using namespace platform_test;
using namespace platform;

TEST(PipeIo, ClientThatWritesThenClosesIsReadToTheEndThen109) {
  const std::string path = unique_pipe("wclose");
  Owned pipe = server(path);
  Op op;
  ASSERT_FALSE(connect_named_pipe(pipe.get(), &op.ov));
  ASSERT_EQ(get_last_error(), kErrorIoPending);
  // Another process writes "hello" and closes before the server reads.
  ASSERT_EQ(cipc_test::run_child(cipc_test::helper_path("platform_peer"), {"write-close", path, "hello"}), 0);
  ASSERT_TRUE(op.wait());

  std::string received;
  char buffer[2];
  for (;;) {
    uint32_t n = 0;
    bool ok = read_file(pipe.get(), buffer, sizeof buffer, &n, &op.ov);
    if (!ok && get_last_error() == kErrorIoPending && op.wait()) ok = get_overlapped_result(pipe.get(), &op.ov, &n);
    if (!ok) break;
    received.append(buffer, n);
  }
  EXPECT_EQ(get_last_error(), kErrorBrokenPipe);
  EXPECT_EQ(received, "hello");
}

TEST(PipeIo, ReadPendsUntilDataArrivesAndSetsTheEvent) {
  Connection c("readpend");
  ASSERT_TRUE(c.connected);
  char buffer[16];
  uint32_t n = 99;
  set_event(c.op.event.get());
  EXPECT_FALSE(read_file(c.pipe.get(), buffer, sizeof buffer, &n, &c.op.ov));
  EXPECT_EQ(get_last_error(), kErrorIoPending);
  EXPECT_FALSE(c.op.signalled()) << "starting the read resets the event";
  EXPECT_FALSE(get_overlapped_result(c.pipe.get(), &c.op.ov, &n));
  EXPECT_EQ(get_last_error(), kErrorIoIncomplete);

  ASSERT_TRUE(write_text(c.peer.get(), "abc"));
  ASSERT_TRUE(c.op.wait());
  ASSERT_TRUE(get_overlapped_result(c.pipe.get(), &c.op.ov, &n)) << get_last_error();
  EXPECT_EQ(std::string(buffer, n), "abc");
}

TEST(PipeIo, DataAlreadyThereCompletesAtOnce) {
  Connection c("readnow");
  ASSERT_TRUE(c.connected);
  ASSERT_TRUE(write_text(c.peer.get(), "0123456789"));
  char buffer[4];
  uint32_t n = 0;
  // A read of the header first, then of the rest: a read never takes more than it asked for.
  ASSERT_TRUE(read_file(c.pipe.get(), buffer, sizeof buffer, &n, &c.op.ov)) << get_last_error();
  EXPECT_EQ(std::string(buffer, n), "0123");
  EXPECT_TRUE(c.op.signalled());
  char rest[16];
  ASSERT_TRUE(read_file(c.pipe.get(), rest, sizeof rest, &n, &c.op.ov));
  EXPECT_EQ(std::string(rest, n), "456789");
}

TEST(PipeIo, WriteToVanishedPeerFailsWithoutSignal) {
  {
    Connection c("vanish-srv");
    ASSERT_TRUE(c.connected);
    c.pipe.reset();
    EXPECT_FALSE(write_text(c.peer.get(), "anyone?"));
    EXPECT_EQ(get_last_error(), kErrorNoData);
    char buffer[4];
    uint32_t n = 0;
    EXPECT_FALSE(read_file(c.peer.get(), buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(get_last_error(), kErrorBrokenPipe);
  }
  {
    Connection c("vanish-cli");
    ASSERT_TRUE(c.connected);
    c.peer.reset();
    EXPECT_FALSE(write_text(c.pipe.get(), "anyone?"));
    const uint32_t err = get_last_error();
    EXPECT_TRUE(err == kErrorNoData || err == kErrorBrokenPipe) << err;
  }
  // Still here: no SIGPIPE ended the process.
}

TEST(PipeIo, CancelEndsPendingReadAndConnectWith995) {
  Connection c("cancel");
  ASSERT_TRUE(c.connected);
  char buffer[8];
  uint32_t n = 0;
  ASSERT_FALSE(read_file(c.pipe.get(), buffer, sizeof buffer, &n, &c.op.ov));
  ASSERT_EQ(get_last_error(), kErrorIoPending);
  ASSERT_TRUE(cancel_io(c.pipe.get(), &c.op.ov)) << get_last_error();
  EXPECT_FALSE(get_overlapped_result(c.pipe.get(), &c.op.ov, &n));
  EXPECT_EQ(get_last_error(), kErrorOperationAborted);
  EXPECT_FALSE(cancel_io(c.pipe.get(), &c.op.ov));
  EXPECT_EQ(get_last_error(), kErrorNotFound);

  Owned idle = server(unique_pipe("cancel-connect"));
  Op op;
  ASSERT_FALSE(connect_named_pipe(idle.get(), &op.ov));
  ASSERT_EQ(get_last_error(), kErrorIoPending);
  ASSERT_TRUE(cancel_io(idle.get(), &op.ov));
  EXPECT_TRUE(op.signalled());
  EXPECT_FALSE(get_overlapped_result(idle.get(), &op.ov, &n));
  EXPECT_EQ(get_last_error(), kErrorOperationAborted);
}

TEST(PipeIo, OneMebibyteArrivesWhole) {
  Connection c("big");
  ASSERT_TRUE(c.connected);
  std::vector<char> data(1 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 11));
  std::thread writer([&] {
    uint32_t written = 0;
    EXPECT_TRUE(write_file(c.peer.get(), data.data(), static_cast<uint32_t>(data.size()), &written));
    EXPECT_EQ(written, data.size());
  });
  std::vector<char> received(data.size());
  size_t got = 0;
  while (got < received.size()) {
    uint32_t n = 0;
    const uint32_t want = static_cast<uint32_t>(received.size() - got);
    bool ok = read_file(c.pipe.get(), received.data() + got, want, &n, &c.op.ov);
    if (!ok && get_last_error() == kErrorIoPending && c.op.wait()) ok = get_overlapped_result(c.pipe.get(), &c.op.ov, &n);
    if (!ok) break;
    got += n;
  }
  writer.join();
  ASSERT_EQ(got, data.size());
  EXPECT_TRUE(received == data);
}

TEST(PipeIo, SynchronousClientReadBlocksUntilDataAndFillsTheBlock) {
  Connection c("syncread");
  ASSERT_TRUE(c.connected);
  std::thread answer([&] {
    sleep_ms(50);
    EXPECT_TRUE(write_text(c.pipe.get(), "answer"));
  });
  char buffer[16];
  uint32_t n = 0;
  Op op;
  EXPECT_TRUE(read_file(c.peer.get(), buffer, sizeof buffer, &n, &op.ov)) << get_last_error();
  answer.join();
  EXPECT_EQ(std::string(buffer, n), "answer");
  EXPECT_TRUE(get_overlapped_result(c.peer.get(), &op.ov, &n));
  EXPECT_EQ(n, 6u);
}

TEST(PipeIo, OverlappedClientReadsAsynchronously) {
  Connection c("asyncclient", kFileFlagOverlapped);
  ASSERT_TRUE(c.connected);
  char buffer[16];
  uint32_t n = 0;
  Op op;
  ASSERT_FALSE(read_file(c.peer.get(), buffer, sizeof buffer, &n, &op.ov));
  ASSERT_EQ(get_last_error(), kErrorIoPending);
  ASSERT_TRUE(write_text(c.pipe.get(), "late answer"));
  ASSERT_TRUE(op.wait());
  ASSERT_TRUE(get_overlapped_result(c.peer.get(), &op.ov, &n));
  EXPECT_EQ(std::string(buffer, n), "late answer");
  EXPECT_TRUE(write_text(c.peer.get(), "duplex")) << "a write while no read is pending on the same handle";
}

TEST(PipeIo, AnotherProcessHoldingTheOnlyInstanceGives231) {
  // Windows: the name's limit (1) is reached; the emulation: the name is served by another process.
  const std::string path = unique_pipe("otherproc");
  cipc_test::ChildProcess peer;
  ASSERT_TRUE(peer.start(cipc_test::helper_path("platform_peer"), {"serve", path, "20000"}));
  const uint64_t start = tick_ms();
  while (!wait_named_pipe(path.c_str(), 0) && tick_ms() - start < 10000) sleep_ms(10);
  Owned mine = server(path, 1);
  EXPECT_FALSE(mine.valid());
  EXPECT_EQ(get_last_error(), kErrorPipeBusy);
  peer.kill();
}

// Small pieces (one copy on Windows), empty ones, and pieces beyond the copy and piece limits: the reader sees
// one stream of all their bytes in order.
TEST(PipeIo, GatheredWriteArrivesAsOneStream) {
  Connection c("gather");
  ASSERT_TRUE(c.connected);
  std::vector<char> big(3 * kWritePieceLimit + 17);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 9));
  const std::string small = "header", tail = "tail";
  const WritePiece few[] = {{small.data(), 6}, {nullptr, 0}, {tail.data(), 4}};
  const WritePiece many[] = {{tail.data(), 4}, {big.data(), static_cast<uint32_t>(big.size())}, {nullptr, 0},
                             {small.data(), 6}};
  std::string expected = small + tail + tail + std::string(big.begin(), big.end()) + small;
  std::thread writer([&] {
    uint32_t written = 0;
    EXPECT_TRUE(write_file_gather(c.peer.get(), few, 3, &written));
    EXPECT_EQ(written, 10u);
    EXPECT_TRUE(write_file_gather(c.peer.get(), many, 4, &written));
    EXPECT_EQ(written, big.size() + 10);
  });
  std::string received;
  std::vector<char> buffer(65536);
  while (received.size() < expected.size()) {
    uint32_t n = 0;
    bool ok = read_file(c.pipe.get(), buffer.data(), static_cast<uint32_t>(buffer.size()), &n, &c.op.ov);
    if (!ok && get_last_error() == kErrorIoPending && c.op.wait()) ok = get_overlapped_result(c.pipe.get(), &c.op.ov, &n);
    if (!ok) break;
    received.append(buffer.data(), n);
  }
  writer.join();
  EXPECT_TRUE(received == expected);
}

// A read started for later always completes through its Overlapped, also when the bytes are already there.
TEST(PipeIo, ReadForLaterCompletesThroughTheEvent) {
  Connection c("later");
  ASSERT_TRUE(c.connected);
  char buffer[16];
  uint32_t n = 0;
  EXPECT_FALSE(read_file_later(c.pipe.get(), buffer, sizeof buffer, &c.op.ov));
  EXPECT_EQ(get_last_error(), kErrorIoPending);
  ASSERT_TRUE(write_text(c.peer.get(), "abc"));
  ASSERT_TRUE(c.op.wait());
  ASSERT_TRUE(get_overlapped_result(c.pipe.get(), &c.op.ov, &n)) << get_last_error();
  EXPECT_EQ(std::string(buffer, n), "abc");

  ASSERT_TRUE(write_text(c.peer.get(), "defg"));
  platform::sleep_ms(50);
  EXPECT_FALSE(read_file_later(c.pipe.get(), buffer, sizeof buffer, &c.op.ov));
  EXPECT_EQ(get_last_error(), kErrorIoPending);
  ASSERT_TRUE(c.op.wait());
  ASSERT_TRUE(get_overlapped_result(c.pipe.get(), &c.op.ov, &n)) << get_last_error();
  EXPECT_EQ(std::string(buffer, n), "defg");
}

// A spill takes what is there past a full buffer, in the same read and in order, also for a read that completes
// later; where the platform reads no spill it stays empty and the count is the buffer's.
TEST(PipeIo, SpillTakesWhatFollowsAFullBuffer) {
  Connection c("spill");
  ASSERT_TRUE(c.connected);
  const bool spills = read_spill_limit() > 0;
  char buffer[4], spill[8];
  uint32_t n = 0;
  ASSERT_TRUE(write_text(c.peer.get(), "0123456789"));
  platform::sleep_ms(50);
  ASSERT_TRUE(read_file(c.pipe.get(), buffer, sizeof buffer, &n, &c.op.ov, {spill, sizeof spill})) << get_last_error();
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(n, spills ? 10u : 4u);
  if (spills) EXPECT_EQ(std::string(spill, 6), "456789");
  if (!spills) {  // what the spill did not take is read next
    ASSERT_TRUE(read_file(c.pipe.get(), spill, sizeof spill, &n, &c.op.ov)) << get_last_error();
    EXPECT_EQ(std::string(spill, n), "456789");
  }

  EXPECT_FALSE(read_file_later(c.pipe.get(), buffer, sizeof buffer, &c.op.ov, {spill, sizeof spill}));
  EXPECT_EQ(get_last_error(), kErrorIoPending);
  ASSERT_TRUE(write_text(c.peer.get(), "abcdefghijklmnop"));
  ASSERT_TRUE(c.op.wait());
  ASSERT_TRUE(get_overlapped_result(c.pipe.get(), &c.op.ov, &n)) << get_last_error();
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(n, spills ? 12u : 4u);
  if (spills) EXPECT_EQ(std::string(spill, 8), "efghijkl");
}

// A reader that takes nothing: a write with a time-out gives up with 258 once the pipe is full; the bytes that
// went out are counted. The client is overlapped: on Windows a synchronous handle blocks inside the system call.
// A reader that takes its bytes slowly, but takes them, is waited for however long the whole write lasts: the
// time-out counts from the last progress.
TEST(PipeIo, AWriteToASlowReaderLastsPastItsTimeOut) {
  Connection c("wslow");
  ASSERT_TRUE(c.connected);
  std::vector<char> data(2 << 20, 'y');
  size_t got = 0;
  std::thread reader([&] {
    std::vector<char> buffer(128 << 10);
    while (got < data.size()) {
      sleep_ms(40);
      uint32_t n = 0;
      if (!read_file(c.peer.get(), buffer.data(), static_cast<uint32_t>(buffer.size()), &n, nullptr) || n == 0) return;
      got += n;
    }
  });
  const WritePiece piece{data.data(), static_cast<uint32_t>(data.size())};
  uint32_t written = 0;
  EXPECT_TRUE(write_file_gather(c.pipe.get(), &piece, 1, &written, 300)) << get_last_error();
  EXPECT_EQ(written, data.size());
  if (written != data.size()) c.pipe.reset();  // the reader is not left waiting for bytes that never come
  reader.join();
  EXPECT_EQ(got, data.size());
}

#ifndef _WIN32
// Reads and drops exactly `size` bytes; false when a read fails or the pipe ends first.
bool read_away(Handle h, size_t size) {
  std::vector<char> buffer(256 << 10);
  for (size_t taken = 0; taken < size;) {
    uint32_t n = 0;
    if (!read_file(h, buffer.data(), static_cast<uint32_t>(std::min(buffer.size(), size - taken)), &n, nullptr) ||
        n == 0)
      return false;
    taken += n;
  }
  return true;
}

// Bytes of 1 KiB writes the pipe takes, none of them read, before a write would wait; then read again.
size_t room_for_small_writes(Connection& c) {
  const std::vector<char> piece_bytes(1024, 's');
  const WritePiece piece{piece_bytes.data(), static_cast<uint32_t>(piece_bytes.size())};
  size_t held = 0;
  uint32_t written = 0;
  while (held < (64u << 20) && write_file_gather(c.pipe.get(), &piece, 1, &written, 0)) held += written;
  return read_away(c.peer.get(), held) ? held : 0;
}

// A writer and reader that share a CPU hand the pipe over each time it fills: one that carries large messages
// is given room for several of them, while one of small messages keeps the system's default.
TEST(PipeIo, APipeThatCarriedALargeWriteHoldsMoreBeforeAWriterWaits) {
  Connection c("wroom");
  ASSERT_TRUE(c.connected);
  const size_t by_default = room_for_small_writes(c);
  ASSERT_GT(by_default, 0u);
  EXPECT_EQ(room_for_small_writes(c), by_default);  // small writes leave it as it was

  const std::string large(64 << 10, 'L');
  ASSERT_TRUE(write_text(c.pipe.get(), large));
  ASSERT_TRUE(read_away(c.peer.get(), large.size()));
  EXPECT_GT(room_for_small_writes(c), by_default * 3 / 2);
}

// A host's signal cuts a blocking send short; one that comes when a send to a slow reader has made progress for
// longer than the time-out is no time-out: the reader never paused for long.
TEST(PipeIo, ASignalLateInALongWriteToAReaderThatReadsIsNoTimeOut) {
  struct sigaction wake {}, before {};
  wake.sa_handler = [](int) {};
  wake.sa_flags = SA_RESTART;
  ASSERT_EQ(sigaction(SIGUSR1, &wake, &before), 0);
  Connection c("wsig");
  ASSERT_TRUE(c.connected);
  std::vector<char> data(16 << 20, 'z');
  std::atomic<size_t> got{0};
  std::thread reader([&] {
    std::vector<char> buffer(64 << 10);
    while (got < data.size()) {
      sleep_ms(10);
      uint32_t n = 0;
      if (!read_file(c.peer.get(), buffer.data(), static_cast<uint32_t>(buffer.size()), &n, nullptr) || n == 0) return;
      got += n;
    }
  });
  const pthread_t writer = pthread_self();
  std::atomic<bool> written_all{false};
  std::thread signaller([&] {
    while (!written_all) {
      for (int i = 0; i < 12 && !written_all; ++i) sleep_ms(100);
      if (!written_all) pthread_kill(writer, SIGUSR1);
    }
  });
  const WritePiece piece{data.data(), static_cast<uint32_t>(data.size())};
  uint32_t written = 0;
  EXPECT_TRUE(write_file_gather(c.pipe.get(), &piece, 1, &written, 1000)) << get_last_error();
  written_all = true;
  signaller.join();
  EXPECT_EQ(written, data.size());
  if (written != data.size()) c.pipe.reset();
  reader.join();
  EXPECT_EQ(got, data.size());
  sigaction(SIGUSR1, &before, nullptr);
}

// A child made by fork() that closes what it inherited (its copy of an endpoint ending, at exit) leaves its
// parent's connection as it was, both ends of it; the parent's own close still ends it for the peer.
TEST(PipeIo, OnlyTheProcessThatMadeAConnectionEndsItForItsPeer) {
  Connection c("wfork");
  ASSERT_TRUE(c.connected);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    c.pipe.reset();
    c.peer.reset();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (auto [from, to] : {std::pair{c.peer.get(), c.pipe.get()}, std::pair{c.pipe.get(), c.peer.get()}}) {
    ASSERT_TRUE(write_text(from, "after the fork")) << get_last_error();
    char buffer[32] = {};
    uint32_t n = 0;
    ASSERT_TRUE(read_file(to, buffer, sizeof buffer, &n, nullptr)) << get_last_error();
    EXPECT_EQ(std::string(buffer, n), "after the fork");
  }
  // And the other way: the parent's close ends the connection while a child still holds copies of it.
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(hold[1]);
    char byte;
    (void)!::read(hold[0], &byte, 1);  // until the parent has checked
    _exit(0);
  }
  c.pipe.reset();
  char byte = 0;
  uint32_t n = 0;
  EXPECT_FALSE(read_file(c.peer.get(), &byte, 1, &n, nullptr));
  EXPECT_EQ(get_last_error(), kErrorBrokenPipe);
  ::close(hold[1]);
  ::close(hold[0]);
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
}
#endif

TEST(PipeIo, WriteToAReaderThatTakesNothingTimesOutWith258) {
  Connection c("wto", kFileFlagOverlapped);
  ASSERT_TRUE(c.connected);
  std::vector<char> data(8 << 20, 'x');
  uint32_t written = 0;
  const uint64_t started = tick_ms();
  EXPECT_FALSE(write_file(c.peer.get(), data.data(), static_cast<uint32_t>(data.size()), &written, 2000));
  EXPECT_EQ(get_last_error(), kErrorWaitTimeout);
  EXPECT_LT(written, data.size());
  // The time-out counts once, from the last progress: the bytes that fitted at once do not start a second
  // one (the bound is far above one time-out and far below two, so a loaded machine does not fail it).
  EXPECT_LT(tick_ms() - started, 3500u) << "waited two time-outs";
}
