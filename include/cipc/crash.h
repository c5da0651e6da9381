// Crash reporting: when the process fails (an access violation or segmentation fault, a division by zero, an
// illegal instruction, a stack overflow, an abort, a pure virtual call) the failing thread writes an entry to the
// exceptions log (code, name, address, module, access details and a walk of its stack), a minidump, and then a
// trace of the entry. Files go to <folder>/_Exceptions/<application>_exceptions.log and ..._minidump.dmp, where
// <folder> is ZT_STD_LOGFILES, else the common documents folder + "\Brenmoor\LogFiles" on Windows, or
// $XDG_STATE_HOME (default ~/.local/state) + "/Brenmoor/LogFiles" on Linux.
#pragma once

#include <cstdint>

#include "cipc/export.h"

namespace UnhandledException {

// Chooses the two report files, creates their folder and installs the process-wide handlers (Windows: the
// unhandled-exception filter, the vectored stack-overflow handler, the abort and pure-call handlers; Linux: the
// signal handlers and an alternate signal stack for the calling thread). traceName is accepted and not used:
// the application name comes from the executable's file name. Safe to call again: the files are chosen anew and
// the handlers stay installed. Nothing is installed when no folder can be found or created.
CIPC_API void setUnhandledExceptionFilter(const char* traceName);

// Gives the calling thread what it needs to report its own stack overflow: a 128 KiB alternate signal stack on
// Linux (kept if the thread has one already), a stack guarantee on Windows. Call it early in every thread of the
// host that may overflow its stack. true when the thread is prepared.
CIPC_API bool prepareThread();

// The name of an exception code ("ACCESS VIOLATION"); "<unkown exception>" for a code not in the table.
CIPC_API const char* exceptionName(uint32_t code);

// Full names of the two report files; empty until setUnhandledExceptionFilter has succeeded.
CIPC_API const char* logPath();
CIPC_API const char* dumpPath();

}  // namespace UnhandledException

namespace DBG {

// Installs the structured-exception translator for the calling thread where the toolchain can: it turns a
// structured exception into a thrown C++ object after reporting it. With g++ (mingw and Linux) no such hook exists;
// the call returns false and a failure is reported by the process-wide handler, after which the process ends.
CIPC_API bool installSETranslator();

}  // namespace DBG
