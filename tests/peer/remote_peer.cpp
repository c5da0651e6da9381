// Peer process of the remote-node tests, run inside a test "host" (a namespace):
//   ask <node> <port> <bytes> [<own_port>]  sends <bytes> of a pattern that wants an answer to <node>\<port>,
//                                           from a client-only endpoint, or from a server-mode endpoint serving
//                                           <own_port> (the answer then comes over a connection of its own);
//                                           checks that the answer carries the same bytes; destroys the endpoint
//                                           and checks that no remote shell child is left.
//   ask-exit <node> <port> <bytes>          the same from a client-only endpoint, then prints "shell <pid>" for
//                                           each remote shell child and exits without destroying the endpoint.
// Prints "send <status>" when the send fails. Exit 0 success, 3 create failed, 4 send failed, 5 no answer,
// 6 answer differs, 7 a remote shell child stayed (or none ran).
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cipc/cipc.h"
#include "platform/platform.h"

namespace {

uint32_t fnv1a(const void* data, size_t n) {
  uint32_t h = 2166136261u;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// This process's children (any state, zombies included) whose program is ssh.
std::vector<std::string> ssh_children_list() {
  std::vector<std::string> found;
  const std::string self = std::to_string(getpid());
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* e = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string pid, comm, state, ppid;
    if (stat >> pid >> comm >> state >> ppid && ppid == self && comm == "(ssh)") found.push_back(pid);
  }
  closedir(proc);
  return found;
}

int ssh_children() { return int(ssh_children_list().size()); }

int ask(int argc, char** argv, bool exit_without_destroy) {
  if (argc < 5) return 2;
  const std::string node = argv[2], port = argv[3];
  const size_t bytes = size_t(std::atoll(argv[4]));
  const bool server_mode = argc > 5;
  auto asker = std::make_unique<Cipc>();
  if (asker->Create(server_mode ? argv[5] : "rcli", server_mode ? 2 : 1, 0, 4096,
                    server_mode ? MODE_SYMSERVER : MODE_CLIENTONLY) != 0)
    return 3;
  std::vector<uint8_t> payload(bytes);
  for (size_t i = 0; i < bytes; ++i) payload[i] = uint8_t(i * 131 + (i >> 8));
  ipc_hdr h{};
  h.command = 7;
  h.mode = WANTS_ANSWER;
  h.data = payload.data();
  h.data_length = int32_t(bytes);
  if (const uint32_t rc = asker->send(node.c_str(), port.c_str(), &h)) {
    std::printf("send 0x%X\n", rc);
    return 4;
  }
  ipc_hdr* answer = nullptr;
  const uint64_t deadline = platform::tick_ms() + 60000;
  while ((!answer || !(answer->mode & IS_ANSWER)) && platform::tick_ms() < deadline) {
    answer = nullptr;
    asker->poll(1000, &answer);  // returns once it stored a message
  }
  if (!answer || !(answer->mode & IS_ANSWER)) return 5;
  if (answer->data_length != int32_t(bytes) || fnv1a(answer->data, answer->data ? bytes : 0) != fnv1a(payload.data(), bytes))
    return 6;

  if (exit_without_destroy) {
    for (const std::string& pid : ssh_children_list()) std::printf("shell %s\n", pid.c_str());
    std::fflush(stdout);
    std::_Exit(0);
  }
  const int shells = ssh_children();
  asker.reset();
  for (int i = 0; i < 200 && ssh_children() > 0; ++i) platform::sleep_ms(50);
  std::printf("shells %d then %d\n", shells, ssh_children());
  return shells >= 1 && ssh_children() == 0 ? 0 : 7;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "ask" || mode == "ask-exit") return ask(argc, argv, mode == "ask-exit");
  return 2;
}
