// The system table (generated rows) and the suite table (NO_ERROR and the library's own codes), and the lookup
// both share. Sortedness, which the binary search relies on, is checked at compile time.
#include <algorithm>

#include "cipc/status.h"
#include "status/status_tables.h"

namespace cipc::status {
namespace {

constexpr NameEntry kSystemNames[] = {
#include "status/system_error_names.inc"
};

// Both uses of name are operands of # or ##, so the argument is not macro-expanded first:
// E_BadMagic gives the code CIPC_E_BadMagic and the text "E_BadMagic".
#define CIPC_SUITE_ROW(name) {CIPC_##name, FAMILY_SUITE, #name}
// A new row goes where the value of its code puts it, not where its name would.
constexpr NameEntry kSuiteNames[] = {
    CIPC_SUITE_ROW(NO_ERROR),          CIPC_SUITE_ROW(E_InternalError), CIPC_SUITE_ROW(E_ReadError),
    CIPC_SUITE_ROW(E_WriteError),      CIPC_SUITE_ROW(E_CreateFile),    CIPC_SUITE_ROW(E_BadPhase),
    CIPC_SUITE_ROW(E_NotUpYet),        CIPC_SUITE_ROW(E_BadMagic),      CIPC_SUITE_ROW(E_OutOfRange),
    CIPC_SUITE_ROW(E_MissingData),     CIPC_SUITE_ROW(E_NoSuchObject),  CIPC_SUITE_ROW(E_2ManyEvents),
    CIPC_SUITE_ROW(E_TimedOut),        CIPC_SUITE_ROW(E_ConnectFailed), CIPC_SUITE_ROW(E_CreateObject),
    CIPC_SUITE_ROW(E_NoMemory),        CIPC_SUITE_ROW(E_NullPointer),   CIPC_SUITE_ROW(E_ExitRequested),
    CIPC_SUITE_ROW(E_NoOpSysSupport),
};
#undef CIPC_SUITE_ROW

constexpr bool strictly_sorted(std::span<const NameEntry> table) {
  return std::adjacent_find(table.begin(), table.end(), [](const NameEntry& a, const NameEntry& b) {
           // With >= equal neighbours count as a break too, so codes 5, 5 fail just as 7, 5 do.
           return a.code >= b.code;
         }) == table.end();
}
static_assert(strictly_sorted(kSystemNames), "system names must be sorted by code, one row per code");
static_assert(strictly_sorted(kSuiteNames), "suite names must be sorted by code, one row per code");

}  // namespace

std::span<const NameEntry> system_names() { return kSystemNames; }
std::span<const NameEntry> suite_names() { return kSuiteNames; }

const char* find_name(std::span<const NameEntry> table, uint32_t code) {
  // Finds the first row whose code is not below the one sought. The comparison is unsigned, so
  // codes that are negative as int32_t lie after the positive ones.
  auto it = std::lower_bound(table.begin(), table.end(), code,
                             [](const NameEntry& e, uint32_t c) { return e.code < c; });
  // Among codes 5 and 7, a search for 6 stops at 7 and the equality test turns that into nullptr;
  // past the last row, the end test must come first.
  return it != table.end() && it->code == code ? it->name : nullptr;
}

}  // namespace cipc::status
