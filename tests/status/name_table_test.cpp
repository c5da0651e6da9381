// The generated system name table: known names, the selection rules that hold for any header edition, and the
// number of names per family beside the reference counts.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <string>

#include "cipc/status.h"
#include "status/status_tables.h"

namespace {

using namespace cipc::status;

int32_t s(uint32_t code) { return static_cast<int32_t>(code); }

TEST(SystemNames, KnownNames) {
  const struct {
    uint32_t code;
    const char* name;
  } cases[] = {
      {1, "ERROR_INVALID_FUNCTION"},
      {5, "ERROR_ACCESS_DENIED"},
      {231, "ERROR_PIPE_BUSY"},
      {258, "WAIT_TIMEOUT"},
      {997, "ERROR_IO_PENDING"},
      {2102, "NERR_NetNotStarted"},
      {3100, "NELOG_Internal_Error"},
      {6200, "SCHED_E_SERVICE_NOT_LOCALSYSTEM"},
      {9000, "DNS_ERROR_RESPONSE_CODES_BASE"},  // a range marker that is the only name of its value
      {10000, "WSABASEERR"},
      {10035, "WSAEWOULDBLOCK"},
      {0x00030200, "STG_S_CONVERTED"},
      {0x80004005, "E_FAIL"},
      {0x80040000, "OLE_E_OLEVERB"},  // a specific name wins over a range marker
      {0x800401F0, "CO_E_NOTINITIALIZED"},
      {0x80070005, "E_ACCESSDENIED"},
      {0x80070006, "E_HANDLE"},
      {0x8007000E, "E_OUTOFMEMORY"},
      {0x80070057, "E_INVALIDARG"},
      {0xC0090001, "ERROR_AUDITING_DISABLED"},
      {0xC0090002, "ERROR_ALL_SIDS_FILTERED"},
  };
  for (const auto& c : cases) EXPECT_STREQ(sys_errstr(s(c.code)), c.name) << std::hex << c.code;
  for (uint32_t absent : {0u, 0x80070002u, 0xC0000005u, 0xE2000032u, 0x800400FFu /* OLE_E_LAST */})
    EXPECT_EQ(sys_errstr(s(absent)), nullptr) << std::hex << absent;
}

TEST(SystemNames, SelectionRules) {
  for (const NameEntry& e : system_names()) {
    EXPECT_NE(e.code, 0u) << e.name;
    if (e.code >> 16 == 0x8007) {
      const std::string n = e.name;
      EXPECT_TRUE(n == "E_ACCESSDENIED" || n == "E_HANDLE" || n == "E_OUTOFMEMORY" || n == "E_INVALIDARG") << n;
    }
  }
}

// Every name of both tables comes back from the lookups, and errstr_ex holds it whole or cut at 59 characters
// without writing past its 60-byte buffer (the longest names are longer; ASan watches the writes).
TEST(SystemNames, EveryNameThroughEveryFunction) {
  size_t longest = 0;
  for (auto table : {system_names(), suite_names()}) {
    for (const NameEntry& e : table) {
      const bool system = e.family != FAMILY_SUITE;
      EXPECT_STREQ(system ? sys_errstr(s(e.code)) : usr_errstr(s(e.code)), e.name);
      EXPECT_STREQ(errstr(s(e.code)), e.name);
      if (e.code == 0) continue;
      std::string expected = std::string(system ? "[S]_" : "[E]_") + e.name;
      if (!system) expected[1] = "EIWE"[e.code >> 30];
      EXPECT_EQ(errstr_ex(s(e.code)), expected.substr(0, 59));
      longest = std::max(longest, std::strlen(e.name));
    }
  }
  EXPECT_GT(longest + 4, 59u) << "no name long enough to exercise the cut";
}

TEST(SystemNames, EntriesPerFamily) {
  const struct {
    const char* family;
    size_t reference;
  } families[] = {
      {"system error codes (winerror.h)", 1740},  {"network management (lmerr.h)", 308},
      {"network log (lmerrlog.h)", 220},          {"sockets (winsock2.h)", 90},
      {"success codes (winerror.h)", 62},         {"failure codes (winerror.h)", 1015},
      {"audit codes (winerror.h)", 2},
  };
  size_t counts[FAMILY_COUNT] = {};
  for (const NameEntry& e : system_names()) ++counts[e.family];
  static_assert(std::size(families) == FAMILY_SUITE);
  size_t total = 0;
  for (size_t f = 0; f < FAMILY_SUITE; ++f) {
    std::cout << families[f].family << ": " << counts[f] << " (reference " << families[f].reference << ")\n";
    RecordProperty(families[f].family, std::to_string(counts[f]));
    EXPECT_GT(counts[f], 0u) << families[f].family;
    total += counts[f];
  }
  std::cout << "total: " << total << " (reference 3437)\n";
  EXPECT_EQ(total, system_names().size());
}

}  // namespace
