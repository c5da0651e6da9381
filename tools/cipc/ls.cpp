// cipc ls: being written.
#include <cstdio>

#include "commands.h"

int run_ls(int, char**) {
  std::fprintf(stderr, "cipc ls: not available yet\n");
  return 1;
}
