/* Legacy debug print: plain functions writing straight to the trace viewer's local pipes, apart from the trace
 * client (no mask, no sinks). DebugPrint sends printf text to "\\.\pipe\Debug"; DebugPrintC sends lines with
 * time, process id, place and level to "\\.\pipe\DebugA1". No function takes a lock: callers printing from
 * several threads serialise their calls. Formats are printf's, with the Windows run-time's integer size prefixes
 * I64, I32 and I (pointer-sized) read alike on every platform. Without a running viewer every print returns -1
 * at once. A viewer that stops reading makes a print wait at most 1 s and fail; the prints of the next 10 s to
 * that pipe then return -1 at once. */
#ifndef CIPC_DEBUGPRINT_H
#define CIPC_DEBUGPRINT_H

#include "cipc/export.h"

CIPC_BEGIN_C

/* printf into at most 999 characters, sent in pieces: up to and including each line break, and at most 250
 * characters of a longer run (then a line feed of its own). Returns the formatted length, or -1 when the text
 * was cut at 999 characters or could not be sent. */
CIPC_API int DebugPrint(const char* format, ...);

/* printf into a new malloc'ed block of 1000 bytes (at most 999 characters); null without memory. The result
 * is meant for DebugPrintC, which frees it. */
CIPC_API char* DebugPrintA(const char* format, ...);

/* Sends text (owned: always freed with free, also on failure) as messages of header, piece and a zero byte;
 * pieces end at a line break or after 120 characters. level 1..5: FATAL, ERROR, WARNING, VERBOSE, DEBUG
 * (low 16 bits; other values UNKNOWN). The module is name up to its first ':' or ' '.
 * Returns 0, -1 for a null text or no viewer, -2 when a write failed (the next call reconnects). */
CIPC_API int DebugPrintC(int level, const char* name, const char* file, int line, char* text);

/* 1 when the low four bits of the print mask are at least those of level, else 0. The print functions do not
 * consult the mask: callers test DebugCheck themselves. */
CIPC_API int DebugCheck(unsigned level);

/* 0 reads the print mask (initially -13, low bits 3); any other value replaces it and is returned. */
CIPC_API int DebugMask(int mask);

/* Closes both pipes. Returns the result of closing the DebugA1 connection (non-zero on success), or -1 when it
 * was not open. */
CIPC_API int CloseDebugPrint(void);

CIPC_END_C

#endif
