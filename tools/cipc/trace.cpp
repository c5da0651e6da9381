// cipc trace: being written.
#include <cstdio>

#include "commands.h"

int run_trace(int, char**) {
  std::fprintf(stderr, "cipc trace: not available yet\n");
  return 1;
}
