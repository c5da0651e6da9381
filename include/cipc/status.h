/* Status codes and their texts.
 *
 * A status code is an unsigned 32-bit value: 0 for success, a Windows system error code exactly as the platform
 * delivered it, or one of the library's own codes. The library's codes are errors of facility 0x200 of the
 * shared code space, 0xE2000000 + number:
 *   bits 31-30 severity (0 success, 1 informational, 2 warning, 3 error), bit 29 customer flag (1),
 *   bit 28 reserved (0), bits 27-16 facility, bits 15-0 number.
 *
 * The text functions take the code as a signed 32-bit integer. sys_errstr and usr_errstr return constant names
 * valid for the life of the process, or NULL. errstr never returns NULL: a code without a name is written into
 * one process-wide buffer, valid until the next such call. errstr_ex tags the text with a severity letter and
 * writes it into a ring of four buffers: a text stays valid for four further non-zero calls. errstr and
 * errstr_ex take no lock; callers on several threads serialise them and copy texts they keep. The library's own
 * trace lines never use these buffers, so only the host's calls count.
 *
 * Usable from C (constants as CIPC_E_* macros) and C++ (constants E_* as constexpr). */
#ifndef CIPC_STATUS_H
#define CIPC_STATUS_H

#include <stdint.h>

#include "cipc/export.h"

/* The library's own codes. */
#define CIPC_NO_ERROR 0x00000000u
#define CIPC_E_InternalError 0xE2000001u   /* internal inconsistency, or a host callback raised an exception */
#define CIPC_E_ReadError 0xE2000002u       /* a pipe read failed without a system code */
#define CIPC_E_WriteError 0xE2000003u      /* a pipe write failed without a system code */
#define CIPC_E_CreateFile 0xE2000004u      /* creating or opening a pipe failed without a system code */
#define CIPC_E_BadPhase 0xE2000021u        /* a pipe instance's phase does not allow the step */
#define CIPC_E_NotUpYet 0xE2000026u        /* poll on an endpoint that is not in its working state */
#define CIPC_E_BadMagic 0xE2000032u        /* a record does not carry its validity mark */
#define CIPC_E_OutOfRange 0xE2000033u      /* a length, count or mode outside its range */
#define CIPC_E_MissingData 0xE2000035u     /* a required argument is missing */
#define CIPC_E_NoSuchObject 0xE2000036u    /* the target pipe does not exist */
#define CIPC_E_2ManyEvents 0xE2000038u     /* the poll list is full */
#define CIPC_E_TimedOut 0xE200003Cu        /* a wait ran out of time */
#define CIPC_E_ConnectFailed 0xE200003Du   /* connecting a client to a pipe instance went wrong */
#define CIPC_E_CreateObject 0xE200003Eu    /* creating an event failed without a system code */
#define CIPC_E_NoMemory 0xE2000050u        /* an allocation failed */
#define CIPC_E_NullPointer 0xE2000053u     /* a handle or pointer argument is null or invalid */
#define CIPC_E_ExitRequested 0xE2000065u   /* a callback asks the poll loop to end */
#define CIPC_E_NoOpSysSupport 0xE2000067u  /* the operating system is not supported */

CIPC_BEGIN_C

/* The system name of code (a Windows SDK symbol), or NULL. */
CIPC_API const char* sys_errstr(int32_t code);
/* The suite name of code (NO_ERROR and the library's own codes), or NULL. */
CIPC_API const char* usr_errstr(int32_t code);
/* The system name, else the suite name, else "Error_<signed decimal>[0x<hex>]". Never NULL. */
CIPC_API const char* errstr(int32_t code);
/* "[I]_NO_ERROR" for 0; else "[S]_" + system name, or "[<severity letter>]_" + suite name or numeric text.
 * Never NULL; texts longer than 59 characters are cut to 59. */
CIPC_API const char* errstr_ex(int32_t code);

CIPC_END_C

#ifdef __cplusplus
/* Folds another library's return codes first..last (either direction, both ends included) onto consecutive
 * codes from base: okCode gives 0 (tested first), other codes pass through unchanged. C++ linkage. */
CIPC_API uint32_t maplibcode(uint32_t base, int32_t code, int32_t okCode, int32_t first, int32_t last);

/* windows.h defines NO_ERROR as a macro with the same value; keep it when present. */
#ifndef NO_ERROR
constexpr uint32_t NO_ERROR = CIPC_NO_ERROR;
#endif
constexpr uint32_t E_InternalError = CIPC_E_InternalError;
constexpr uint32_t E_ReadError = CIPC_E_ReadError;
constexpr uint32_t E_WriteError = CIPC_E_WriteError;
constexpr uint32_t E_CreateFile = CIPC_E_CreateFile;
constexpr uint32_t E_BadPhase = CIPC_E_BadPhase;
constexpr uint32_t E_NotUpYet = CIPC_E_NotUpYet;
constexpr uint32_t E_BadMagic = CIPC_E_BadMagic;
constexpr uint32_t E_OutOfRange = CIPC_E_OutOfRange;
constexpr uint32_t E_MissingData = CIPC_E_MissingData;
constexpr uint32_t E_NoSuchObject = CIPC_E_NoSuchObject;
constexpr uint32_t E_2ManyEvents = CIPC_E_2ManyEvents;
constexpr uint32_t E_TimedOut = CIPC_E_TimedOut;
constexpr uint32_t E_ConnectFailed = CIPC_E_ConnectFailed;
constexpr uint32_t E_CreateObject = CIPC_E_CreateObject;
constexpr uint32_t E_NoMemory = CIPC_E_NoMemory;
constexpr uint32_t E_NullPointer = CIPC_E_NullPointer;
constexpr uint32_t E_ExitRequested = CIPC_E_ExitRequested;
constexpr uint32_t E_NoOpSysSupport = CIPC_E_NoOpSysSupport;
#endif

#endif
