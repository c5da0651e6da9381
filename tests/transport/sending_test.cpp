// Messages end to end: in one process between two endpoints, and with a peer process that serves and logs.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/platform.h"
#include "transport/records.h"
#include "transport/sending.h"
#include "transport/transport_state.h"
#include "transport_fixture.h"

using namespace transport_test;

namespace {

// Two endpoints of this process: messages from a reach b, which returns them through the caller's place.
struct Pair {
  std::string a_port = port_name("sa"), b_port = port_name("sb");
  Recorder a, b;
  Pair(uint32_t a_mode = MODE_BIDISERVER) {
    EXPECT_EQ(a.Create(a_port.c_str(), a_mode == MODE_CLIENTONLY ? 2 : 2, 0, 4096, a_mode), 0u);
    EXPECT_EQ(b.Create(b_port.c_str(), 2, 0, 4096, MODE_BIDISERVER), 0u);
  }
  // Polls in slices of 50 ms, so the default allows 100 rounds and 300 ms allows six. A time-out
  // starts the next round; another result without a message ends the wait early, and the caller
  // gets null. The tests finish with the returned header before they poll the same endpoint again.
  ipc_hdr* receive(Cipc& at, int ms = 5000) {
    ipc_hdr* place = nullptr;
    for (int i = 0; i < ms / 50 && !place; ++i)
      if (at.poll(50, &place) != E_TimedOut && !place) break;
    return place;
  }
};

// A transport_peer process that serves one port and writes a line to a log for what it receives.
// The constructor returns once the pipe can be opened, or after 500 tries, so a test can send
// straight away without racing the start of the process.
class Peer {
 public:
  std::string port = port_name("pp");
  explicit Peer(uint32_t mode = MODE_BIDISERVER) {
    EXPECT_TRUE(child_.start(cipc_test::helper_path("transport_peer"),
                             {"server", port, std::to_string(mode), "4", log_.string()}));
    for (int i = 0; i < 500 && !platform::wait_named_pipe(("\\\\.\\Pipe\\" + port).c_str(), 10); ++i)
      platform::sleep_ms(10);
  }
  // Reads the whole log afresh every 20 ms until it has enough lines. When time runs out it
  // returns what is there, so callers must check the size themselves. With at_least 0 the first
  // reading is returned.
  std::vector<std::string> lines(size_t at_least, int ms = 20000) {
    std::vector<std::string> out;
    for (int i = 0; i < ms / 20; ++i) {
      out.clear();
      std::ifstream in(log_);
      for (std::string l; std::getline(in, l);) out.push_back(l);
      if (out.size() >= at_least) break;
      platform::sleep_ms(20);
    }
    return out;
  }
  // Command 999 asks the peer to end. The result of the send is not looked at: if the request does
  // not get through, the peer keeps running and the wait gives -1 instead of its exit code.
  int stop(Cipc& via) {
    ipc_hdr h{};
    h.command = 999;
    via.send(nullptr, port.c_str(), &h);
    int code = -1;
    return child_.wait(20000, &code) ? code : -1;
  }
  void kill() { child_.kill(); }

 private:
  // The order of these members matters. The log path is built from dir_, which must therefore come
  // first, and child_ comes last so that it is destroyed before the directory its log lies in.
  cipc_test::TempDir dir_;
  std::filesystem::path log_ = dir_.path() / "peer.log";
  cipc_test::ChildProcess child_;
};

// Keeps answers that arrive through the token apart from those of the ordinary callback, which
// land in messages. A test can then tell which way an answer took.
class TokenAsker : public Recorder {
 public:
  std::vector<Seen> answers;
  uint32_t on_answer(ipc_hdr* h) {
    answers.push_back(seen_of(h));
    return 0;
  }
};

}  // namespace

