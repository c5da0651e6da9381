// The name tables behind sys_errstr and usr_errstr: fixed arrays sorted by code, searched by binary search.
// The system table is generated (tools/gen_error_names.py); each row records the header family it came from, so
// the tests can report how many names each family contributes.
#pragma once

#include <cstdint>
#include <span>

namespace cipc::status {

enum NameFamily : uint8_t {
  FAMILY_SYSTEM,   // winerror.h system error codes 1 - 14080
  FAMILY_NETMGMT,  // lmerr.h NERR_*
  FAMILY_NETLOG,   // lmerrlog.h NELOG_*
  FAMILY_SOCKET,   // winsock2.h WSA*
  FAMILY_SUCCESS,  // winerror.h success codes of facilities 3, 4, 8, 9
  FAMILY_FAILURE,  // winerror.h failure codes of facilities 0 - 4, 7 (four names), 8, 9, 11, 15 - 17
  FAMILY_AUDIT,    // winerror.h 0xC0090001 - 0xC0090002
  FAMILY_SUITE,    // the suite table
  FAMILY_COUNT
};

struct NameEntry {
  uint32_t code;
  NameFamily family;
  const char* name;
};

std::span<const NameEntry> system_names();
std::span<const NameEntry> suite_names();

// The name of code in a table sorted by code, or nullptr.
const char* find_name(std::span<const NameEntry> table, uint32_t code);

}  // namespace cipc::status
