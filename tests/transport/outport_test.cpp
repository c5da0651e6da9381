// The outport list: node normalisation, lookup, closing, and opening with its failure modes.
#include <gtest/gtest.h>

#include <cctype>

#include "platform/platform.h"
#include "transport/records.h"
#include "transport/transport_state.h"
#include "transport_fixture.h"

using namespace transport_test;

namespace {

int list_length(const Cipc& e) {
  int n = 0;
  for (Cipc_outport* o = e.outports; o; o = o->next) ++n;
  return n;
}

std::string mixed_case(std::string s) {
  for (size_t i = 0; i < s.size(); ++i) s[i] = char(i % 2 ? std::tolower(s[i]) : std::toupper(s[i]));
  return s;
}

}  // namespace

TEST(Outports, NodeNamesOfThisMachineShareOneRecord) {
  std::string port = port_name("nn");
  Cipc target(port.c_str(), 4, 0, 1024, MODE_SYMSERVER);
  ASSERT_EQ(target.result(), 0u);
  Cipc e("", 0, 0, 0, MODE_SENDONLY);
  e.check_local_machine_node();
  std::string own = e.local_node;
  ASSERT_EQ(own, "\\\\" + platform::computer_name() + "\\Pipe");
  const char* nodes[] = {nullptr, "", "\\\\.\\PiPe", "\\\\.\\pipe"};
  Cipc_outport* first = nullptr;
  for (const char* node : nodes) {
    Cipc_outport* o = nullptr;
    ASSERT_EQ(e.set_outport(node, port.c_str(), &o), 0u) << (node ? node : "(none)");
    if (!first) first = o;
    EXPECT_EQ(o, first);
  }
  Cipc_outport* o = nullptr;
  ASSERT_EQ(e.set_outport(mixed_case(own).c_str(), mixed_case(port).c_str(), &o), 0u);
  EXPECT_EQ(o, first);
  EXPECT_EQ(list_length(e), 1);
  EXPECT_STREQ(first->node, "\\\\.\\Pipe");
  EXPECT_EQ(e.find_outport(mixed_case(own).c_str(), port.c_str()), first);
  EXPECT_EQ(e.find_outport(nullptr, port.c_str()), first);
}

TEST(Outports, NameLengthLimitsOnlyForNewRecords) {
  Cipc e("", 0, 0, 0, MODE_SENDONLY);
  Cipc_outport* o = nullptr;
  std::string node31 = "\\\\" + std::string(24, 'n') + "\\Pipe";
  EXPECT_EQ(e.set_outport((node31 + "x").c_str(), "p", &o), 206u);
  EXPECT_EQ(e.set_outport(nullptr, std::string(31, 'p').c_str(), &o), 206u);
  EXPECT_EQ(list_length(e), 0);
  // A 30-character port is taken: the record stays, closed, when the pipe does not exist.
  EXPECT_EQ(e.set_outport(nullptr, (port_name("ln") + std::string(30, 'p')).substr(0, 30).c_str(), &o), 2u);
  EXPECT_EQ(list_length(e), 1);
  EXPECT_EQ(e.outports->is_open, 0);
}

TEST(Outports, MissingPipeFailsAtOnceAndRemoteNodeIsUnreachable) {
  Cipc e("", 0, 0, 0, MODE_SENDONLY);
  Cipc_outport* o = nullptr;
  auto start = platform::tick_ms();
  EXPECT_EQ(e.set_outport(nullptr, port_name("none").c_str(), &o), 2u);
  EXPECT_LT(platform::tick_ms() - start, 5000u);  // not the 12.7 s of a busy pipe
  uint32_t rc = e.set_outport("\\\\NOSUCHHOSTX\\Pipe", "p", &o);
  EXPECT_NE(rc, 0u);
}

TEST(Outports, NoPlaceForTheOutportIsRefused) {
  std::string port = port_name("np");
  Cipc target(port.c_str(), 1, 0, 1024, MODE_SYMSERVER);
  Cipc e("", 0, 0, 0, MODE_SENDONLY);
  EXPECT_EQ(e.set_outport(nullptr, port.c_str(), nullptr), E_NullPointer);
  EXPECT_EQ(list_length(e), 0);
}

