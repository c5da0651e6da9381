// cipc send: being written.
#include <cstdio>

#include "commands.h"

int run_send(int, char**) {
  std::fprintf(stderr, "cipc send: not available yet\n");
  return 1;
}
