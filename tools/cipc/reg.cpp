// cipc reg: being written.
#include <cstdio>

#include "commands.h"

int run_reg(int, char**) {
  std::fprintf(stderr, "cipc reg: not available yet\n");
  return 1;
}
