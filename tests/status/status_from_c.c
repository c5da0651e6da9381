/* The status header compiles as C and its plain names link from C. */
#include "cipc/status.h"

const char* status_text_from_c(void) { return errstr((int32_t)CIPC_E_BadMagic); }
