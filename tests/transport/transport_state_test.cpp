// Process-wide settings, name tables and the wire codec.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "transport/header_codec.h"
#include "transport/transport_state.h"
#include "transport_fixture.h"

using namespace transport_test;

// Among these cases, bits 1 and 2 together are illegal with or without bit 4, and a bit from 8 up
// gives UNKNOWN even when a known bit is set, as in 0x11.
TEST(TransportState, ModeNames) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "NONE"}, {1, "WANTS_ANSWER"}, {2, "IS_ANSWER"}, {3, "ILLEGAL: IS+WANTS_ANSWER"}, {4, "LOOSE_LINK"},
      {5, "WANTS_ANSWER + LOOSE_LINK"}, {6, "IS_ANSWER + LOOSE_LINK"}, {7, "ILLEGAL: IS+WANTS_ANSWER"},
      {0x10, "UNKNOWN"}, {0x11, "UNKNOWN"}, {8, "UNKNOWN"}};
  for (auto [mode, text] : cases) EXPECT_STREQ(Cipc::mode_name(mode), text) << mode;
  EXPECT_STREQ(command_name(12345), "command_name_Q7700?");
  EXPECT_EQ(Cipc::version(), 6u);
}

// Each call returns the level in force before it, which is how refusals show: after 0 and 6 the
// answer is still 3, so neither was taken. The masks are compared in their low 14 bits only; level
// 4 adds 0x10 to level 3, and level 5 adds 0x20 to that.
TEST(TransportState, DebugLevelDrivesTraceMask) {
  auto& client = DBG::DBG_Client2::instance();
  uint32_t start = Cipc::set_debug_level(3);
  EXPECT_EQ(Cipc::set_debug_level(0), 3u);
  EXPECT_EQ(Cipc::set_debug_level(6), 3u);
  EXPECT_EQ(client.mask() & 0x3FFF, 0x280Fu);
  EXPECT_EQ(Cipc::set_debug_level(4), 3u);
  EXPECT_EQ(Cipc::set_debug_level(4), 4u);
  EXPECT_EQ(client.mask() & 0x3FFF, 0x281Fu);
  Cipc::set_debug_level(5);
  EXPECT_EQ(client.mask() & 0x3FFF, 0x283Fu);
  Cipc::set_debug_level(1);
  EXPECT_EQ(client.mask() & 0x3FFF, 0x0807u);
  // The level is process-wide, so the one found at the start is put back for the other tests.
  Cipc::set_debug_level(start);
}

// The input has 30 characters and is cut after the 24th, the x. The old prefix is copied into a
// string first, so that later changes to the setting cannot alter it.
TEST(TransportState, DebugPrefixKeepsTwentyFourCharacters) {
  std::string before = cipc_transport::debug_prefix();
  std::string returned = Cipc::set_debug_prefix("abcdefghijklmnopqrstuvwxyz0123");
  EXPECT_EQ(returned, before.substr(0, 24));
  EXPECT_STREQ(cipc_transport::debug_prefix(), "abcdefghijklmnopqrstuvwx");
  // A prefix other than the initial one is left alone.
  cipc_transport::check_debug_prefix();
  EXPECT_STREQ(cipc_transport::debug_prefix(), "abcdefghijklmnopqrstuvwx");
  EXPECT_STREQ(Cipc::set_debug_prefix(before.c_str()), "abcdefghijklmnopqrstuvwx");
}

// The program name loses its directory and is cut to 12 characters: averyveryverylongname becomes
// averyveryver. The .exe ending is dropped in either case of letters, but stays when the path is
// quoted. An empty line gives an empty prefix, not a bare "ipc-:".
TEST(TransportState, PrefixFromCommandLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\tools\\srv.exe", "ipc-srv:"},
      {"srv -x", "ipc-srv:"},
      {"srv.exe", "ipc-srv:"},
      {"\"C:\\tools\\srv.exe\" -x", "ipc-srv.exe:"},
      {"C:\\tools\\averyveryverylongname.exe", "ipc-averyveryver:"},
      {"/usr/local/bin/srv --port 5", "ipc-srv:"},
      {"./build/bin/transport_tests", "ipc-transport_te:"},
      {"SRV.EXE", "ipc-SRV:"}};
  for (auto [line, prefix] : cases) EXPECT_EQ(cipc_transport::prefix_for_command_line(line), prefix) << line;
  EXPECT_EQ(cipc_transport::prefix_for_command_line(""), "");
}

TEST(TransportState, PrefixOfThisProcess) {
  std::string before = cipc_transport::debug_prefix();
  // With this prefix in place check_debug_prefix() derives a new one from the command line. The
  // expected text is the test binary's name cut to 12 characters, so renaming the binary changes
  // it.
  Cipc::set_debug_prefix("---:");
  cipc_transport::check_debug_prefix();
  EXPECT_STREQ(cipc_transport::debug_prefix(), "ipc-transport_te:");
  Cipc::set_debug_prefix(before.c_str());
}

// 1 and 2 both hand out the same lock object, and 0 gives null however often it is asked. The test
// ends with the switch at 0.
TEST(TransportState, MultithreadSwitchesOneLock) {
  CipcLock* lock = Cipc::multithread(1);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(Cipc::multithread(1), lock);
  EXPECT_EQ(Cipc::multithread(2), lock);
  EXPECT_EQ(Cipc::multithread(0), nullptr);
  EXPECT_EQ(Cipc::multithread(0), nullptr);
}

