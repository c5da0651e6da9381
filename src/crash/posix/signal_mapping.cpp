// How a signal becomes the Windows-shaped exception record that the report shows.
#include "crash/crash_rules.h"
#include "crash/posix/crash_posix.h"

namespace crash {

namespace {

// A si_code outside the listed cases gets the same value as FPE_FLTINV, so only signalCode in the
// record still tells the two apart.
uint32_t fpeCode(int siCode) {
  switch (siCode) {
    case FPE_INTDIV: return kIntDivideByZero;
    case FPE_INTOVF: return 0xC0000095;
    case FPE_FLTDIV: return 0xC000008E;
    case FPE_FLTOVF: return 0xC0000091;
    case FPE_FLTUND: return 0xC0000093;
    case FPE_FLTRES: return 0xC000008F;
    case FPE_FLTINV: return 0xC0000090;
    case FPE_FLTSUB: return 0xC000008C;
    default: return 0xC0000090;  // an unspecified floating-point fault
  }
}

}  // namespace

ExceptionRecord exceptionFromSignal(int signo, int siCode, uint64_t faultAddress, uint64_t pc, bool writeAccess,
                                    bool stackOverflow) {
  ExceptionRecord r;
  r.address = pc;
  r.signal = signo;
  r.signalCode = siCode;
  r.faultAddress = faultAddress;
  switch (signo) {
    case SIGSEGV:
    case SIGBUS:
      // The stackOverflow flag counts for SIGSEGV alone: a SIGBUS stays an access violation even
      // when it is set.
      r.code = signo == SIGSEGV && stackOverflow ? kStackOverflow : kAccessViolation;
      // writeFirstLine prints its access text only for an access violation with exactly two
      // parameters, the first 0 (read) or 1 (write) and the second the address.
      r.numberParameters = 2;
      r.information[0] = writeAccess ? 1 : 0;
      r.information[1] = faultAddress;
      break;
    case SIGFPE:
      r.code = fpeCode(siCode);
      break;
    case SIGILL:
      r.code = kIllegalInstruction;
      break;
    case SIGTRAP:
      r.code = 0x80000003;
      break;
    default:
      // Other signals get code 0, and r.signal still identifies them.
      r.code = 0;
      break;
  }
  return r;
}

bool looksLikeStackOverflow(uint64_t faultAddress, uint64_t guardLow, uint64_t guardHigh) {
  // The upper bound is exclusive: for 0x1000 to 0x2000, 0x1fff matches and 0x2000 does not. An
  // empty range such as 0 to 0 matches no address.
  return guardLow < guardHigh && faultAddress >= guardLow && faultAddress < guardHigh;
}

}  // namespace crash
