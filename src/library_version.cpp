/*
 * Gives callers the version text compiled into the library itself, whatever header they built
 * against.
 */
#include "cipc/version.h"

const char* cipc_library_version(void) { return CIPC_VERSION; }