TEST(Outports, ClosingRules) {
  std::string port = port_name("cl");
  Cipc target(port.c_str(), 2, 0, 1024, MODE_SYMSERVER);
  Cipc e("", 0, 0, 0, MODE_SENDONLY);
  TraceCapture trace;
  Cipc_outport* o = nullptr;
  ASSERT_EQ(e.set_outport(nullptr, port.c_str(), &o), 0u);
  EXPECT_EQ(e.close_outport(nullptr, "", 0), E_MissingData);
  EXPECT_EQ(e.close_outport(nullptr, static_cast<const char*>(nullptr), 0), E_MissingData);
  EXPECT_EQ(e.close_outport(nullptr, "nothing-here", 1), 0u);
  EXPECT_EQ(e.close_outport("\\\\.\\PIPE", port.c_str(), 0), 0u);
  EXPECT_EQ(o->is_open, 0);
  EXPECT_EQ(e.close_outport(nullptr, port.c_str(), 0), 0u);
  EXPECT_TRUE(trace.contains("was already closed"));
  Cipc_outport* again = nullptr;
  ASSERT_EQ(e.set_outport(nullptr, port.c_str(), &again), 0u);  // reopened, same record
  EXPECT_EQ(again, o);
  EXPECT_EQ(again->is_open, 1);
  EXPECT_EQ(e.close_outport(nullptr, port.c_str(), 1), 0u);
  EXPECT_EQ(e.outports, nullptr);
}

TEST(Outports, CloseAllClosesEveryConnection) {
  Cipc e("", 0, 0, 0, MODE_SENDONLY);
  std::vector<std::unique_ptr<Cipc>> targets;
  for (int i = 0; i < 3; ++i) {
    std::string port = port_name("ca");
    targets.push_back(std::make_unique<Cipc>(port.c_str(), 1, 0, 1024, MODE_SYMSERVER));
    Cipc_outport* o = nullptr;
    ASSERT_EQ(e.set_outport(nullptr, port.c_str(), &o), 0u);
  }
  EXPECT_EQ(list_length(e), 3);
  EXPECT_EQ(e.close_all_outports(0), 0u);
  for (Cipc_outport* o = e.outports; o; o = o->next) EXPECT_EQ(o->is_open, 0);
  EXPECT_EQ(e.close_all_outports(1), 0u);
  EXPECT_EQ(e.outports, nullptr);
}

// Windows answers a busy pipe by failing the waits; the Linux emulation queues the client instead (by design).
TEST(Outports, BusyInstancesTimeOutAfterSevenWaits) {
  std::string port = port_name("bz");
  Cipc target(port.c_str(), 1, 0, 1024, MODE_SYMSERVER);
  ASSERT_EQ(target.result(), 0u);
  platform::Handle holder = platform::create_file(("\\\\.\\Pipe\\" + port).c_str(), platform::kGenericWrite, 0);
  ASSERT_TRUE(platform::is_valid(holder));
  target.poll(100);  // the one instance takes the holder
  Cipc e("", 0, 0, 0, MODE_SENDONLY);
  TraceCapture trace;
  Cipc_outport* o = nullptr;
  uint32_t rc = e.set_outport(nullptr, port.c_str(), &o);
  if (rc == 0) {
    EXPECT_EQ(o->is_open, 1);  // Linux: the client waits in the backlog
  } else {
    EXPECT_EQ(rc, E_TimedOut);
    EXPECT_TRUE(trace.contains("WaitNamedPipe to \\\\.\\Pipe\\" + port + " failed"));
  }
  platform::close_handle(holder);
}

