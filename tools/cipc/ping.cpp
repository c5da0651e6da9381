// cipc ping: being written.
#include <cstdio>

#include "commands.h"

int run_ping(int, char**) {
  std::fprintf(stderr, "cipc ping: not available yet\n");
  return 1;
}