TEST(Sending, HeaderFieldsAndStatusMarking) {
  Pair p;
  // Pairs of status sent and status expected. When either of the top two bits is set, bit
  // 0x20000000 is added: 0x80000001 becomes 0xA0000001 and 0x40000000 becomes 0x60000000.
  // 0xE2000036 already has it, and 5 and 0x1234 have neither top bit, so these three stay as they
  // are.
  const std::pair<uint32_t, uint32_t> statuses[] = {
      {0x80000001, 0xA0000001}, {0x40000000, 0x60000000}, {5, 5}, {0xE2000036, 0xE2000036}, {0x1234, 0x1234}};
  for (auto [sent, arrives] : statuses) {
    ipc_hdr h{};
    h.status = sent;
    h.data_length = 77;  // ignored without data
    ASSERT_EQ(p.a.send(nullptr, p.b_port.c_str(), &h), 0u);
    // The send works on the caller's own header: the marked status, the length, the magic and the
    // corrected data_length can be read there afterwards.
    EXPECT_EQ(h.status, arrives);
    EXPECT_EQ(h.length, 104u);
    EXPECT_EQ(h.data_length, 0);
    EXPECT_EQ(h.magic, uint32_t(CIPC_HEADER_MAGIC));
    ipc_hdr* got = p.receive(p.b);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->status, arrives);
    EXPECT_STREQ(got->source_node, "\\\\.\\Pipe");
    EXPECT_EQ(std::string(got->source_port), p.a_port);
  }
  ipc_hdr h{};
  std::vector<uint8_t> five = pattern(5);
  h.data = five.data();
  h.data_length = 5;
  ASSERT_EQ(p.a.send(nullptr, p.b_port.c_str(), &h, "ext"), 0u);
  EXPECT_EQ(h.length, 141u);
  // After the send the caller's header counts the extension as data, 32 + 5 = 37, and length is
  // 104 + 37 = 141. The receiver removes the extension again and reports 5. Code that reuses a
  // header must set data_length anew.
  EXPECT_EQ(h.data_length, 37);
  EXPECT_TRUE(h.mode & HAS_EXTENSION);
  ipc_hdr* got = p.receive(p.b);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(seen_of(got).extension, "ext");
  EXPECT_EQ(got->data_length, 5);
  EXPECT_EQ(fnv1a(got->data, 5), fnv1a(five.data(), 5));
  // debug_send saw each of the six messages with its outport's names.
  ASSERT_EQ(p.a.debug_sends.size(), 6u);
  EXPECT_EQ(p.a.debug_sends[5], "\\\\.\\Pipe|" + p.b_port);
}

TEST(Sending, PortNameOfThirtyCharactersIsSentAsTwentyEight) {
  // Padding with 30 letters before cutting gives exactly 30 characters, however long the generated
  // name is.
  std::string a_port = (port_name("p30") + std::string(30, 'q')).substr(0, 30);
  Recorder a, b;
  std::string b_port = port_name("r30");
  ASSERT_EQ(a.Create(a_port.c_str(), 1, 0, 1024, MODE_BIDISERVER), 0u);
  ASSERT_EQ(b.Create(b_port.c_str(), 1, 0, 1024, MODE_SYMSERVER), 0u);
  ipc_hdr h{};
  ASSERT_EQ(a.send("", b_port.c_str(), &h), 0u);
  ASSERT_TRUE(poll_until(b, [&] { return b.messages.size() == 1; }));
  // Create accepts the 30-character name in full; only the source port carried in the header is
  // shortened.
  EXPECT_EQ(b.messages[0].port, a_port.substr(0, 28));
}

