// Named pipes on Windows: thin calls of the real API. Writes go through an internal OVERLAPPED with an event of
// the calling thread and wait for it, which is right for synchronous handles and for overlapped handles that
// have a read pending at the same time.
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "platform/platform.h"

static_assert(sizeof(platform::Overlapped) == sizeof(OVERLAPPED) &&
                  offsetof(platform::Overlapped, event) == offsetof(OVERLAPPED, hEvent),
              "platform::Overlapped is passed on as OVERLAPPED");

namespace platform {

struct PipeSecurity {
  SECURITY_ATTRIBUTES attributes;
};

namespace {

OVERLAPPED* native(Overlapped* ov) { return reinterpret_cast<OVERLAPPED*>(ov); }

// The calling thread's event for the writes' internal OVERLAPPED, closed when the thread ends.
struct WriteEvent {
  ~WriteEvent() {
    if (handle) CloseHandle(handle);
  }
  HANDLE get() {
    if (!handle) handle = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return handle;
  }
  HANDLE handle = nullptr;
};

thread_local WriteEvent t_write_event;

// The calling thread's buffer for gathered writes that are copied, made on its first such write.
struct GatherCopy {
  char* get() {
    if (!bytes) bytes.reset(new (std::nothrow) char[kGatherCopyLimit]);
    return bytes.get();
  }
  std::unique_ptr<char[]> bytes;
};

thread_local GatherCopy t_gather_copy;

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The end of the path segment that starts at `at`.
const char* segment_end(const char* at) {
  while (*at && !is_separator(*at)) ++at;
  return at;
}

// A name segment the system opens as written: not empty, and not ending in a dot or space, which it drops
// (so "..", and "x." meaning "x").
bool is_plain_segment(const char* begin, const char* end) { return end > begin && end[-1] != '.' && end[-1] != ' '; }

// Whether a client path is a pipe path in the one form the system opens as written: "\\NODE\pipe\NAME", the node one
// plain segment (or ".") without wildcards. The system reads '/' as '\', folds ".." and empty segments, and drops a
// segment's trailing dots and spaces before it opens a path: "\\.\pipe\..\C:\x" is the file C:\x, a node "C:\dir" makes
// the path a file's, and "\\?\pipe\X", "\\.\pipe\\X" or "\\.\pipe\X." are the pipe X under another name. The names come
// from peers when we answer them.
bool is_pipe_path(const char* path) {
  if (!path || !is_separator(path[0]) || !is_separator(path[1])) return false;
  const char* node = path + 2;
  const char* node_end = segment_end(node);
  if (!*node_end || !(is_plain_segment(node, node_end) || (node_end - node == 1 && *node == '.'))) return false;
  if (std::find_first_of(node, node_end, "?*", "?*" + 2) != node_end) return false;
  if (_strnicmp(node_end + 1, "pipe", 4) != 0 || !is_separator(node_end[5])) return false;
  const char* segment = node_end + 6;
  for (;;) {
    const char* end = segment_end(segment);
    if (!is_plain_segment(segment, end)) return false;
    if (!*end) return true;
    segment = end + 1;
  }
}

}  // namespace

Handle create_named_pipe(const char* name, uint32_t open_mode, uint32_t pipe_mode, uint32_t max_instances,
                         uint32_t out_buffer_size, uint32_t in_buffer_size, uint32_t default_timeout_ms,
                         const PipeSecurity* security) {
  SECURITY_ATTRIBUTES* sa = security ? const_cast<SECURITY_ATTRIBUTES*>(&security->attributes) : nullptr;
  return CreateNamedPipeA(name, open_mode, pipe_mode, max_instances, out_buffer_size, in_buffer_size,
                          default_timeout_ms, sa);
}

bool connect_named_pipe(Handle pipe, Overlapped* ov) { return ConnectNamedPipe(pipe, native(ov)) != FALSE; }

bool disconnect_named_pipe(Handle pipe) { return DisconnectNamedPipe(pipe) != FALSE; }

bool pipe_peer_gone(Handle pipe) {
  if (PeekNamedPipe(pipe, nullptr, 0, nullptr, nullptr, nullptr)) return false;
  DWORD code = GetLastError();
  return code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA || code == ERROR_PIPE_NOT_CONNECTED;
}

Handle create_file(const char* path, uint32_t access, uint32_t flags) {
  if (!is_pipe_path(path)) {
    SetLastError(ERROR_BAD_PATHNAME);
    return INVALID_HANDLE_VALUE;
  }
  // Identification only: whoever serves the pipe (a peer named in a message we answer, or anyone who made the
  // trace viewer's pipe first) may learn who we are, but not act as us. Without it the server could impersonate
  // this process's user, and a service account's token is worth stealing.
  return CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     flags | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
}

bool wait_named_pipe(const char* path, uint32_t timeout_ms) {
  if (!is_pipe_path(path)) {
    SetLastError(ERROR_BAD_PATHNAME);
    return false;
  }
  return WaitNamedPipeA(path, timeout_ms) != FALSE;
}

bool read_file(Handle h, void* buffer, uint32_t size, uint32_t* read, Overlapped* ov, ReadSpill) {
  DWORD n = 0;
  const BOOL ok = ReadFile(h, buffer, size, &n, native(ov));
  if (read) *read = n;
  return ok != FALSE;
}

bool read_file_later(Handle h, void* buffer, uint32_t size, Overlapped* ov, ReadSpill) {
  DWORD n = 0;
  if (!ReadFile(h, buffer, size, &n, native(ov)) && GetLastError() != ERROR_IO_PENDING) return false;
  SetLastError(ERROR_IO_PENDING);  // done at once or not, the result is in ov (its event is set)
  return false;
}

uint32_t read_spill_limit() { return 0; }  // ReadFile reads one buffer

bool write_file(Handle h, const void* buffer, uint32_t size, uint32_t* written, uint32_t timeout_ms) {
  OVERLAPPED ov{};
  ov.hEvent = t_write_event.get();
  if (!ov.hEvent) return false;
  DWORD n = 0;
  BOOL ok = WriteFile(h, buffer, size, &n, &ov);
  bool timed_out = false;
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    timed_out = WaitForSingleObject(ov.hEvent, timeout_ms) == WAIT_TIMEOUT;
    if (timed_out) CancelIoEx(h, &ov);
    ok = GetOverlappedResult(h, &ov, &n, TRUE);  // returns once the write, cancelled or not, has ended
    if (ok && n < size) ok = FALSE;              // cut short by the cancel
  }
  if (written) *written = n;
  if (!ok && timed_out) SetLastError(WAIT_TIMEOUT);
  return ok != FALSE;
}

