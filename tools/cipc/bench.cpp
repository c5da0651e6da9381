// cipc bench: being written.
#include <cstdio>

#include "commands.h"

int run_bench(int, char**) {
  std::fprintf(stderr, "cipc bench: not available yet\n");
  return 1;
}
