// Steps of sending shared with the tests.
#pragma once

#include "cipc/cipc.h"

namespace cipc_transport {

// Sets source_node and source_port of a header going out through o: "\\.\Pipe" to this machine, this
// machine's node name to another one; a client-only endpoint always marks itself with "*--*" (followed by
// "\\.\Pipe" locally, by its own node name otherwise) so that the receiver answers over this connection.
void fill_source_node(Cipc& e, const Cipc_outport* o, ipc_hdr* h);

}  // namespace cipc_transport
