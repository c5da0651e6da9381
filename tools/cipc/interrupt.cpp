#include "interrupt.h"

#include <atomic>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <fcntl.h>
#  include <signal.h>
#  include <unistd.h>
#endif

namespace {

// Lock-free, so both a signal handler and Windows' console handler thread may set it.
std::atomic<bool> g_interrupted{false};

#if defined(_WIN32)
HANDLE g_event = nullptr;

BOOL WINAPI on_console_event(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  // A second interrupt goes to the default handler, which ends the process.
  if (g_interrupted.exchange(true)) return FALSE;
  SetEvent(g_event);
  return TRUE;
}
#else
int g_pipe[2] = {-1, -1};

// Only async-signal-safe calls here: the poll loop sees the pipe readable. A second interrupt (the loop is
// stuck, e.g. in an answer to a peer that reads nothing) ends the process as the signal's default does.
void on_signal(int number) {
  if (g_interrupted.exchange(true)) {
    signal(number, SIG_DFL);
    raise(number);
    return;
  }
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(g_pipe[1], &byte, 1);
}
#endif

}  // namespace

ipc_waitable interrupt_event() {
#if defined(_WIN32)
  ipc_waitable event = nullptr;
  if (ipc_event_create(0, &event) != 0) return nullptr;
  g_event = static_cast<HANDLE>(event);
  SetConsoleCtrlHandler(on_console_event, TRUE);
  return event;
#else
  if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  ipc_waitable object = nullptr;
  if (ipc_waitable_from_fd(g_pipe[0], &object) != 0) return nullptr;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return object;
#endif
}

bool interrupted() { return g_interrupted; }
