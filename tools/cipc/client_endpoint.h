// The endpoint send, ping and bench talk through: client-only, so it needs no pipe of its own and answers
// come back over the connection it opens (the server must be a bidi server for that).
#pragma once

#include <string>

#include "cipc/cipc.h"

// Creates a client-only endpoint under a name unique to this process; 0 or the status code.
uint32_t create_client(Cipc* endpoint, const char* role);

// NODE as the send functions take it: absent for this machine.
inline const char* node_or_local(const std::string& node) { return node.empty() ? nullptr : node.c_str(); }
