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

// The record for node\port, made when there is none; nothing is opened.
uint32_t outport_record(Cipc& endpoint, const char* node, const char* port, Cipc_outport** out);

// The record for node\port, opened when it is closed: the library's own sends by name. Unlike the records that
// set_outport hands to the host, these are freed once closed and unused.
uint32_t open_outport_record(Cipc& endpoint, const char* node, const char* port, Cipc_outport** out);

// Counts a send of the library's own on o from lookup to the end of its write, so no sweep frees o meanwhile.
class SendInFlight {
 public:
  explicit SendInFlight(Cipc_outport* o);
  ~SendInFlight();
  SendInFlight(const SendInFlight&) = delete;
  SendInFlight& operator=(const SendInFlight&) = delete;

 private:
  Cipc_outport* o_;
};

// Makes the loose link o use the connection of inport in (the one a message to be answered arrived on),
// whichever inport it used before: two peers may share one node\port, and a peer that reconnected may still
// have its old connection in the table.
void bind_loose_link(Cipc_outport* o, Cipc_inport* in);

}  // namespace cipc_transport
