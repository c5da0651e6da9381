// The poll loop: the three dispatch rules, answer tokens, user events, the thread's queue, ending the loop
// and callbacks that throw.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "transport/records.h"
#include "transport_fixture.h"

using namespace transport_test;

namespace {

// File-wide because plain_answer is a free function with no endpoint to count on. A test that
// checks it sets it back to 0 first.
int plain_answers = 0;
uint32_t plain_answer(ipc_hdr* h) {
  ++plain_answers;
  return h->status;
}

class Asker : public Recorder {
 public:
  // Counts apart from the recorded messages, so a test can tell an answer that went to its member
  // callback from one delivered as a message.
  int member_answers = 0;
  uint32_t on_answer(ipc_hdr*) {
    ++member_answers;
    return 0;
  }
};

// A second endpoint class whose member can be registered for a token, though no endpoint of this
// class is ever created here.
class Other : public Recorder {
 public:
  uint32_t on_other(ipc_hdr*) { return 0; }
};

// One pipe instance with room for two user events. The constructor uses EXPECT_EQ because the
// ASSERT macros return from the function and do not compile in a constructor.
struct Server {
  std::string port = port_name("pl");
  Asker e;
  Server() { EXPECT_EQ(e.Create(port.c_str(), 1, 2, 4096, MODE_SYMSERVER), 0u); }
};

// A token of 0 makes an answer that names no callback.
WireMessage answer(uint32_t token, uint32_t command = 1) {
  WireMessage m;
  m.mode = IS_ANSWER;
  m.callback = token;
  m.command = command;
  return m;
}

}  // namespace

TEST(PollDispatch, PlaceGetsMessagesButNeverAnswersWithACallback) {
  Server s;
  uint32_t token = Cipc::register_answer_function(&plain_answer);
  ASSERT_NE(token, 0u);
  EXPECT_EQ(Cipc::register_answer_function(&plain_answer), token);
  plain_answers = 0;
  WireMessage plain;
  plain.command = 42;
  WireMessage uncalled = answer(0, 43);  // an answer without callback is an ordinary message
  RawPeer peer(s.port, concat({answer(token), plain, uncalled}), 1 << 20, 0, 500);
  ipc_hdr* place = nullptr;
  uint32_t rc = E_TimedOut;
  // Only a timeout is retried, for about 10 seconds at most. The answer with the token is sent
  // first, so its callback has run by the time command 42 reaches place.
  for (int i = 0; i < 100 && rc == E_TimedOut; ++i) rc = s.e.poll(100, &place);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(plain_answers, 1);
  EXPECT_EQ(place->command, 42u);
  place = nullptr;
  rc = s.e.poll(5000, &place);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(place->command, 43u);
  // Both messages were handed out through place, so the recorder logged neither of them.
  EXPECT_TRUE(s.e.messages.empty());
}

TEST(PollDispatch, MemberTokensApplyOnlyToTheirEndpointClass) {
  Server s;
  TraceCapture trace;
  uint32_t mine = Cipc::register_answer_member<&Asker::on_answer>();
  uint32_t other = Cipc::register_answer_member<&Other::on_other>();
  ASSERT_NE(mine, other);
  EXPECT_EQ(Cipc::register_answer_member<&Asker::on_answer>(), mine);
  // Command 1 carries a token of the endpoint's own class and goes to on_answer. Command 2 has a
  // token of another class and command 3 one that was not registered, so both fall back to
  // ordinary messages, each with a trace line.
  RawPeer peer(s.port, concat({answer(mine, 1), answer(other, 2), answer(0x7FFF0000, 3)}));
  ASSERT_TRUE(poll_until(s.e, [&] { return s.e.messages.size() == 2; }));
  EXPECT_EQ(s.e.member_answers, 1);
  EXPECT_EQ(s.e.messages[0].command, 2u);
  EXPECT_EQ(s.e.messages[1].command, 3u);
  EXPECT_EQ(trace.count("is not registered here - delivered as a message"), 2);
}

TEST(PollDispatch, ThrowingCallbacksDoNotEndTheLoop) {
  Server s;
  TraceCapture trace;
  s.e.on_message = [](ipc_hdr* h) -> uint32_t {
    if (h->command == 1) throw std::runtime_error("host fault");
    return 0;
  };
  // Throws an int, so a handler that caught only std::exception would let it through.
  uint32_t token = Cipc::register_answer_function([](ipc_hdr*) -> uint32_t { throw 5; });
  WireMessage one, two;
  one.command = 1;
  two.command = 2;
  RawPeer peer(s.port, concat({one, answer(token, 9), two}));
  // The recorder counts command 1 although its handler threw, and the answer goes to its callback
  // instead. The second entry is therefore command 2, which arrives only if the loop outlived both
  // throws.
  ASSERT_TRUE(poll_until(s.e, [&] { return s.e.messages.size() == 2; }));
  EXPECT_EQ(s.e.messages[1].command, 2u);
  EXPECT_TRUE(trace.contains("callback() caused an exception"));
  EXPECT_TRUE(trace.contains("a call to the specified callback address caused an exception"));
}

