// Where answers go: over the connection the question came on for client-only peers, whatever their name, and
// never into the answering endpoint's own pipe nor out of the pipes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/platform.h"
#include "transport/records.h"
#include "transport_fixture.h"

using namespace transport_test;

namespace {

// A server that answers every question with the question's own payload.
struct EchoServer {
  std::string port = port_name("ar");
  Recorder e;
  std::vector<uint32_t> reply_results;
  explicit EchoServer(uint32_t mode = MODE_BIDISERVER, int instances = 3) {
    EXPECT_EQ(e.Create(port.c_str(), instances, 0, 4096, mode), 0u);
    e.on_message = [this](ipc_hdr* h) {
      if (h->mode & WANTS_ANSWER) reply_results.push_back(e.reply(h));
      return 0u;
    };
  }
};

// A client-only endpoint asking with one word as payload.
struct Asker {
  Recorder e;
  explicit Asker(const std::string& name) { EXPECT_EQ(e.Create(name.c_str(), 2, 0, 0, MODE_CLIENTONLY), 0u); }
  uint32_t ask(const std::string& server, const std::string& word) {
    ipc_hdr q{};
    q.mode = WANTS_ANSWER;
    q.data = const_cast<char*>(word.data());
    q.data_length = int32_t(word.size());
    return e.send(nullptr, server.c_str(), &q);
  }
  std::vector<std::string> answers() {
    std::vector<std::string> out;
    for (const Seen& s : e.messages)
      if (s.mode & IS_ANSWER) out.push_back(std::to_string(s.hash));
    return out;
  }
};

std::string hash_of(const std::string& word) { return std::to_string(fnv1a(word.data(), word.size())); }

}  // namespace

TEST(AnswerRouting, ClientOnlyPeersSharingOneNameEachGetTheirOwnAnswers) {
  EchoServer server;
  std::string name = port_name("twin");
  Asker first(name), second(name);
  for (int round = 0; round < 3; ++round) {
    std::string a = "first" + std::to_string(round), b = "second" + std::to_string(round);
    ASSERT_EQ(first.ask(server.port, a), 0u);
    ASSERT_EQ(second.ask(server.port, b), 0u);
    size_t expected = size_t(2 * (round + 1));
    ASSERT_TRUE(poll_until(server.e, [&] { return server.e.messages.size() == expected; }));
    ASSERT_TRUE(poll_until(first.e, [&] { return first.answers().size() == size_t(round + 1); }));
    ASSERT_TRUE(poll_until(second.e, [&] { return second.answers().size() == size_t(round + 1); }));
    EXPECT_EQ(first.answers().back(), hash_of(a));
    EXPECT_EQ(second.answers().back(), hash_of(b));
  }
  for (uint32_t rc : server.reply_results) EXPECT_EQ(rc, 0u);
}

TEST(AnswerRouting, ASpooferNamingTheAskerDoesNotGetItsAnswer) {
  EchoServer server;
  std::string name = port_name("asker");
  // The spoofer connects first and names the asker's loose-link source as its own.
  platform::Handle spoofer = platform::create_file(("\\\\.\\Pipe\\" + server.port).c_str(),
                                                   platform::kGenericRead | platform::kGenericWrite, 0);
  ASSERT_TRUE(platform::is_valid(spoofer));
  WireMessage claim;
  claim.node = "*--*\\\\.\\Pipe";
  claim.port = name;
  auto bytes = claim.bytes();
  uint32_t written = 0;
  ASSERT_TRUE(platform::write_file(spoofer, bytes.data(), uint32_t(bytes.size()), &written));
  ASSERT_TRUE(poll_until(server.e, [&] { return server.e.messages.size() == 1; }));

  Asker asker(name);
  ASSERT_EQ(asker.ask(server.port, "mine"), 0u);
  ASSERT_TRUE(poll_until(server.e, [&] { return server.e.messages.size() == 2; }));
  ASSERT_TRUE(poll_until(asker.e, [&] { return asker.answers().size() == 1; }, 5000));
  EXPECT_EQ(asker.answers()[0], hash_of("mine"));
  platform::close_handle(spoofer);
}

