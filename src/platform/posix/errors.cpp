// Last error and the one errno → Windows system error code table of the posix backend. Call sites remap
// where an errno means something else in their context (a failed connect with EAGAIN is a busy pipe, a send
// to a vanished peer is 232 where a receive is 109).
#include <cerrno>

#include "platform/posix/objects.h"

namespace platform {
namespace {
thread_local uint32_t t_last_error = 0;
}

uint32_t get_last_error() { return t_last_error; }
void set_last_error(uint32_t code) { t_last_error = code; }

namespace posix {
namespace {

struct ErrnoCode {
  int err;
  uint32_t code;
};

constexpr ErrnoCode kErrnoTable[] = {
    {ENOENT, kErrorFileNotFound},          {ECONNREFUSED, kErrorFileNotFound},
    {EACCES, kErrorAccessDenied},          {EPERM, kErrorAccessDenied},
    {EBADF, kErrorInvalidHandle},          {ENOTSOCK, kErrorInvalidHandle},
    {ENOMEM, kErrorNotEnoughMemory},       {ENOBUFS, kErrorNotEnoughMemory},
    {EMFILE, 4 /* ERROR_TOO_MANY_OPEN_FILES */}, {ENFILE, 4},
    {EINVAL, kErrorInvalidParameter},      {EFAULT, 487 /* ERROR_INVALID_ADDRESS */},
    {EPIPE, kErrorNoData},                 {ECONNRESET, kErrorBrokenPipe},
    {ECONNABORTED, kErrorBrokenPipe},      {ENOTCONN, kErrorPipeNotConnected},
    {EADDRINUSE, kErrorPipeBusy},          {EAGAIN, kErrorPipeBusy},
    {ETIMEDOUT, kErrorSemTimeout},         {ENAMETOOLONG, 206 /* ERROR_FILENAME_EXCED_RANGE */},
    {EINTR, kErrorOperationAborted},       {ECANCELED, kErrorOperationAborted},
    {ENOSYS, kErrorNotSupported},          {EOPNOTSUPP, kErrorNotSupported},
    {EHOSTUNREACH, kErrorBadNetPath},      {ENETUNREACH, kErrorBadNetPath},
};

constexpr uint32_t kErrorGenFailure = 31;

}  // namespace

uint32_t map_errno(int err) {
  for (const ErrnoCode& e : kErrnoTable)
    if (e.err == err) return e.code;
  return kErrorGenFailure;
}

bool fail_errno() { return fail(map_errno(errno)); }

}  // namespace posix
}  // namespace platform
