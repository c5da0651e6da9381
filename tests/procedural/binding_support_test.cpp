// What a binding or a host with several endpoints needs from the procedural interface: its own data on each
// endpoint, the handle whose poll is running, endpoints in every mode, extensions, and forgetting a sender.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cipc/ipc_c.h"
#include "procedural_endpoint.h"

namespace {

constexpr uint32_t kWaitMs = 5000;

using procedural_test::make_header;
using procedural_test::Server;

// What one shared message function saw of the endpoint that called it.
struct Visit {
  uint32_t command;
  ipc_handle polled;
  void* user_data;
  ipc_handle polled_on_other_thread;
};
std::vector<Visit> visits;
ipc_handle nested_target = nullptr;
ipc_hdr* last_header = nullptr;

uint32_t record_visit(ipc_hdr* h) {
  ipc_handle on_other_thread = reinterpret_cast<ipc_handle>(1);
  std::thread([&] { on_other_thread = ipc_polled_handle(); }).join();
  ipc_handle polled = ipc_polled_handle();
  visits.push_back({h->command, polled, ipc_user_data(polled), on_other_thread});
  last_header = h;
  return E_ExitRequested;
}

// Polls another endpoint from inside this endpoint's message function, then looks again.
uint32_t poll_nested_then_record(ipc_hdr* h) {
  EXPECT_EQ(ipc_poll(nested_target, kWaitMs, record_visit), E_ExitRequested);
  return record_visit(h);
}

TEST(ProceduralBinding, MessageFunctionsFindThePolledEndpointAndItsData) {
  Server outer, inner, sender;
  ASSERT_EQ(outer.created | inner.created | sender.created, 0u);
  int outer_data = 0, inner_data = 0;
  ASSERT_EQ(ipc_set_user_data(outer.handle, &outer_data), 0u);
  ASSERT_EQ(ipc_set_user_data(inner.handle, &inner_data), 0u);
  EXPECT_EQ(ipc_user_data(sender.handle), nullptr) << "no data until the host sets some";
  EXPECT_EQ(ipc_polled_handle(), nullptr) << "outside every poll";

  ipc_hdr to_outer = make_header(1), to_inner = make_header(2);
  ASSERT_EQ(ipc_send(nullptr, outer.port.c_str(), sender.handle, &to_outer), 0u);
  ASSERT_EQ(ipc_send(nullptr, inner.port.c_str(), sender.handle, &to_inner), 0u);
  visits.clear();
  nested_target = inner.handle;
  EXPECT_EQ(ipc_poll(outer.handle, kWaitMs, poll_nested_then_record), E_ExitRequested);

  ASSERT_EQ(visits.size(), 2u);
  EXPECT_EQ(visits[0].command, 2u);
  EXPECT_EQ(visits[0].polled, inner.handle);
  EXPECT_EQ(visits[0].user_data, &inner_data);
  EXPECT_EQ(visits[1].command, 1u);
  EXPECT_EQ(visits[1].polled, outer.handle) << "the nested poll gives the outer handle back";
  EXPECT_EQ(visits[1].user_data, &outer_data);
  for (const Visit& v : visits) EXPECT_EQ(v.polled_on_other_thread, nullptr) << "another thread polls nothing";
  EXPECT_EQ(ipc_polled_handle(), nullptr);
}

TEST(ProceduralBinding, HandlesThatAreNotLiveAreRefused) {
  ipc_handle dead = nullptr;
  {
    Server gone;
    dead = gone.handle;
  }
  int data = 0;
  int garbage = 0;
  for (ipc_handle h : {dead, static_cast<ipc_handle>(nullptr), static_cast<ipc_handle>(&garbage)}) {
    EXPECT_EQ(ipc_set_user_data(h, &data), E_NullPointer);
    EXPECT_EQ(ipc_user_data(h), nullptr);
    ipc_hdr header = make_header(3);
    EXPECT_EQ(ipc_forget_source(h, &header), E_NullPointer);
    // A null handle is ipc_send's own: it sends through the process's default endpoint.
    if (h) EXPECT_EQ(ipc_send_extension(nullptr, "nobody", h, &header, "x"), E_NullPointer);
  }
}

TEST(ProceduralBinding, CreateInEveryMode) {
  const struct {
    uint32_t mode;
    int instances;
    uint32_t result;
  } cases[] = {
      {MODE_SENDONLY, 0, 0},          {MODE_CLIENTONLY, 2, 0},        {MODE_SYMSERVER, 2, 0},
      {MODE_BIDISERVER, 2, 0},        {MODE_SENDONLY, 1, E_OutOfRange}, {MODE_CLIENTONLY, 0, E_OutOfRange},
      {MODE_BIDISERVER + 1, 1, E_OutOfRange},
  };
  for (const auto& c : cases) {
    Server e(c.mode, c.instances);
    EXPECT_EQ(e.created, c.result) << "mode " << c.mode << ", " << c.instances << " instances";
    ASSERT_NE(e.handle, nullptr);
    EXPECT_EQ(static_cast<Cipc*>(e.handle)->mode, c.mode);
  }
}

TEST(ProceduralBinding, ExtensionTravelsBeforeThePayload) {
  Server server, sender;
  ASSERT_EQ(server.created | sender.created, 0u);
  char payload[] = "abc";
  ipc_hdr h = make_header(4);
  h.data = payload;
  h.data_length = 3;
  ASSERT_EQ(ipc_send_extension(nullptr, server.port.c_str(), sender.handle, &h, "ext-text"), 0u);
  visits.clear();
  ASSERT_EQ(ipc_poll(server.handle, kWaitMs, record_visit), E_ExitRequested);

  ASSERT_NE(last_header, nullptr);
  EXPECT_TRUE(last_header->mode & HAS_EXTENSION);
  ASSERT_EQ(last_header->data_length, 3);
  EXPECT_EQ(std::memcmp(last_header->data, "abc", 3), 0);
  char expected[CIPC_EXTENSION_SIZE] = "ext-text";
  EXPECT_EQ(std::memcmp(static_cast<char*>(last_header->data) - CIPC_EXTENSION_SIZE, expected, sizeof expected), 0);
}

uint32_t reply_and_exit(ipc_hdr* h) {
  last_header = h;
  EXPECT_EQ(ipc_reply(ipc_polled_handle(), h), 0u);
  return E_ExitRequested;
}

TEST(ProceduralBinding, ForgetSourceDropsTheOutportToTheSender) {
  Server server, client;
  ASSERT_EQ(server.created | client.created, 0u);
  ipc_hdr h = make_header(5);
  h.mode = WANTS_ANSWER;
  ASSERT_EQ(ipc_send(nullptr, server.port.c_str(), client.handle, &h), 0u);
  ASSERT_EQ(ipc_poll(server.handle, kWaitMs, reply_and_exit), E_ExitRequested);
  Cipc* endpoint = static_cast<Cipc*>(server.handle);
  ASSERT_NE(endpoint->find_outport(last_header->source_node, last_header->source_port), nullptr)
      << "the answer went out through an outport to the sender";

  EXPECT_EQ(ipc_forget_source(server.handle, last_header), 0u);
  EXPECT_EQ(endpoint->find_outport(last_header->source_node, last_header->source_port), nullptr);
}

// A host whose message function deletes the endpoint being polled (done with it, say): the poll ends as the
// function returns, as the Python binding's close does, and never touches the freed endpoint again.
ipc_handle deleted_while_polled = nullptr;
uint32_t delete_polled_endpoint(ipc_hdr*) {
  ipc_delete(deleted_while_polled);
  return 0;
}

TEST(ProceduralBinding, DeletingTheEndpointFromItsOwnMessageFunctionEndsThePoll) {
  Server sender;
  ASSERT_EQ(sender.created, 0u);
  const std::string port = cipc_test::unique_name("ipcdel");
  ASSERT_EQ(ipc_create(port.c_str(), 2, &deleted_while_polled), 0u);
  for (uint32_t command : {1u, 2u}) {  // a second message already read with the first one
    ipc_hdr h = make_header(command);
    ASSERT_EQ(ipc_send(nullptr, port.c_str(), sender.handle, &h), 0u);
  }
  EXPECT_EQ(ipc_poll(deleted_while_polled, kWaitMs, delete_polled_endpoint), E_ExitRequested);
  EXPECT_EQ(ipc_set_user_data(deleted_while_polled, nullptr), E_NullPointer) << "the handle is dead";
}

// A message function that waits for the next message with a nested ipc_poll of its own endpoint, without a
// function or with another one, gets it there; the outer poll's function then still takes what comes after.
ipc_handle nested_same = nullptr;
std::vector<uint32_t> outer_commands, nested_commands;
uint32_t nested_record(ipc_hdr* h) {
  nested_commands.push_back(h->command);
  return E_ExitRequested;
}
uint32_t wait_inside_then_exit(ipc_hdr* h) {
  outer_commands.push_back(h->command);
  if (h->command == 1) {
    EXPECT_EQ(ipc_poll(nested_same, kWaitMs, nullptr), 0u);
    ipc_hdr* next = ipc_current_hdr(nested_same);
    if (next) nested_commands.push_back(next->command);
    EXPECT_EQ(ipc_poll(nested_same, kWaitMs, nested_record), E_ExitRequested);
    EXPECT_EQ(h->command, 1u) << "the message being handled stays as it was";
  }
  return h->command == 4 ? E_ExitRequested : 0;
}

TEST(ProceduralBinding, NestedPollOfTheSameEndpointLeavesTheOuterFunctionInPlace) {
  Server server, sender;
  ASSERT_EQ(server.created | sender.created, 0u);
  for (uint32_t command : {1u, 2u, 3u, 4u}) {
    ipc_hdr h = make_header(command);
    ASSERT_EQ(ipc_send(nullptr, server.port.c_str(), sender.handle, &h), 0u);
  }
  nested_same = server.handle;
  outer_commands.clear();
  nested_commands.clear();
  EXPECT_EQ(ipc_poll(server.handle, kWaitMs, wait_inside_then_exit), E_ExitRequested);
  EXPECT_EQ(nested_commands, std::vector<uint32_t>({2, 3}));
  EXPECT_EQ(outer_commands, std::vector<uint32_t>({1, 4}));
}

// The other functions of the endpoint that the poll calls may delete it as well: whatever was read with the
// message reaches none of the host's functions afterwards.
int calls_after_delete = 0;
uint32_t delete_in_function(ipc_hdr*) {
  if (ipc_delete(deleted_while_polled) != 0 || ipc_polled_handle() != deleted_while_polled) ++calls_after_delete;
  deleted_while_polled = nullptr;
  return 0;
}
uint32_t count_after_delete(ipc_hdr*) {
  if (!deleted_while_polled) ++calls_after_delete;
  return 0;
}

TEST(ProceduralBinding, DeletingTheEndpointFromAnswerOrReportFunctionsEndsThePollAtOnce) {
  const uint32_t token = ipc_register_answer_function(delete_in_function);
  const uint32_t counting_token = ipc_register_answer_function(count_after_delete);
  struct Case {
    const char* name;
    bool in_report;      // ipc_report_in deletes, else the answer function
    uint32_t tokens[2];  // adata.callback of the two messages: 0 is a plain message
  };
  for (const Case& c : {Case{"answer function", false, {token, counting_token}},
                        Case{"answer, then a plain message", false, {token, 0}},
                        Case{"report-in function", true, {0, 0}},
                        Case{"report-in function, then an answer", true, {0, counting_token}}}) {
    SCOPED_TRACE(c.name);
    Server sender;
    ASSERT_EQ(sender.created, 0u);
    const std::string port = cipc_test::unique_name("ipcdelfn");
    ASSERT_EQ(ipc_create(port.c_str(), 2, &deleted_while_polled), 0u);
    if (c.in_report) ipc_report_in(deleted_while_polled, delete_in_function);
    for (uint32_t i = 0; i < 2; ++i) {  // the second is read with the first
      ipc_hdr h = make_header(i + 1);
      if (c.tokens[i]) h.mode = IS_ANSWER, h.adata.callback = c.tokens[i];
      ASSERT_EQ(ipc_send(nullptr, port.c_str(), sender.handle, &h), 0u);
    }
    calls_after_delete = 0;
    const ipc_handle polled = deleted_while_polled;
    EXPECT_EQ(ipc_poll(polled, kWaitMs, count_after_delete), E_ExitRequested);
    EXPECT_EQ(calls_after_delete, 0);
    EXPECT_EQ(ipc_set_user_data(polled, nullptr), E_NullPointer) << "the handle is dead";
  }
}

}  // namespace