TEST(Sending, ReplyAcknowledgeAndNothingToAnswer) {
  Pair p;
  ipc_hdr q{};
  q.mode = WANTS_ANSWER;
  q.command = 5;
  // No token, so the answer comes back through the normal poll of a and not through a registered
  // member.
  q.adata.callback = 0;
  std::memcpy(q.adata.app_data, "appdata!", 8);
  ASSERT_EQ(p.a.send(nullptr, p.b_port.c_str(), &q), 0u);
  ipc_hdr* got = p.receive(p.b);
  ASSERT_NE(got, nullptr);
  std::string node = got->source_node, port = got->source_port;
  std::vector<uint8_t> answer = pattern(100);
  // The received header itself becomes the answer: the test only attaches data, and reply finds
  // the destination in the source fields that a's message brought along.
  got->data = answer.data();
  got->data_length = 100;
  ASSERT_EQ(p.b.reply(got), 0u);
  EXPECT_EQ(got->mode, uint32_t(WANTS_ANSWER));  // restored
  // Reply changes mode and source fields for the trip and must put them back, since the caller may
  // go on reading them to see who asked.
  EXPECT_EQ(std::string(got->source_node), node);
  EXPECT_EQ(std::string(got->source_port), port);
  ipc_hdr* back = p.receive(p.a);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->mode, uint32_t(IS_ANSWER));
  EXPECT_EQ(back->command, 5u);
  // The application bytes return unchanged with the answer, which lets an asker match it to its
  // question.
  EXPECT_EQ(std::memcmp(back->adata.app_data, "appdata!", 8), 0);
  EXPECT_EQ(fnv1a(back->data, 100), fnv1a(answer.data(), 100));

  // acknowledge with 0 of a question: a bare IS_ANSWER header.
  ASSERT_EQ(p.a.send(nullptr, p.b_port.c_str(), &q), 0u);
  got = p.receive(p.b);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(p.b.acknowledge(got, 0), 0u);
  back = p.receive(p.a);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->mode, uint32_t(IS_ANSWER));
  EXPECT_EQ(back->length, 104u);
  EXPECT_EQ(back->status, 0u);

  // Nothing to answer: no WANTS_ANSWER, no data, no status.
  ipc_hdr plain{};
  ASSERT_EQ(p.a.send(nullptr, p.b_port.c_str(), &plain), 0u);
  got = p.receive(p.b);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(p.b.acknowledge(got, 0), 0u);
  // acknowledge returned 0 above without sending anything, so only a silent wait at a can show
  // that no message went out.
  EXPECT_EQ(p.receive(p.a, 300), nullptr);

  // A reply without source fields.
  ipc_hdr empty{};
  empty.mode = WANTS_ANSWER;
  // The zeroed header names no sender, so there is no destination to derive; the reply fails with
  // a status instead of sending.
  EXPECT_EQ(p.b.reply(&empty), E_MissingData);
}

TEST(Sending, AnswerReachesTheCallbackNamedByItsToken) {
  Peer peer;
  TokenAsker a;
  std::string a_port = port_name("ask");
  ASSERT_EQ(a.Create(a_port.c_str(), 2, 0, 4096, MODE_BIDISERVER), 0u);
  ipc_hdr q{};
  q.mode = WANTS_ANSWER;
  // The token must be in the header before the send, because it travels with the question and
  // comes back in the answer, where it selects on_answer.
  q.adata.callback = Cipc::register_answer_member<&TokenAsker::on_answer>();
  std::vector<uint8_t> payload = pattern(1000);
  q.data = payload.data();
  q.data_length = 1000;
  ASSERT_EQ(a.send(nullptr, peer.port.c_str(), &q), 0u);
  ASSERT_TRUE(poll_until(a, [&] { return a.answers.size() == 1; })) << ::testing::PrintToString(peer.lines(0, 100)) << a.messages.size();
  // The peer returns the payload it was sent, so the hash covers both directions.
  EXPECT_EQ(a.answers[0].hash, fnv1a(payload.data(), 1000));
  EXPECT_EQ(a.answers[0].mode, uint32_t(IS_ANSWER));
  // An answer with a token goes to its member only; the ordinary callback does not see it as well.
  EXPECT_TRUE(a.messages.empty());
  EXPECT_EQ(peer.stop(a), 0);
}

TEST(Sending, PayloadsArriveIntact) {
  Peer peer;
  Cipc a("", 0, 0, 0, MODE_SENDONLY);
  // 5 is the one size sent with an extension; the checks below use the number to recognise that
  // message.
  const size_t sizes[] = {0, 5, 100000, 3000000, 20000000};
  std::vector<uint32_t> hashes;
  for (size_t n : sizes) {
    std::vector<uint8_t> payload = pattern(n, uint32_t(n));
    ipc_hdr h{};
    h.command = uint32_t(n);
    h.data = n ? payload.data() : nullptr;
    h.data_length = int32_t(n);
    ASSERT_EQ(n == 5 ? a.send(nullptr, peer.port.c_str(), &h, "five") : a.send(nullptr, peer.port.c_str(), &h), 0u) << n;
    // 0 stands for an empty payload here as in the peer's log, so both sides can be compared
    // without a special case.
    hashes.push_back(n ? fnv1a(payload.data(), n) : 0u);
  }
  auto lines = peer.lines(5, 60000);
  ASSERT_EQ(lines.size(), 5u);
  // Lines are matched to sizes by position. That holds because the messages leave one after the
  // other from a single sender to the same port.
  for (size_t i = 0; i < 5; ++i) {
    std::istringstream in(lines[i]);
    std::string kind, status, source, hash, ext;
    uint32_t command, length, mode;
    int32_t data_length;
    in >> kind >> command >> length >> data_length >> mode >> status >> source >> hash >> ext;
    EXPECT_EQ(command, uint32_t(sizes[i]));
    EXPECT_EQ(data_length, int32_t(sizes[i]));
    EXPECT_EQ(std::stoul(hash, nullptr, 16), hashes[i]) << sizes[i];
    // For 5 bytes with the extension this is 104 + 5 + 32 = 141; for the empty message just 104.
    EXPECT_EQ(length, 104u + sizes[i] + (sizes[i] == 5 ? 32 : 0));
    if (sizes[i] == 5) {
      EXPECT_EQ(ext, "[five]");
    }
  }
  EXPECT_EQ(peer.stop(a), 0);
}

