// Names of the exception codes the reports show.
#include "cipc/crash.h"

namespace UnhandledException {

// Matches the full 32-bit code, severity bits included: 0x80000003 is a breakpoint, but 0xC0000003
// falls through to the default text. Every path returns a string literal, so the result is never
// null, needs no freeing and costs no allocation.
const char* exceptionName(uint32_t code) {
  switch (code) {
    case 0x40010005: return "DBG CONTROL C ";
    case 0x80000002: return "DATATYPE MISALIGNMENT";
    case 0x80000003: return "BREAKPOINT";
    case 0x80000004: return "SINGLE STEP";
    case 0xC0000005: return "ACCESS VIOLATION";
    case 0xC0000006: return "IN PAGE ERROR";
    case 0xC000001D: return "ILLEGAL INSTRUCTION";
    case 0xC0000025: return "NONCONTINUABLE EXCEPTION";
    case 0xC0000026: return "INVALID DISPOSITION";
    case 0xC000008C: return "ARRAY BOUNDS EXCEEDED";
    case 0xC000008D: return "FLT DENORMAL OPERAND";
    case 0xC000008E: return "FLT DIVIDE BY ZERO";
    case 0xC000008F: return "FLT INEXACT RESULT";
    case 0xC0000090: return "FLT INVALID OPERATION";
    case 0xC0000091: return "FLT OVERFLOW";
    case 0xC0000092: return "FLT STACK CHECK";
    case 0xC0000093: return "FLT UNDERFLOW";
    case 0xC0000094: return "INT DIVIDE BY ZERO";
    case 0xC0000095: return "INT OVERFLOW";
    case 0xC0000096: return "PRIV INSTRUCTION";
    // On Linux this code comes from a SIGSEGV that exceptionFromSignal was told is a stack
    // overflow.
    case 0xC00000FD: return "STACK OVERFLOW";
    default: return "<unkown exception>";
  }
}

}  // namespace UnhandledException
