// Texts of status codes: the symbolic name where a table has one, else a numeric text in a buffer of the
// library. The buffers are process-wide and unlocked; callers serialise and copy (see cipc/status.h).
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "cipc/status.h"
#include "status/code_text.h"
#include "status/status_tables.h"

using cipc::status::find_name;

namespace {

constexpr size_t kRingSize = 4;
// A ring text holds at most 59 characters: snprintf cuts a longer one (a 56-character system name or a
// 61-character suite name with its 4-character tag) at 59 and terminates it, so nothing is written past 60.
constexpr size_t kRingBufferSize = 60;

char errstr_buffer[cipc::status::kCodeTextSize];
char* ring[kRingSize];  // allocated on first use of a slot, never freed
size_t ring_index = 0;
char ring_fallback[kRingBufferSize];  // used only if a slot's allocation fails

char* next_ring_buffer() {
  ring_index = (ring_index + 1) % kRingSize;  // the first call uses slot 1
  if (!ring[ring_index]) ring[ring_index] = static_cast<char*>(std::malloc(kRingBufferSize));
  return ring[ring_index] ? ring[ring_index] : ring_fallback;
}

}  // namespace

const char* sys_errstr(int32_t code) {
  return find_name(cipc::status::system_names(), static_cast<uint32_t>(code));
}

const char* usr_errstr(int32_t code) {
  return find_name(cipc::status::suite_names(), static_cast<uint32_t>(code));
}

const char* cipc::status::code_text(int32_t code, char (&buffer)[kCodeTextSize]) {
  if (const char* name = sys_errstr(code)) return name;
  if (const char* name = usr_errstr(code)) return name;
  std::snprintf(buffer, sizeof buffer, "Error_%" PRId32 "[0x%" PRIX32 "]", code, static_cast<uint32_t>(code));
  return buffer;
}

const char* errstr(int32_t code) { return cipc::status::code_text(code, errstr_buffer); }

const char* errstr_ex(int32_t code) {
  if (code == 0) return "[I]_NO_ERROR";
  char* text = next_ring_buffer();
  if (const char* name = sys_errstr(code)) {
    std::snprintf(text, kRingBufferSize, "[S]_%s", name);  // system codes are tagged S whatever their top bits
    return text;
  }
  char severity = "EIWE"[static_cast<uint32_t>(code) >> 30];
  if (const char* name = usr_errstr(code))
    std::snprintf(text, kRingBufferSize, "[%c]_%s", severity, name);
  else
    std::snprintf(text, kRingBufferSize, "[%c]_Error_%" PRId32 "[0x%" PRIX32 "]", severity, code,
                  static_cast<uint32_t>(code));
  return text;
}
