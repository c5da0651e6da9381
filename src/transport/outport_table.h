// Node-name rules shared by the outport operations.
#pragma once

#include <string>

#include "cipc/cipc.h"

namespace cipc_transport {

// An absent or empty node, "\\.\Pipe" in any case and this machine's own node name in any case all become
// "\\.\Pipe"; any other name is kept. Fills the endpoint's local_node on first need.
std::string normalise_node(Cipc& endpoint, const char* node);

// True when the node names a client-only peer reached only through the connection it opened ("*--*...").
bool is_loose_link_node(const char* node);

}  // namespace cipc_transport