TEST(PollDispatch, ExitRequestedFromCallbackEndsPoll) {
  Server s;
  TraceCapture trace;
  s.e.on_message = [](ipc_hdr*) { return E_ExitRequested; };
  RawPeer peer(s.port, WireMessage{}.bytes(), 1 << 20, 0, 300);
  uint32_t rc = E_TimedOut;
  for (int i = 0; i < 100 && rc == E_TimedOut; ++i) rc = s.e.poll(100);
  EXPECT_EQ(rc, E_ExitRequested);
  EXPECT_TRUE(trace.contains("err==E_ExitRequested"));
}

TEST(PollDispatch, ExitRequestedFromDisconnectReportEndsPoll) {
  Server s;
  s.e.on_disconnect = [] { return E_ExitRequested; };
  RawPeer peer(s.port, WireMessage{}.bytes());
  uint32_t rc = E_TimedOut;
  // A result of 0 is retried as well, because the message is served before the disconnect and only
  // the disconnect report asks for the exit.
  for (int i = 0; i < 100 && (rc == E_TimedOut || rc == 0); ++i) rc = s.e.poll(100);
  EXPECT_EQ(rc, E_ExitRequested);
  EXPECT_EQ(s.e.disconnects.size(), 1u);
}

TEST(PollDispatch, UserEvents) {
  Server s;
  platform::Handle a = platform::create_event(false), b = platform::create_event(false);
  platform::Handle c = platform::create_event(false);
  EXPECT_EQ(s.e.add_user_event(nullptr, 1), E_NullPointer);
  EXPECT_EQ(s.e.add_user_event(a, 11), 0u);
  EXPECT_EQ(s.e.add_user_event(b, 22), 0u);
  EXPECT_EQ(s.e.add_user_event(c, 33), E_2ManyEvents);
  // One wait object for the pipe instance plus the two accepted events; the refused third leaves
  // the count alone.
  EXPECT_EQ(s.e.wait_count, 3);
  EXPECT_EQ(s.e.poll(0), E_TimedOut);  // the instance's first connect starts; nothing else is signalled
  EXPECT_EQ(s.e.poll(0), E_TimedOut);
  platform::set_event(b);
  s.e.on_user_event = [&](uint32_t code) {
    platform::reset_event(code == 11 ? a : b);
    return code == 11 ? E_ExitRequested : 0;
  };
  // b was signalled first, yet a was added first and is served first. The exit it requests ends
  // the poll with b still signalled for the next one.
  platform::set_event(a);
  EXPECT_EQ(s.e.poll(1000), E_ExitRequested);  // the lower position first
  EXPECT_EQ(s.e.user_events, std::vector<uint32_t>({11}));
  s.e.on_user_event = [&](uint32_t) -> uint32_t {
    // The reset must come before the throw: with b still signalled the loop would serve it again,
    // and code 22 would be recorded more than once.
    platform::reset_event(b);
    throw std::runtime_error("x");
  };
  EXPECT_EQ(s.e.poll(200), E_TimedOut);  // b fired and threw; the loop went on
  EXPECT_EQ(s.e.user_events, std::vector<uint32_t>({11, 22}));
  for (auto h : {a, b, c}) platform::close_handle(h);
}