bool write_file_gather(Handle h, const WritePiece* pieces, uint32_t count, uint32_t* written, uint32_t timeout_ms) {
  uint32_t ignored;
  if (!written) written = &ignored;
  *written = 0;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += pieces[i].size;
  // Up to a 64 KiB payload, one copy costs less than a second WriteFile (under Wine each is a round trip to
  // its server), and the reader is woken once.
  char* copy = total <= kGatherCopyLimit ? t_gather_copy.get() : nullptr;
  if (copy) {
    uint32_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
      if (pieces[i].size) std::memcpy(copy + at, pieces[i].data, pieces[i].size);
      at += pieces[i].size;
    }
    return at == 0 || write_file(h, copy, at, written, timeout_ms);
  }
  for (uint32_t i = 0; i < count; ++i) {
    const char* bytes = static_cast<const char*>(pieces[i].data);
    for (uint32_t done = 0; done < pieces[i].size;) {
      const uint32_t left = pieces[i].size - done, chunk = left < kWritePieceLimit ? left : kWritePieceLimit;
      uint32_t n = 0;
      const bool ok = write_file(h, bytes + done, chunk, &n, timeout_ms);
      done += n;
      *written += n;
      if (!ok) return false;
    }
  }
  return true;
}

bool get_overlapped_result(Handle h, Overlapped* ov, uint32_t* bytes) {
  DWORD n = 0;
  const BOOL ok = GetOverlappedResult(h, native(ov), &n, FALSE);
  if (bytes) *bytes = n;
  return ok != FALSE;
}

bool cancel_io(Handle h, Overlapped* ov) {
  if (!CancelIoEx(h, native(ov))) return false;
  if (ov) {
    DWORD n = 0;
    GetOverlappedResult(h, native(ov), &n, TRUE);  // returns when the cancelled operation has ended
  }
  return true;
}

const PipeSecurity* pipe_security() {
  // Everyone: read and write the pipe (FILE_GENERIC_READ | FILE_GENERIC_WRITE without
  // FILE_CREATE_PIPE_INSTANCE, so no one else can serve instances of our pipe); owner, SYSTEM and
  // administrators: full control. No one else gets WRITE_DAC or WRITE_OWNER. Not inheritable.
  static const char* const kSddl = "D:(A;;0x0012019B;;;WD)(A;;GA;;;OW)(A;;GA;;;SY)(A;;GA;;;BA)";
  static DWORD error = 0;
  static PipeSecurity* security = []() -> PipeSecurity* {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kSddl, SDDL_REVISION_1, &descriptor, nullptr)) {
      error = GetLastError();
      return nullptr;
    }
    auto* s = new PipeSecurity;  // process-wide, never freed
    s->attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
    s->attributes.lpSecurityDescriptor = descriptor;
    s->attributes.bInheritHandle = FALSE;
    return s;
  }();
  if (!security) SetLastError(error);
  return security;
}

}  // namespace platform