TEST(Sending, RawSendConnectsWritesOneLooseMessageAndLeavesNoEndpoint) {
  std::string port = port_name("raw");
  Recorder b;
  ASSERT_EQ(b.Create(port.c_str(), 2, 0, 1024, MODE_SYMSERVER), 0u);
  // Two rounds, so that the second raw_send has to begin without anything left by the first: the
  // shared endpoint must be null again after each.
  for (int i = 0; i < 2; ++i) {
    ipc_hdr h{};
    h.command = uint32_t(i);
    // The sender has no port name of its own here, so the name the caller writes into the header
    // is the one that reaches the receiver.
    std::strcpy(h.source_port, "RAWSENDER");
    ASSERT_EQ(Cipc::raw_send(nullptr, port.c_str(), &h), 0u);
    EXPECT_TRUE(h.mode & LOOSE_LINK);
    EXPECT_EQ(cipc_transport::transport().raw_send_endpoint, nullptr);
  }
  // Each raw_send opens a connection for its one message and closes it afterwards, hence as many
  // disconnects as messages.
  ASSERT_TRUE(poll_until(b, [&] { return b.messages.size() == 2 && b.disconnects.size() == 2; }));
  for (const auto& m : b.messages) {
    EXPECT_TRUE(m.mode & LOOSE_LINK);
    EXPECT_EQ(m.port, "RAWSENDER");
  }
  EXPECT_EQ(Cipc::raw_send(nullptr, "", nullptr), E_NoSuchObject);
  ipc_hdr h{};
  // One character more than the 30 that Create accepted in an earlier test. The call fails, but
  // unlike a successful one it leaves the shared endpoint in place.
  EXPECT_EQ(Cipc::raw_send(nullptr, std::string(31, 'x').c_str(), &h), 206u);
  ASSERT_NE(cipc_transport::transport().raw_send_endpoint, nullptr);  // kept for the next raw_send
  // Without a port name close_outport gives up early and the raw_send endpoint survives.
  EXPECT_EQ(b.close_outport(nullptr, "", 0), E_MissingData);
  EXPECT_NE(cipc_transport::transport().raw_send_endpoint, nullptr);
  // Any port name will do, even one that matches no outport, and the call may come from an
  // unrelated endpoint such as b: the raw_send endpoint belongs to the process.
  EXPECT_EQ(b.close_outport(nullptr, "nothing", 0), 0u);
  EXPECT_EQ(cipc_transport::transport().raw_send_endpoint, nullptr);
}

TEST(Sending, LooseLinkSendThatFailsReportsTheFailure) {
  std::string port = port_name("lf");
  auto target = std::make_unique<Cipc>(port.c_str(), 1, 0, 1024, MODE_SYMSERVER);
  Cipc e("", 0, 0, 0, MODE_SENDONLY);
  Cipc_outport* o = nullptr;
  ASSERT_EQ(e.set_outport(nullptr, port.c_str(), &o), 0u);
  // The 0 closes the connection but keeps the outport record, so the pointer o stays usable for
  // the sends below. The pipe's owner goes only after that.
  ASSERT_EQ(e.close_outport(nullptr, port.c_str(), 0), 0u);
  target.reset();  // the reopen inside the send cannot find the pipe any more
  // Both modes must report the same failure code 2 from the reopen; a loose link is no excuse for
  // returning success.
  for (uint32_t mode : {0u, uint32_t(LOOSE_LINK)}) {
    ipc_hdr h{};
    h.mode = mode;
    EXPECT_EQ(e.sendport(o, &h), 2u) << "mode " << mode;
    EXPECT_EQ(o->is_open, 0);
  }
}

