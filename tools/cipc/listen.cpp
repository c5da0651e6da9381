// cipc listen: being written.
#include <cstdio>

#include "commands.h"

int run_listen(int, char**) {
  std::fprintf(stderr, "cipc listen: not available yet\n");
  return 1;
}