// A server answering many distinct senders keeps no record per sender for ever: the closed records it made
// for itself are freed; those the host obtained with set_outport stay.
TEST(Outports, ClosedRecordsOfTheLibrarysOwnAreReclaimed) {
  std::string port = port_name("rr"), kept_port = port_name("rk");
  Recorder server, kept_peer;
  ASSERT_EQ(server.Create(port.c_str(), 1, 0, 4096, MODE_SYMSERVER), 0u);
  ASSERT_EQ(kept_peer.Create(kept_port.c_str(), 1, 0, 4096, MODE_SYMSERVER), 0u);
  Cipc_outport* kept = nullptr;
  ASSERT_EQ(server.set_outport(nullptr, kept_port.c_str(), &kept), 0u);
  ASSERT_EQ(server.close_outport(nullptr, kept_port.c_str(), 0), 0u);
  std::vector<uint32_t> results;
  server.on_message = [&](ipc_hdr* h) {
    results.push_back(server.reply(h));
    return 0u;
  };
  constexpr int kSenders = 300;
  std::vector<WireMessage> questions(kSenders);
  for (int i = 0; i < kSenders; ++i) {
    questions[size_t(i)].mode = WANTS_ANSWER;
    questions[size_t(i)].port = "GONE" + std::to_string(i);  // no such pipe: each answer fails at once
  }
  RawPeer peer(port, concat(questions));
  ASSERT_TRUE(poll_until(server, [&] { return results.size() == size_t(kSenders); }, 60000));
  EXPECT_EQ(results.back(), platform::kErrorFileNotFound);
  EXPECT_LE(list_length(server), 70);
  EXPECT_EQ(server.find_outport(nullptr, kept_port.c_str()), kept);
  EXPECT_EQ(kept->magic, uint32_t(CIPC_OUTPORT_MAGIC));
  peer.wait();
}

// Lookups go through an index beside the list: every listed record must be found by its names in any case, and
// a name whose record was freed (by a sweep, a deleting close or close_all_outports) must find nothing, or the
// record made for it again.
TEST(Outports, LookupsFindExactlyTheListedRecords) {
  Cipc e("", 0, 0, 0, MODE_SENDONLY);
  std::string base = port_name("ix").substr(0, 26);
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) names.push_back(base + "." + std::to_string(i));  // more than a sweep leaves
  auto expect_lookups_match_list = [&](const char* after) {
    for (const std::string& name : names) {
      Cipc_outport* listed = nullptr;
      int times = 0;
      for (Cipc_outport* o = e.outports; o; o = o->next)
        if (cipc_transport::equal_nocase(o->port, name.c_str())) listed = o, ++times;
      EXPECT_LE(times, 1) << name << " after " << after;
      EXPECT_EQ(e.find_outport("\\\\.\\PIPE", mixed_case(name).c_str()), listed) << name << " after " << after;
    }
  };
  ipc_hdr h{};
  for (const std::string& name : names) EXPECT_EQ(e.send(nullptr, name.c_str(), &h), platform::kErrorFileNotFound);
  EXPECT_LT(list_length(e), int(names.size()));
  expect_lookups_match_list("the sweep");

  EXPECT_EQ(e.send(nullptr, mixed_case(names[0]).c_str(), &h), platform::kErrorFileNotFound);  // made again
  ASSERT_NE(e.find_outport(nullptr, names[0].c_str()), nullptr);
  expect_lookups_match_list("making a freed name again");

  Cipc_outport* middle = e.outports->next;
  std::string middle_port = middle->port;
  ASSERT_EQ(e.close_outport(nullptr, mixed_case(middle_port).c_str(), 1), 0u);
  EXPECT_EQ(e.find_outport(nullptr, middle_port.c_str()), nullptr);
  expect_lookups_match_list("a deleting close");

  ASSERT_EQ(e.close_all_outports(1), 0u);
  expect_lookups_match_list("closing all");
  Cipc_outport* o = nullptr;
  EXPECT_EQ(e.set_outport(nullptr, names[1].c_str(), &o), platform::kErrorFileNotFound);
  EXPECT_EQ(e.find_outport(nullptr, names[1].c_str()), e.outports);
  expect_lookups_match_list("closing all and making one again");
}
