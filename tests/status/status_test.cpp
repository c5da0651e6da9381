// Texts of status codes (errstr, errstr_ex, sys_errstr, usr_errstr) and maplibcode.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>

#include "cipc/status.h"

// C linkage keeps the name unmangled; the definition is compiled as C, and a C++ declaration would
// not link to it.
extern "C" const char* status_text_from_c(void);

namespace {

// Lets the tables hold codes as unsigned hex while the functions take signed ones: 0xE2001234 goes
// in as -503311820, the decimal that the numeric texts show.
int32_t s(uint32_t code) { return static_cast<int32_t>(code); }

struct TextCase {
  uint32_t code;
  const char* text;
};

TEST(Errstr, NamesOrNumericText) {
  const TextCase cases[] = {
      {0, "NO_ERROR"},
      {1, "ERROR_INVALID_FUNCTION"},
      {231, "ERROR_PIPE_BUSY"},
      {258, "WAIT_TIMEOUT"},
      {997, "ERROR_IO_PENDING"},
      {0x80070057, "E_INVALIDARG"},
      {0x80070002, "Error_-2147024894[0x80070002]"},  // facility-7 form of a system code: no entry
      {0xC0000005, "Error_-1073741819[0xC0000005]"},
      {0xE2000032, "E_BadMagic"},
      {0xE2001234, "Error_-503311820[0xE2001234]"},
      {0x80000000, "Error_-2147483648[0x80000000]"},  // the longest numeric text
      {4660, "Error_4660[0x1234]"},
  };
  // Numeric texts give the signed decimal, then the hex digits without leading zeros, so 4660
  // reads 0x1234. EXPECT_STREQ compares characters and also fails on a null result.
  for (const auto& c : cases) EXPECT_STREQ(errstr(s(c.code)), c.text) << std::hex << c.code;
}

TEST(Errstr, LibraryCodesHaveSuiteNamesOnly) {
  const TextCase cases[] = {
      {E_InternalError, "E_InternalError"}, {E_ReadError, "E_ReadError"},
      {E_WriteError, "E_WriteError"},       {E_CreateFile, "E_CreateFile"},
      {E_BadPhase, "E_BadPhase"},           {E_NotUpYet, "E_NotUpYet"},
      {E_BadMagic, "E_BadMagic"},           {E_OutOfRange, "E_OutOfRange"},
      {E_MissingData, "E_MissingData"},     {E_NoSuchObject, "E_NoSuchObject"},
      {E_2ManyEvents, "E_2ManyEvents"},     {E_TimedOut, "E_TimedOut"},
      {E_ConnectFailed, "E_ConnectFailed"}, {E_CreateObject, "E_CreateObject"},
      {E_NoMemory, "E_NoMemory"},           {E_NullPointer, "E_NullPointer"},
      {E_ExitRequested, "E_ExitRequested"}, {E_NoOpSysSupport, "E_NoOpSysSupport"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sys_errstr(s(c.code)), nullptr) << c.text;
    EXPECT_STREQ(usr_errstr(s(c.code)), c.text);
    EXPECT_STREQ(errstr(s(c.code)), c.text);
  }
  // Zero is a name of the suite table alone, so the NO_ERROR that errstr gives for 0 cannot come
  // from the system lookup. Code 1 is the opposite case: a system name that the suite lookup must
  // answer with null.
  EXPECT_EQ(sys_errstr(0), nullptr);
  EXPECT_STREQ(usr_errstr(0), "NO_ERROR");
  EXPECT_EQ(usr_errstr(1), nullptr);
  EXPECT_EQ(usr_errstr(s(0xE2001234)), nullptr);
  EXPECT_STREQ(status_text_from_c(), "E_BadMagic");
}

TEST(ErrstrEx, SeverityTags) {
  const TextCase cases[] = {
      {5, "[S]_ERROR_ACCESS_DENIED"},
      {0x80070057, "[S]_E_INVALIDARG"},  // system names are tagged S whatever their top bits
      {0xE2000032, "[E]_E_BadMagic"},
      {0xE2001234, "[E]_Error_-503311820[0xE2001234]"},
      {0x62001234, "[I]_Error_1644171828[0x62001234]"},
      {0xA2001234, "[W]_Error_-1577053644[0xA2001234]"},
      {4660, "[E]_Error_4660[0x1234]"},  // severity 0 shows as E
      {0, "[I]_NO_ERROR"},
  };
  for (const auto& c : cases) EXPECT_STREQ(errstr_ex(s(c.code)), c.text) << std::hex << c.code;
}

TEST(ErrstrEx, RingOfFourBuffers) {
  const char* texts[5];
  // These five codes have no names, so each text is numeric and differs in its last hex digit,
  // which shows whose text a buffer holds.
  for (int i = 0; i < 5; ++i) texts[i] = errstr_ex(s(0xE2001230 + i));
  // Compares addresses, not characters: the fifth call must hand out the first call's buffer. The
  // set below likewise counts distinct pointers.
  EXPECT_EQ(texts[0], texts[4]);
  EXPECT_EQ(std::set<const char*>(texts, texts + 4).size(), 4u);
  // A text survives three further calls; the fourth reuses its buffer.
  EXPECT_STREQ(texts[1], "[E]_Error_-503311823[0xE2001231]");
  EXPECT_STREQ(texts[4], "[E]_Error_-503311820[0xE2001234]");
}

// Codes 7, 8, 9 and 10 fill the four buffers and 11 comes round to the first. If the three calls
// with 0 took buffers too, 8 would already land on the first one. Only relative positions are
// compared, so calls made by earlier tests do not matter.
TEST(ErrstrEx, ZeroLeavesTheRingAlone) {
  const char* first = errstr_ex(7);
  for (int i = 0; i < 3; ++i) EXPECT_STREQ(errstr_ex(0), "[I]_NO_ERROR");
  const char* second = errstr_ex(8);
  errstr_ex(9);
  errstr_ex(10);
  EXPECT_NE(first, second);
  EXPECT_EQ(errstr_ex(11), first);
}

// Both ends of the range belong to it, and first may be greater than last; offsets are counted
// from first in either direction.
struct MapCase {
  uint32_t base;
  int32_t code, ok, first, last;
  uint32_t expected;
};

// A code in the range becomes base plus its distance from first: -5 lies 4 away from -1, giving
// 0xE2000104, and 20 lies 10 away from 10, giving 0xE200020A. A code outside comes back unchanged,
// and the ok code gives 0 before the range is considered.
TEST(Maplibcode, FoldsRangesInBothDirections) {
  const MapCase cases[] = {
      // downwards range -1 .. -10
      {0xE2000100, -5, 0, -1, -10, 0xE2000104},
      {0xE2000100, -1, 0, -1, -10, 0xE2000100},
      {0xE2000100, -10, 0, -1, -10, 0xE2000109},
      {0xE2000100, 0, 0, -1, -10, 0},
      {0xE2000100, 3, 0, -1, -10, 3},
      {0xE2000100, -11, 0, -1, -10, static_cast<uint32_t>(-11)},
      {0xE2000100, -5, -5, -1, -10, 0},  // okCode inside the range still gives 0
      // upwards range 10 .. 20
      {0xE2000200, 12, 0, 10, 20, 0xE2000202},
      {0xE2000200, 10, 0, 10, 20, 0xE2000200},
      {0xE2000200, 20, 0, 10, 20, 0xE200020A},
      {0xE2000200, 21, 0, 10, 20, 21},
      {0xE2000200, 9, 0, 10, 20, 9},
      {0xE2000200, 15, 15, 10, 20, 0},
      // a one-code range, and offsets that wrap
      {0xE2000300, 7, 0, 7, 7, 0xE2000300},
      {0xFFFFFFF0, 20, 0, 0, 100, 0x4},
      {0x1, INT32_MAX, 0, INT32_MIN, INT32_MAX, 0x0},
      {0x1, INT32_MIN, 0, INT32_MAX, INT32_MIN, 0x0},
  };
  // In the wrapping rows the sum is taken modulo 2^32: 0xFFFFFFF0 + 20 gives 4. From INT32_MIN to
  // INT32_MAX the distance is 0xFFFFFFFF, too large for a signed 32-bit difference, and adding
  // base 1 gives 0.
  for (const auto& c : cases)
    EXPECT_EQ(maplibcode(c.base, c.code, c.ok, c.first, c.last), c.expected)
        << "code " << c.code << " range " << c.first << ".." << c.last;
}

}  // namespace