TEST(Sending, ClientOnlyPollsTwoOutportsAndMarksItsSourceNode) {
  std::vector<std::unique_ptr<Recorder>> servers;
  std::vector<std::string> ports;
  for (int i = 0; i < 3; ++i) {
    ports.push_back(port_name("cs"));
    servers.push_back(std::make_unique<Recorder>());
    ASSERT_EQ(servers.back()->Create(ports.back().c_str(), 2, 0, 4096, MODE_BIDISERVER), 0u);
    Recorder* s = servers.back().get();
    // The lambda holds the Recorder's own address. Growing the vector moves the unique_ptr but not
    // the object it points to, so s stays valid.
    s->on_message = [s](ipc_hdr* h) { return s->reply(h); };
  }
  Recorder c;
  TraceCapture trace;
  std::string c_port = port_name("co");
  // For a client-only endpoint the 2 limits how many outports are read for answers, not how many
  // can be opened.
  ASSERT_EQ(c.Create(c_port.c_str(), 2, 0, 0, MODE_CLIENTONLY), 0u);
  Cipc_outport* o[3] = {};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c.set_outport(nullptr, ports[i].c_str(), &o[i]), 0u);
  EXPECT_EQ(c.polled_outports, 2);
  EXPECT_EQ(c.state, 3u);
  EXPECT_TRUE(trace.contains("No. in poll list already at maximum (2)"));
  // The third outport is open and can send, but it got no place in the poll list.
  EXPECT_EQ(o[2]->poll_slot, nullptr);
  for (int i = 0; i < 3; ++i) {
    ipc_hdr q{};
    q.mode = WANTS_ANSWER;
    q.command = uint32_t(i);
    ASSERT_EQ(c.sendport(o[i], &q), 0u);
    // The mark in front of the node is put there by the send and tells the receiver that the
    // answer has to come back over this same connection.
    EXPECT_EQ(std::string(q.source_node), "*--*\\\\.\\Pipe");
    ASSERT_TRUE(poll_until(*servers[i], [&] { return servers[i]->messages.size() == 1; })) << i;
  }
  // Answers come back over the two polled connections; the third is never read.
  ASSERT_TRUE(poll_until(c, [&] { return c.messages.size() == 2; }));
  EXPECT_EQ(c.messages[0].mode, uint32_t(IS_ANSWER));
  // Gives the third server's answer time to turn up, which it must not.
  c.poll(200);
  EXPECT_EQ(c.messages.size(), 2u);
  // Closing a polled outport frees its slot for the next one opened.
  EXPECT_EQ(c.close_outport(nullptr, ports[0].c_str(), 1), 0u);
  EXPECT_EQ(c.polled_outports, 1);
  // A place is given out when an outport is opened. The third one was opened while the list was
  // full, so it has to be closed and opened again to get the freed place.
  EXPECT_EQ(c.close_outport(nullptr, ports[2].c_str(), 0), 0u);
  ASSERT_EQ(c.set_outport(nullptr, ports[2].c_str(), &o[2]), 0u);
  EXPECT_NE(o[2]->poll_slot, nullptr);
  EXPECT_EQ(c.polled_outports, 2);
}

TEST(Sending, ClientOnlyPollEndsWhenItsLastServerGoesAway) {
  std::string port = port_name("cg");
  auto server = std::make_unique<Cipc>(port.c_str(), 1, 0, 4096, MODE_BIDISERVER);
  Recorder c;
  ASSERT_EQ(c.Create(port_name("cc").c_str(), 1, 0, 0, MODE_CLIENTONLY), 0u);
  Cipc_outport* o = nullptr;
  ASSERT_EQ(c.set_outport(nullptr, port.c_str(), &o), 0u);
  // State 3 goes with having at least one polled outport. It drops back to 2 when the last one is
  // lost, as checked at the end.
  ASSERT_EQ(c.state, 3u);
  server.reset();
  // Nothing is left to read: the poll must not wait out its time-out on an empty wait.
  EXPECT_EQ(c.poll(30000), E_NotUpYet);
  EXPECT_EQ(c.disconnects.size(), 1u);
  EXPECT_EQ(c.state, 2u);
}

