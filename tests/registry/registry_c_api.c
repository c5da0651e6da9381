/* The registry header is C: the helpers, by their plain names, from a C translation unit. */
#include "cipc/registry.h"

int registry_c_round_trip(HKEY key) {
  uint32_t value = 0;
  if (set_dword_value(key, "from C", 77) != 0) return -1;
  if (get_dword_value(key, "from C", &value) != 0) return -2;
  return (int)value;
}
