// The echo client: sends requests that want answers, prints each answer as it arrives through an answer
// callback, checks that it came back unchanged, and finally asks the server to stop.
//   echo_client [PORT]          (default port "cipc_echo"); exit code 0 when every answer came back
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cipc/cipc.h"

constexpr uint32_t kStop = 0xFFFF;

struct Request {
  std::string text;
  const char* extension;  // optional 32-byte side text, or none
};

class EchoClient : public Cipc {
 public:
  std::vector<std::vector<char>> sent;  // payload of request i
  size_t answered = 0;

  // Named in every request's adata.callback (as a token): each answer comes here, not to callback().
  uint32_t on_answer(ipc_hdr* answer) {
    const std::vector<char>& expected = sent.at(answer->command);
    bool same = size_t(answer->data_length) == expected.size() &&
                (expected.empty() || std::memcmp(answer->data, expected.data(), expected.size()) == 0);
    std::printf("client: answer %u, %d bytes, %s\n", answer->command, answer->data_length, same ? "intact" : "CHANGED");
    if (same) ++answered;
    return answered == sent.size() ? E_ExitRequested : 0;
  }
};

int main(int argc, char** argv) {
  const char* server = argc > 1 ? argv[1] : "cipc_echo";
  EchoClient client;
  // A client-only endpoint has no pipe of its own: answers come back over the connection it opens.
  std::string me = "echo_client_" + std::to_string(ipc_current_thread_id());
  if (uint32_t rc = client.Create(me.c_str(), 1, 0, 0, MODE_CLIENTONLY)) {
    std::fprintf(stderr, "client: %s\n", errstr(int32_t(rc)));
    return 1;
  }
  const uint32_t token = Cipc::register_answer_member<&EchoClient::on_answer>();

  std::vector<Request> requests = {{"hello", nullptr}, {"with a side note", "note"}, {"", "only an extension"},
                                   {std::string(1 << 20, 'x'), nullptr}};
  for (uint32_t i = 0; i < requests.size(); ++i) {
    client.sent.emplace_back(requests[i].text.begin(), requests[i].text.end());
    ipc_hdr h{};
    h.command = i;
    h.mode = WANTS_ANSWER;
    h.adata.callback = token;
    h.data = client.sent[i].empty() ? nullptr : client.sent[i].data();
    h.data_length = int32_t(client.sent[i].size());
    uint32_t rc = requests[i].extension ? client.send(nullptr, server, &h, requests[i].extension)
                                        : client.send(nullptr, server, &h);
    if (rc != 0) {
      std::fprintf(stderr, "client: send to %s failed: %s\n", server, errstr(int32_t(rc)));
      return 1;
    }
    std::printf("client: request %u sent, %d bytes\n", i, int(client.sent[i].size()));
  }

  uint32_t rc = 0;
  while ((rc = client.poll(10000)) != E_ExitRequested) {
    if (rc == E_TimedOut) {
      std::fprintf(stderr, "client: %zu of %zu answers came back\n", client.answered, client.sent.size());
      return 1;
    }
  }
  ipc_hdr stop{};
  stop.command = kStop;
  client.send(nullptr, server, &stop);
  std::printf("client: all %zu answers came back\n", client.answered);
  return 0;
}