TEST(TransportState, PipeAccessIsTheHostsChoiceUntilHandedBack) {
  const uint32_t start = Cipc::set_pipe_access(CIPC_PIPE_ACCESS_GROUP);
  EXPECT_EQ(Cipc::set_pipe_access(CIPC_PIPE_ACCESS_ALL), uint32_t(CIPC_PIPE_ACCESS_GROUP));
  // The answer is the current value as usual; the next call, which again reports ALL, proves that
  // 9 was not stored.
  EXPECT_EQ(Cipc::set_pipe_access(9), uint32_t(CIPC_PIPE_ACCESS_ALL)) << "not an access: nothing changes";
  EXPECT_EQ(Cipc::set_pipe_access(CIPC_PIPE_ACCESS_USER), uint32_t(CIPC_PIPE_ACCESS_ALL));
  EXPECT_EQ(Cipc::set_pipe_access(CIPC_PIPE_ACCESS_DEFAULT), uint32_t(CIPC_PIPE_ACCESS_USER));
  EXPECT_EQ(Cipc::set_pipe_access(CIPC_PIPE_ACCESS_DEFAULT), start);  // the environment's, as before
}

// A status of 0 lets the program go on, a failing status asks for an exit and leaves a trace line,
// and a null header is an error of its own.
TEST(TransportState, ResultAndRequestExitOnError) {
  EXPECT_EQ(Cipc::result(nullptr), E_NoMemory);
  TraceCapture trace;
  Cipc endpoint;
  EXPECT_EQ(Cipc::result(&endpoint), 0u);
  ipc_hdr h{};
  EXPECT_EQ(endpoint.request_exit_on_error(&h), 0u);
  h.status = E_TimedOut;
  EXPECT_EQ(endpoint.request_exit_on_error(&h), E_ExitRequested);
  EXPECT_TRUE(trace.contains("halt_on_error called: E_TimedOut"));
  EXPECT_EQ(endpoint.request_exit_on_error(nullptr), E_NullPointer);
  EXPECT_EQ(endpoint.debug_receive(&h), 0u);
  EXPECT_EQ(endpoint.debug_send(&h, "n", "p"), 0u);
  EXPECT_EQ(endpoint.do_nothing(&h), 0u);
}

// errstr's buffer belongs to the host (valid until its next call for a code without a name): the transport's
// own trace lines, on the host's thread or on any other, never write into it.
TEST(TransportState, TracesLeaveTheHostsErrstrTextAlone) {
  TraceCapture trace;
  Cipc endpoint;
  // The pointer is kept, not copied, so any write to the buffer behind it would show in the later
  // comparison.
  const char* held = errstr(0x1234);
  ipc_hdr h{};
  // The traced number is the same 32 bits read as signed: 3791655476 - 4294967296 = -503311820.
  h.status = 0xE2001234;
  EXPECT_EQ(endpoint.request_exit_on_error(&h), E_ExitRequested);
  EXPECT_TRUE(trace.contains("halt_on_error called: Error_-503311820[0xE2001234]"));
  EXPECT_STREQ(held, "Error_4660[0x1234]");

  // The other thread traces 2000 different codes, 0xE2002000 to 0xE20027CF, while this one keeps
  // asking for its own text. The loop ends at the first wrong text or when the thread is done.
  std::atomic<bool> done{false};
  std::thread other([&] {
    Cipc second;
    ipc_hdr failed{};
    for (uint32_t i = 0; i < 2000; ++i) {
      failed.status = 0xE2002000 + i;
      second.request_exit_on_error(&failed);
    }
    done = true;
  });
  bool intact = true;
  while (!done.load() && intact) intact = std::strcmp(errstr(0x1234), "Error_4660[0x1234]") == 0;
  // Needed after a mismatch too: destroying a thread that is still joinable terminates the
  // process.
  other.join();
  EXPECT_TRUE(intact) << "a trace line of another thread overwrote the host's text";
}

TEST(HeaderCodec, WireLayoutIsLittleEndianWithDataAsZero) {
  ipc_hdr h{};
  h.magic = CIPC_HEADER_MAGIC;
  h.length = 0x01020304;
  h.command = 0xA1B2C3D4;
  h.mode = WANTS_ANSWER | HAS_EXTENSION;
  h.adata.callback = 0x11223344;
  std::memcpy(h.adata.app_data, "ABCDEFGH", 8);
  std::strcpy(h.source_node, "\\\\.\\Pipe");
  std::strcpy(h.source_port, "PORT");
  // A non-null pointer on purpose: the encoder must write 0 at offset 92 and not let an address
  // out.
  h.data = &h;
  // A negative value shows that the sign survives: -2 travels as 0xFFFFFFFE.
  h.data_length = -2;
  h.status = 0xE2000032;
  uint8_t wire[104];
  cipc_transport::encode_header(h, wire);
  // Covers the first 24 bytes: length 0x01020304 goes out as 04 03 02 01, and the mode 0x11 is
  // both flags together. The callback sits at offset 16, the application data at 20.
  const uint8_t expect_start[] = {0x59, 0x15, 0x01, 0x00, 0x04, 0x03, 0x02, 0x01, 0xD4, 0xC3, 0xB2, 0xA1,
                                  0x11, 0x00, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11, 'A', 'B', 'C', 'D'};
  EXPECT_EQ(std::memcmp(wire, expect_start, sizeof expect_start), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(wire + 28), "\\\\.\\Pipe");
  EXPECT_STREQ(reinterpret_cast<char*>(wire + 60), "PORT");
  EXPECT_EQ(cipc_transport::load_u32(wire + 92), 0u);
  EXPECT_EQ(cipc_transport::load_u32(wire + 96), 0xFFFFFFFEu);
  EXPECT_EQ(cipc_transport::load_u32(wire + 100), 0xE2000032u);

  ipc_hdr back{};
  cipc_transport::decode_header(wire, &back);
  // The pointer is the one field that does not travel, so it is cleared before the two structs are
  // compared byte for byte.
  h.data = nullptr;
  EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);
}
