/* A C host with one thread that fails: crash_host_c <folder>. Built twice: linking the shared library, and
   without it (CRASH_HOST_WITHOUT_CIPC) as the reference for how the host behaves on its own. Code after the
   failure leaves <folder>/after.txt. */
#include <stdio.h>
#include <string.h>

#ifndef CRASH_HOST_WITHOUT_CIPC
#include "cipc/events.h"
#endif

int main(int argc, char** argv) {
  char after[1024];
  volatile int* volatile p = 0;
  if (argc < 2 || strlen(argv[1]) > sizeof after - 16) return 2;
#ifndef CRASH_HOST_WITHOUT_CIPC
  printf("thread %u\n", (unsigned)ipc_current_thread_id());
#endif
  *p = 1;
  snprintf(after, sizeof after, "%s/after.txt", argv[1]);
  {
    FILE* f = fopen(after, "wb");
    if (f) fclose(f);
  }
  return 0;
}