TEST(Sending, PeerThatDiesMidMessageOrRestarts) {
  std::string port = port_name("die");
  cipc_test::ChildProcess reader;
  // The reader takes only part of the message and then ends, so a payload of 3000000 bytes cannot
  // be written completely.
  ASSERT_TRUE(reader.start(cipc_test::helper_path("transport_peer"), {"readhalf", port, "50000"}));
  for (int i = 0; i < 500 && !platform::wait_named_pipe(("\\\\.\\Pipe\\" + port).c_str(), 10); ++i)
    platform::sleep_ms(10);
  Cipc a("", 0, 0, 0, MODE_SENDONLY);
  std::vector<uint8_t> payload = pattern(3000000);
  ipc_hdr h{};
  h.data = payload.data();
  h.data_length = int32_t(payload.size());
  uint32_t rc = a.send(nullptr, port.c_str(), &h);
  // Only failure is required, not a particular code.
  EXPECT_NE(rc, 0u);
  ASSERT_NE(a.outports, nullptr);
  EXPECT_EQ(a.outports->is_open, 0);  // given up after the failed payload write
  int code = -1;
  EXPECT_TRUE(reader.wait(10000, &code));

  // A server that restarts under the same name: the next send reopens.
  auto first = std::make_unique<Peer>();
  ipc_hdr m{};
  ASSERT_EQ(a.send(nullptr, first->port.c_str(), &m), 0u);
  // Waits until the first server has logged the message before it is killed; otherwise the kill
  // could come before the message was read.
  ASSERT_EQ(first->lines(1).size(), 1u);
  std::string restarted_port = first->port;
  first->kill();
  // The old process must be gone before Create, which needs the same pipe name. The name was
  // copied above because it is destroyed with first.
  first.reset();
  Recorder again;
  ASSERT_EQ(again.Create(restarted_port.c_str(), 1, 0, 1024, MODE_SYMSERVER), 0u);
  // The first send filled in fields of this header, so it is cleared before it is used again.
  m = ipc_hdr{};
  // The sender still holds the connection to the killed process. The send has to notice that, open
  // the pipe again and return 0, without the caller doing anything.
  EXPECT_EQ(a.send(nullptr, restarted_port.c_str(), &m), 0u);
  ASSERT_TRUE(poll_until(again, [&] { return again.messages.size() == 1; }));
}

TEST(Sending, SourceNodeForms) {
  struct Case {
    uint32_t mode;
    const char* destination;
    const char* expect;
  };
  const Case cases[] = {
      {MODE_BIDISERVER, "\\\\.\\Pipe", "\\\\.\\Pipe"},
      {MODE_BIDISERVER, "\\\\myhost\\pipe", "\\\\.\\Pipe"},  // this machine, named in another case
      {MODE_BIDISERVER, "\\\\OTHER\\Pipe", "\\\\MYHOST\\Pipe"},
      {MODE_CLIENTONLY, "\\\\OTHER\\Pipe", "*--*\\\\MYHOST\\Pipe"},
      {MODE_CLIENTONLY, "\\\\.\\Pipe", "*--*\\\\.\\Pipe"},
  };
  for (const auto& c : cases) {
    Cipc e(port_name("sn").c_str(), 1, 0, 0, c.mode);
    ASSERT_EQ(e.result(), 0u);
    // A fixed host name in place of the real one, so that the expected strings are the same on any
    // machine.
    std::strcpy(e.local_node, "\\\\MYHOST\\Pipe");
    // The outport is never opened: fill_source_node needs only the destination node from it.
    Cipc_outport o{};
    std::strcpy(o.node, c.destination);
    ipc_hdr h{};
    // A known filler shows afterwards which bytes of the field were written.
    std::memset(h.source_port, 'z', sizeof h.source_port);
    cipc_transport::fill_source_node(e, &o, &h);
    EXPECT_STREQ(h.source_node, c.expect) << c.destination;
    // c_str() makes the comparison stop at the first null byte, so it fails if the filler follows
    // the name without a terminator.
    EXPECT_EQ(std::string(h.source_port, 28).c_str(), std::string(e.port_name)) << "port cut at 28, terminated";
    EXPECT_EQ(h.source_port[31], 'z');  // the last bytes keep what the caller left
  }
}