// The largest wait set an endpoint may have: its last user event still wakes a running poll, and messages
// posted by several threads while it waits all arrive, each poster's in its order.
TEST(PollDispatch, AFullWaitSetServesItsLastUserEventAndEveryPostedMessage) {
  // The single pipe instance takes one place in the wait set, which leaves the rest for user
  // events.
  constexpr uint32_t kUserEvents = CIPC_MAX_WAIT_OBJECTS - 1;
  Recorder e;
  ASSERT_EQ(e.Create(port_name("pf").c_str(), 1, kUserEvents, 4096, MODE_SYMSERVER), 0u);
  std::vector<platform::Handle> events;
  for (uint32_t i = 0; i < kUserEvents; ++i) {
    events.push_back(platform::create_event(false));
    // Codes start at 100, so the handler finds the event to reset at code - 100.
    ASSERT_EQ(e.add_user_event(events.back(), 100 + i), 0u);
  }
  platform::Handle one_more = platform::create_event(false);
  EXPECT_EQ(e.add_user_event(one_more, 0), E_2ManyEvents);
  EXPECT_EQ(e.wait_count, CIPC_MAX_WAIT_OBJECTS);
  EXPECT_EQ(e.poll(0), E_TimedOut);  // also gives this thread its queue

  e.on_user_event = [&](uint32_t code) {
    platform::reset_event(events[code - 100]);
    return E_ExitRequested;
  };
  std::thread setter([&] {
    // Gives the poll below time to be waiting already when the last event is set.
    platform::sleep_ms(20);
    platform::set_event(events.back());
  });
  EXPECT_EQ(e.poll(10000), E_ExitRequested);
  setter.join();
  EXPECT_EQ(e.user_events, std::vector<uint32_t>({100 + kUserEvents - 1}));

  constexpr int kPosters = 4, kEach = 500;
  // next[p] is the wparam expected from poster p, which numbers its messages from 0.
  int next[kPosters] = {}, received = 0;
  bool in_order = true;
  e.on_window_message = [&](ipc_msg* m) {
    const int poster = int(m->message - 0x400);
    // The range check stands before the index, so an unexpected message number clears in_order
    // without touching next. Message 0x402, for example, belongs to poster 2.
    in_order &= poster >= 0 && poster < kPosters && m->wparam == uintptr_t(next[poster]++);
    // The handler requests the exit on message 2000, which is 4 posters times 500.
    return ++received == kPosters * kEach ? E_ExitRequested : 0;
  };
  // Taken here because the posters must address the polling thread's queue; inside their lambda
  // the call would give their own id.
  const uint32_t me = platform::current_thread_id();
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(platform::post_thread_message(me, 0x400 + p, i, 0));
    });
  uint32_t rc = 0;
  // Any status but 0 ends the loop, so a lost message shows up as E_TimedOut after 10 quiet
  // seconds, not as a hang.
  while ((rc = e.poll(10000)) == 0) {
  }
  for (std::thread& t : posters) t.join();
  EXPECT_EQ(rc, E_ExitRequested);
  EXPECT_EQ(received, kPosters * kEach);
  EXPECT_TRUE(in_order);
  for (platform::Handle h : events) platform::close_handle(h);
  platform::close_handle(one_more);
}

TEST(PollDispatch, ThreadMessagesReachOnWindowsMessage) {
  Server s;
  platform::Message m;
  platform::peek_message(&m, false);  // gives this thread its queue
  ASSERT_TRUE(platform::post_thread_message(platform::current_thread_id(), 0x401, 0, 0));
  ASSERT_TRUE(platform::post_thread_message(platform::current_thread_id(), 0x402, 0, 0));
  ASSERT_TRUE(platform::post_thread_message(platform::current_thread_id(), 0x403, 0, 0));
  // Exiting on 0x402 leaves 0x403 in the queue.
  s.e.on_window_message = [](ipc_msg* msg) { return msg->message == 0x402 ? E_ExitRequested : 0; };
  EXPECT_EQ(s.e.poll(1000), E_ExitRequested);
  EXPECT_EQ(s.e.window_messages, std::vector<uint32_t>({0x401, 0x402}));
  // What stayed queued is served with the next input (Windows wakes the wait for new input only).
  s.e.on_window_message = nullptr;
  ASSERT_TRUE(platform::post_thread_message(platform::current_thread_id(), 0x404, 0, 0));
  EXPECT_EQ(s.e.poll(100), E_TimedOut);
  EXPECT_EQ(s.e.window_messages, std::vector<uint32_t>({0x401, 0x402, 0x403, 0x404}));
}

TEST(PollDispatch, TimeOutZeroAndBadEndpoints) {
  Server s;
  EXPECT_EQ(s.e.poll(0), E_TimedOut);
  EXPECT_EQ(s.e.poll(0), E_TimedOut);
  s.e.magic = 1;
  EXPECT_EQ(s.e.poll(0), E_BadMagic);
  // Put back before s goes out of scope, so the endpoint is torn down with its proper magic.
  s.e.magic = CIPC_ENDPOINT_MAGIC;
}

TEST(PollDispatch, CallbackProtectionIsReleasedOnlyWhileWaiting) {
  Server s;
  TraceCapture trace;
  CipcLock cbp;
  s.e.callback_protection = &cbp;
  // The poll is entered with the lock held. The traces show it leaving and entering again, so the
  // lock is held once more on return and the leave below balances this enter.
  cbp.enter();
  EXPECT_EQ(s.e.poll(0), E_TimedOut);
  cbp.leave();
  EXPECT_TRUE(trace.contains("Have left critical section"));
  EXPECT_TRUE(trace.contains("Have entered critical section"));
  EXPECT_FALSE(trace.contains("use count not"));
}
