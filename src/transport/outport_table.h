// The outport table shared by the outport operations: node-name rules, the records' keys and the index of the
// records by key, which every lookup by name goes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "cipc/cipc.h"

// An endpoint's records by key, beside its list (which keeps the order and serves the walks over all of
// them): a lookup by name takes no walk, however many records the endpoint holds.
struct Cipc_outport_index {
  std::unordered_map<std::string_view, Cipc_outport*> by_key;  // views of the records' own keys
  // The last lookup that found a record, by the names exactly as given: a host that sends to one port again
  // and again (or answers one asker) skips folding and hashing. Forgotten whenever a record comes or goes.
  struct Last {
    Cipc_outport* record = nullptr;
    char node[32];
    char port[31];
  } last;
  int made_since_sweep = 0;  // records made since the last sweep of those the library keeps for itself
};

namespace cipc_transport {

constexpr size_t kMaxNodeLength = 31;  // the longest names a record holds
constexpr size_t kMaxPortLength = 30;

// An outport's name as lookups compare it: the normalised node and the port, each folded as equal_nocase folds
// them, joined by a NUL (which neither name can hold).
struct OutportKey {
  char bytes[kMaxNodeLength + 1 + kMaxPortLength];
  uint8_t length;
  std::string_view view() const { return {bytes, length}; }
};

// The key of node (normalised) and port; false when the names are longer than any record's, so no record has it.
bool make_outport_key(const char* node, const char* port, OutportKey* key);

// An absent or empty node, "\\.\Pipe" in any case and this machine's own node name in any case all become
// "\\.\Pipe"; any other name is kept (the result is node itself then). Fills the endpoint's local_node on
// first need.
const char* normalise_node(Cipc& endpoint, const char* node);

// The record of node (normalised) and port, or none.
Cipc_outport* indexed_outport(Cipc& endpoint, const char* node, const char* port);

// Puts the new record o at the head of the endpoint's list and into its index; false when memory ran out (o is
// then in neither).
bool add_outport_record(Cipc& endpoint, Cipc_outport* o);

// Takes o out of the endpoint's list and index and frees it, or, while a use still holds it (OutportInUse),
// marks it deleted for the last use to free. Transport lock held.
void free_outport_record(Cipc& endpoint, Cipc_outport* o);
// Frees a record that is in no list or index any more.
void destroy_outport_record(Cipc_outport* o);

// Empties the list and the index without freeing any record.
void drop_outport_records(Cipc& endpoint);

// True when the node names a client-only peer reached only through the connection it opened ("*--*...").
bool is_loose_link_node(const char* node);

// The record for node\port, made when there is none; nothing is opened.
uint32_t outport_record(Cipc& endpoint, const char* node, const char* port, Cipc_outport** out);

// The record for node\port, opened when it is closed: the library's own sends by name. Unlike the records that
// set_outport hands to the host, these are freed once closed and unused.
uint32_t open_outport_record(Cipc& endpoint, const char* node, const char* port, Cipc_outport** out);

// Counts a use of o that must outlive a sweep or a delete meanwhile: a send from its lookup to its report, or
// a disconnect report that hands o to the host.
class OutportInUse {
 public:
  explicit OutportInUse(Cipc_outport* o);
  ~OutportInUse();
  OutportInUse(const OutportInUse&) = delete;
  OutportInUse& operator=(const OutportInUse&) = delete;

 private:
  Cipc_outport* o_;
};

// Makes the loose link o use the connection of inport in (the one a message to be answered arrived on),
// whichever inport it used before: two peers may share one node\port, and a peer that reconnected may still
// have its old connection in the table.
void bind_loose_link(Cipc_outport* o, Cipc_inport* in);

}  // namespace cipc_transport
