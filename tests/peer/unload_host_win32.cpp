// A host that loads cipc.dll at run time and frees it again: unload_host <case>
//   thread_exit  a worker thread sends through the library, the host frees it, then the worker ends
//   throw_after  the host frees the library and then throws and catches a C++ exception
// Exit code 0 when the host goes on as if it had never loaded the library; 1-9 name the step that failed.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "cipc/cipc.h"

namespace {

using CreateFn = uint32_t (*)(const char*, int, uint32_t, void**);
using DeleteFn = uint32_t (*)(void*);
using SendFn = uint32_t (*)(const char*, const char*, void*, ipc_hdr*);
using PollFn = uint32_t (*)(void*, uint32_t, uint32_t (*)(ipc_hdr*));

struct Library {
  HMODULE module = nullptr;
  CreateFn create = nullptr;
  DeleteFn destroy = nullptr;
  SendFn send = nullptr;
  PollFn poll = nullptr;

  bool load() {
    module = LoadLibraryA("cipc.dll");
    if (!module) return false;
    create = reinterpret_cast<CreateFn>(reinterpret_cast<void*>(GetProcAddress(module, "ipc_create_mode")));
    destroy = reinterpret_cast<DeleteFn>(reinterpret_cast<void*>(GetProcAddress(module, "ipc_delete")));
    send = reinterpret_cast<SendFn>(reinterpret_cast<void*>(GetProcAddress(module, "ipc_send")));
    poll = reinterpret_cast<PollFn>(reinterpret_cast<void*>(GetProcAddress(module, "ipc_poll")));
    return create && destroy && send && poll;
  }
};

Library lib;
char port[32];
HANDLE sent, release_worker;

uint32_t ignore(ipc_hdr*) { return 0; }

DWORD WINAPI worker(void*) {
  void* sender = nullptr;
  uint32_t rc = lib.create(port, 0, MODE_SENDONLY, &sender);
  ipc_hdr h;
  std::memset(&h, 0, sizeof h);
  h.command = 1;
  if (rc == 0) rc = lib.send(nullptr, port, sender, &h);
  lib.destroy(sender);
  SetEvent(sent);
  WaitForSingleObject(release_worker, INFINITE);
  return rc;  // the thread's end runs the library's per-thread clean-up
}

int thread_exit() {
  std::snprintf(port, sizeof port, "unload%lu", GetCurrentProcessId());
  void* server = nullptr;
  if (lib.create(port, 1, MODE_SYMSERVER, &server) != 0) return 2;
  sent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  release_worker = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE t = CreateThread(nullptr, 0, worker, nullptr, 0, nullptr);
  if (!t) return 3;
  while (WaitForSingleObject(sent, 0) != WAIT_OBJECT_0) lib.poll(server, 20, ignore);
  lib.poll(server, 100, ignore);
  lib.destroy(server);
  if (!FreeLibrary(lib.module)) return 4;
  SetEvent(release_worker);
  if (WaitForSingleObject(t, 20000) != WAIT_OBJECT_0) return 5;
  DWORD code = 1;
  GetExitCodeThread(t, &code);
  return code == 0 ? 0 : 6;
}

int throw_after() {
  if (!FreeLibrary(lib.module)) return 4;
  try {
    throw std::runtime_error("host's own");
  } catch (const std::exception& e) {
    return std::strcmp(e.what(), "host's own") == 0 ? 0 : 7;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !lib.load()) return 1;
  const std::string which = argv[1];
  if (which == "thread_exit") return thread_exit();
  if (which == "throw_after") return throw_after();
  return 9;
}