TEST(AnswerRouting, AnAnswerAddressedToTheServerItselfIsRefused) {
  for (size_t size : {size_t(100), size_t(1) << 20}) {
    SCOPED_TRACE(size);
    TraceCapture trace;
    EchoServer server(MODE_BIDISERVER, 2);
    WireMessage self;
    self.mode = WANTS_ANSWER;
    self.port = server.port;
    self.payload = pattern(size);
    RawPeer peer(server.port, self.bytes(), 1 << 20, 0, 300);
    ASSERT_TRUE(poll_until(server.e, [&] { return server.reply_results.size() == 1; }));
    EXPECT_EQ(server.reply_results[0], E_NoSuchObject);
    EXPECT_TRUE(trace.contains("addressed to this endpoint itself"));
    peer.wait();
    // Still serving others.
    WireMessage other;
    other.command = 5;
    RawPeer next(server.port, other.bytes());
    EXPECT_TRUE(poll_until(server.e, [&] { return server.e.messages.size() == 2; }));
    next.wait();
  }
}

// The names the system would open as this server's own pipe (Windows drops trailing dots and spaces, folds
// empty segments and reads "\\?\" as "\\.\"): the answer would go into the pipe the answering thread must read.
TEST(AnswerRouting, AnAnswerToTheServerItselfUnderAnotherNameIsRefused) {
  EchoServer server(MODE_BIDISERVER, 2);
  const std::string local = "\\\\.\\Pipe";
  const struct {
    std::string node, port;
  } cases[] = {
      {"\\\\?\\Pipe", server.port},  {local + "\\", server.port},      {local, "\\" + server.port},
      {local, server.port + "."},    {local, server.port + " "},       {local, ".\\" + server.port},
  };
  size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node + " | " + c.port);
    WireMessage question;
    question.mode = WANTS_ANSWER;
    question.node = c.node;
    question.port = c.port;
    RawPeer peer(server.port, question.bytes(), 1 << 20, 0, 300);
    ASSERT_TRUE(poll_until(server.e, [&] { return server.reply_results.size() == asked + 1; }));
    EXPECT_NE(server.reply_results[asked++], 0u);
    peer.wait();
  }
  for (const Seen& s : server.e.messages) EXPECT_FALSE(s.mode & IS_ANSWER) << "the server answered itself";
}

// A peer's node and port become the path of the answer: names that lead out of the pipes to a file must not
// make the server write its answer into that file.
TEST(AnswerRouting, AnAnswerNeverGoesToAFileThePeerNames) {
  namespace fs = std::filesystem;
#ifdef _WIN32
  const std::string dir = "C:\\cv" + std::to_string(platform::current_process_id()), slash_dir = "C:/" + dir.substr(3);
#else
  const std::string dir = "/tmp/cv" + std::to_string(platform::current_process_id()), slash_dir = dir;
#endif
  fs::create_directories(dir);
  const fs::path victim = fs::path(dir) / "victim";
  const std::string original = "the file's own bytes";
  std::ofstream(victim, std::ios::binary) << original;
  const struct {
    std::string node, port;
  } cases[] = {
      {dir, "victim"},
      {"\\\\.\\Pipe", "..\\" + dir + "\\victim"},
      {"\\\\.\\Pipe", "../" + slash_dir + "/victim"},
      {"\\\\.\\Pipe", "x\\ .. \\..\\" + dir + "\\victim"},
  };
  EchoServer server(MODE_BIDISERVER, 2);
  size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node + " | " + c.port);
    ASSERT_LE(c.port.size(), 30u);
    WireMessage question;
    question.mode = WANTS_ANSWER;
    question.node = c.node;
    question.port = c.port;
    question.payload = pattern(64);
    RawPeer peer(server.port, question.bytes(), 1 << 20, 0, 300);
    ASSERT_TRUE(poll_until(server.e, [&] { return server.reply_results.size() == asked + 1; }));
    EXPECT_NE(server.reply_results[asked++], 0u);
    peer.wait();
    std::ifstream in(victim, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == original) << "the answer went into the file";
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
