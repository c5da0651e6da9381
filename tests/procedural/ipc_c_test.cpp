// The procedural interface from a C++ test: defaults, handle checks, traces and the process-wide values.
// Endpoints talk to each other inside this process over their own pipes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cipc/events.h"
#include "cipc/ipc_c.h"
#include "platform/platform.h"
#include "procedural_endpoint.h"
#include "temp_dir.h"
#include "trace_capture.h"
#include "transport/procedural.h"
#include "transport/trace_text.h"

namespace {

using procedural_test::TracedTest;

constexpr uint32_t kWaitMs = 5000;

using procedural_test::make_header;
using procedural_test::Server;

// What the message and report functions saw; plain functions have no closure, so they record here.
struct Seen {
  std::vector<uint32_t> commands;
  std::vector<ipc_hdr*> headers;
  int reported_in = 0;
  int reported_out = 0;
  int disconnects = 0;
  int user_events = 0;
  std::string out_port;
};
Seen seen;

uint32_t take_and_exit(ipc_hdr* h) {
  seen.commands.push_back(h->command);
  seen.headers.push_back(h);
  return E_ExitRequested;
}
uint32_t count_in(ipc_hdr*) {
  ++seen.reported_in;
  return 0;
}
uint32_t count_out(ipc_hdr*, char*, char* port) {
  ++seen.reported_out;
  seen.out_port = port;
  return 0;
}
uint32_t disconnect_and_exit(char*, char*, Cipc_outport*) {
  ++seen.disconnects;
  return E_ExitRequested;
}
uint32_t user_event_and_exit() {
  ++seen.user_events;
  return E_ExitRequested;
}

class Procedural : public TracedTest {
 protected:
  void SetUp() override {
    TracedTest::SetUp();
    seen = Seen{};
  }
};

TEST(ProceduralBufferSize, RaisedToTheMinimumAndRoundedUpToWholeKilobytes) {
  EXPECT_EQ(ipc_buffer_size(0), 2048u) << "the size in force in a fresh process";
  const struct {
    uint32_t asked, result;
  } cases[] = {{1, 2048}, {2049, 3072}, {4096, 4096}, {0, 4096}, {0xFFFFFFFFu, 0xFFFFFC00u}, {5000, 5120}};
  for (const auto& c : cases) EXPECT_EQ(ipc_buffer_size(c.asked), c.result) << "size " << c.asked;

  // Endpoints created afterwards get the size in force.
  Server server(1);
  ASSERT_EQ(server.created, 0u);
  EXPECT_EQ(static_cast<Cipc*>(server.handle)->inputbuffer_size(), 5120u);
  ipc_buffer_size(1);
}

TEST_F(Procedural, CreateThatFailsStillHandsOutAHandleThatDeleteReleases) {
  // Duplex instances hold the name (without an instance limit, which Wine would report first); an
  // inbound-only instance of it cannot be created.
  std::string port = cipc_test::unique_name("ipcc");
  platform::Handle holder = platform::create_named_pipe(
      ("\\\\.\\Pipe\\" + port).c_str(), platform::kPipeAccessDuplex | platform::kFileFlagOverlapped,
      platform::kPipeTypeByteWait, platform::kPipeUnlimitedInstances, 4096, 4096, 30000, nullptr);
  ASSERT_TRUE(platform::is_valid(holder));

  ipc_handle handle = nullptr;
  uint32_t rc = ipc_create(port.c_str(), 1, &handle);
  ASSERT_EQ(rc, platform::kErrorAccessDenied);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(count("ipc_c::ipc_create", "ERROR", "ipc_create: result = " + std::string(errstr(int32_t(rc))) + "\n"), 1u);
  EXPECT_EQ(count("ipc_c::ipc_create", "DEBUG",
                  "ipc_create: called new Cipc - value returned = " + cipc_transport::hex8(handle) + "\n"),
            1u);
  // The handle is live but the endpoint is not up.
  EXPECT_EQ(ipc_report_in(handle, count_in), 0u);
  EXPECT_EQ(ipc_poll(handle, 0, take_and_exit), E_NotUpYet);

  EXPECT_EQ(ipc_delete(handle), 0u);
  EXPECT_EQ(ipc_report_in(handle, count_in), E_NullPointer);
  platform::close_handle(holder);
}

TEST_F(Procedural, MessageFunctionIsStoredThenReplacedByTheDefault) {
  Server server;
  ASSERT_EQ(server.created, 0u);
  Server sender;
  ASSERT_EQ(sender.created, 0u);
  ASSERT_EQ(ipc_report_in(server.handle, count_in), 0u);
  ASSERT_EQ(ipc_report_out(sender.handle, count_out), 0u);
  Cipc_old* endpoint = static_cast<Cipc_old*>(server.handle);

  ipc_hdr first = make_header(1);
  ASSERT_EQ(ipc_send(nullptr, server.port.c_str(), sender.handle, &first), 0u);
  EXPECT_EQ(ipc_poll(server.handle, kWaitMs, take_and_exit), E_ExitRequested);
  ASSERT_EQ(seen.commands, std::vector<uint32_t>{1});
  EXPECT_EQ(endpoint->callback_fn, &take_and_exit);
  EXPECT_EQ(ipc_current_hdr(server.handle), nullptr);
  EXPECT_EQ(count("ipc_c::ipc_poll", "DEBUG", "ipc_poll: timeout==" + cipc_transport::hex8(kWaitMs) + "\n"), 1u);

  // Without a function the message is returned through ipc_current_hdr and the default is back in place.
  ipc_hdr second = make_header(2);
  ASSERT_EQ(ipc_send(nullptr, server.port.c_str(), sender.handle, &second), 0u);
  EXPECT_EQ(ipc_poll(server.handle, kWaitMs, nullptr), 0u);
  ipc_hdr* returned = ipc_current_hdr(server.handle);
  ASSERT_NE(returned, nullptr);
  EXPECT_EQ(returned->command, 2u);
  EXPECT_EQ(seen.commands.size(), 1u) << "the earlier function is not called any more";
  EXPECT_EQ(endpoint->callback_fn, &cipc_procedural::default_callback);

  // A poll with a function clears the returned header.
  EXPECT_EQ(ipc_poll(server.handle, 0, take_and_exit), E_TimedOut);
  EXPECT_EQ(ipc_current_hdr(server.handle), nullptr);

  // Both messages passed the report functions of the two ends.
  EXPECT_EQ(seen.reported_in, 2);
  EXPECT_EQ(seen.reported_out, 2);
  EXPECT_EQ(seen.out_port, server.port);
}

TEST_F(Procedural, MessageReachingTheDefaultFunctionEndsThePoll) {
  Server server;
  ASSERT_EQ(server.created, 0u);
  ASSERT_EQ(ipc_poll(server.handle, 0, nullptr), E_TimedOut);  // leaves the default function in place
  ipc_hdr message = make_header(7);
  ASSERT_EQ(ipc_send(nullptr, server.port.c_str(), server.handle, &message), 0u);
  // A poll without a place dispatches to callback, which calls the stored function.
  EXPECT_EQ(static_cast<Cipc*>(server.handle)->poll(kWaitMs), E_ExitRequested);
  EXPECT_EQ(count("ipc_c::default_callback", "FATAL", "No callback routine specified\n"), 1u);
}

TEST_F(Procedural, UserEventCallsTheEndpointsFunctionOrTheDefault) {
  const struct {
    ipc_user_event_fn function;
    int calls;
    size_t fatal_lines;
  } cases[] = {{user_event_and_exit, 1, 0}, {nullptr, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function ? "with a function" : "without a function");
    seen = Seen{};
    lines.clear();
    Server server;
    ASSERT_EQ(server.created, 0u);
    ipc_waitable event = nullptr;
    ASSERT_EQ(ipc_event_create(0, &event), 0u);
    EXPECT_EQ(ipc_add_user_event(server.handle, event, c.function), 0u);
    ASSERT_EQ(ipc_event_set(event), 0u);
    EXPECT_EQ(ipc_poll(server.handle, kWaitMs, take_and_exit), E_ExitRequested);
    EXPECT_EQ(seen.user_events, c.calls);
    EXPECT_EQ(count("ipc_c::default_user_event", "FATAL", "User event called: pointer not set\n"), c.fatal_lines);
    EXPECT_TRUE(seen.commands.empty());
    ipc_delete(server.handle);
    server.handle = nullptr;
    ipc_waitable_close(event);
  }
}

TEST_F(Procedural, DisconnectReachesTheReportFunction) {
  Server server;
  ASSERT_EQ(server.created, 0u);
  ASSERT_EQ(ipc_report_disconnect(server.handle, disconnect_and_exit), 0u);
  {
    Server client;
    ipc_hdr message = make_header(3);
    ASSERT_EQ(ipc_send(nullptr, server.port.c_str(), client.handle, &message), 0u);
    EXPECT_EQ(ipc_poll(server.handle, kWaitMs, take_and_exit), E_ExitRequested);
  }  // the client's endpoint goes, and with it its connection
  EXPECT_EQ(ipc_poll(server.handle, kWaitMs, take_and_exit), E_ExitRequested);
  EXPECT_EQ(seen.disconnects, 1);

  // None restores the default, which only traces.
  ASSERT_EQ(ipc_report_disconnect(server.handle, nullptr), 0u);
  char node[] = "n", port[] = "p";
  EXPECT_EQ(static_cast<Cipc*>(server.handle)->report_disconnect(node, port, nullptr), 0u);
  EXPECT_EQ(count("ipc_c::default_report_disconnect", "VERBOSE", "report_disconnect: no routine specified\n"), 1u);
}

TEST_F(Procedural, SendWithoutHandleUsesOneDefaultEndpointAndWarnsEachTime) {
  Server server;
  ASSERT_EQ(server.created, 0u);
  const std::string warning = "ipc_send used without specifying control handle\n";
  const size_t creates_before = count_function("Cipc::Create", "ENTER");

  ipc_hdr first = make_header(11);
  ASSERT_EQ(ipc_send(nullptr, server.port.c_str(), nullptr, &first), 0u);
  EXPECT_EQ(count("ipc_c::ipc_send", "WARNING", warning), 1u);
  EXPECT_LE(count_function("Cipc::Create", "ENTER") - creates_before, 1u);
  const size_t creates_after_first = count_function("Cipc::Create", "ENTER");

  ipc_hdr second = make_header(12);
  ASSERT_EQ(ipc_send(nullptr, server.port.c_str(), nullptr, &second), 0u);
  EXPECT_EQ(count("ipc_c::ipc_send", "WARNING", warning), 2u);
  EXPECT_EQ(count_function("Cipc::Create", "ENTER"), creates_after_first) << "no second default endpoint";

  // Both arrive over the one connection of the default endpoint: the same inport, so the same header record.
  EXPECT_EQ(ipc_poll(server.handle, kWaitMs, take_and_exit), E_ExitRequested);
  EXPECT_EQ(ipc_poll(server.handle, kWaitMs, take_and_exit), E_ExitRequested);
  ASSERT_EQ(seen.commands, (std::vector<uint32_t>{11, 12}));
  EXPECT_EQ(seen.headers[0], seen.headers[1]);
}

// Handles that name no live endpoint: refused by every function, never read through.
TEST_F(Procedural, DeadAndGarbageHandlesAreRefused) {
  ipc_handle deleted = nullptr;
  ASSERT_EQ(ipc_create(cipc_test::unique_name("ipcc").c_str(), 1, &deleted), 0u);
  ASSERT_EQ(ipc_delete(deleted), 0u);

  // Carries the endpoint's mark at its start, but was never made by ipc_create.
  struct {
    uint32_t magic = CIPC_ENDPOINT_MAGIC;
    char rest[64] = {};
  } impostor;
  ipc_handle handles[] = {nullptr, deleted, &impostor, reinterpret_cast<ipc_handle>(uintptr_t(0x10)),
                          reinterpret_cast<ipc_handle>(~uintptr_t(0))};
  for (ipc_handle h : handles) {
    SCOPED_TRACE(cipc_transport::hex8(h));
    lines.clear();
    ipc_hdr header = make_header(1);
    Cipc_outport* outport = nullptr;
    ipc_waitable event = nullptr;
    ASSERT_EQ(ipc_event_create(0, &event), 0u);
    if (h) {  // without a handle ipc_send uses its default endpoint
      EXPECT_EQ(ipc_send(nullptr, "nobody", h, &header), E_NullPointer);
      EXPECT_EQ(count("ipc_c::ipc_send", "ERROR",
                      "ipc_send: illegal handle value (" + cipc_transport::hex8(h) + ")\n"),
                1u);
    }
    EXPECT_EQ(ipc_sendport(outport, h, &header), E_NullPointer);
    EXPECT_EQ(ipc_set_outport(nullptr, "nobody", &outport, h), E_NullPointer);
    EXPECT_EQ(ipc_reply(h, &header), E_NullPointer);
    EXPECT_EQ(count("ipc_c::ipc_sendport", "ERROR", "ipc_sendport: illegal handle value\n"), 1u);
    EXPECT_EQ(count("ipc_c::ipc_set_outport", "ERROR", "ipc_set_outport: illegal handle value\n"), 1u);
    EXPECT_EQ(count("ipc_c::ipc_reply", "ERROR", "ipc_reply: illegal handle value\n"), 1u);
    EXPECT_EQ(ipc_poll(h, 0, take_and_exit), E_NullPointer);
    EXPECT_EQ(ipc_add_user_event(h, event, user_event_and_exit), E_NullPointer);
    EXPECT_EQ(ipc_report_in(h, count_in), E_NullPointer);
    EXPECT_EQ(ipc_report_out(h, count_out), E_NullPointer);
    EXPECT_EQ(ipc_report_disconnect(h, disconnect_and_exit), E_NullPointer);
    EXPECT_EQ(ipc_current_hdr(h), nullptr);
    EXPECT_EQ(ipc_delete(h), 0u);
    EXPECT_EQ(outport, nullptr);
    ipc_waitable_close(event);
  }
  EXPECT_EQ(impostor.magic, uint32_t(CIPC_ENDPOINT_MAGIC)) << "ipc_delete left the impostor alone";
  // Without a place for the handle nothing is made that could never be released.
  EXPECT_EQ(ipc_create(cipc_test::unique_name("ipcc").c_str(), 1, nullptr), E_NullPointer);
}

TEST_F(Procedural, ForgetChangesNothing) {
  Server server;
  Server client;
  ASSERT_EQ(server.created, 0u);
  ASSERT_EQ(client.created, 0u);
  Cipc_outport* before = nullptr;
  ASSERT_EQ(ipc_set_outport(nullptr, server.port.c_str(), &before, client.handle), 0u);
  ipc_hdr message = make_header(21);
  ASSERT_EQ(ipc_sendport(before, client.handle, &message), 0u);
  ASSERT_EQ(ipc_poll(server.handle, kWaitMs, take_and_exit), E_ExitRequested);

  EXPECT_EQ(ipc_forget(client.handle, seen.headers.at(0)), 0u);
  EXPECT_EQ(ipc_forget(nullptr, nullptr), 0u);
  EXPECT_EQ(count("ipc_c::ipc_forget", "WARNING", "ipc_forget: NO LONGER SUPPORTED in the C library !\n"), 2u);

  // The outport and its connection are still there: the next message comes over the same inport.
  Cipc_outport* after = nullptr;
  ASSERT_EQ(ipc_set_outport(nullptr, server.port.c_str(), &after, client.handle), 0u);
  EXPECT_EQ(after, before);
  ipc_hdr again = make_header(22);
  ASSERT_EQ(ipc_sendport(after, client.handle, &again), 0u);
  ASSERT_EQ(ipc_poll(server.handle, kWaitMs, take_and_exit), E_ExitRequested);
  ASSERT_EQ(seen.commands, (std::vector<uint32_t>{21, 22}));
  EXPECT_EQ(seen.headers[0], seen.headers[1]);
}

TEST(ProceduralSettings, PassOnToTheEndpointClass) {
  EXPECT_EQ(ipc_version(), 6u);
  EXPECT_STREQ(ipc_mode_name(WANTS_ANSWER | LOOSE_LINK), "WANTS_ANSWER + LOOSE_LINK");
  EXPECT_STREQ(ipc_mode_name(8), "UNKNOWN");
  ipc_lock* lock = ipc_multithread(1);
  EXPECT_NE(lock, nullptr);
  EXPECT_EQ(ipc_multithread(1), lock);
  EXPECT_EQ(ipc_multithread(0), nullptr);
  uint32_t level = set_ipc_debug_level(4);
  EXPECT_EQ(set_ipc_debug_level(0), 4u);
  set_ipc_debug_level(level);
  std::string before = set_ipc_debug_prefix("ipc-test:");
  EXPECT_STREQ(set_ipc_debug_prefix(before.c_str()), "ipc-test:");
  DBG::DBG_Client2::instance().restoreLoadState();
}

}  // namespace
