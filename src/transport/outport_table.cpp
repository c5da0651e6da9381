// The outport table of an endpoint: node normalisation, this machine's node name, the records' keys and their
// index, lookup and closing. Names are folded once, when a record is made; lookups compare keys as bytes.
#include "transport/outport_table.h"

#include <cstring>
#include <new>
#include <string>

#include "platform/platform.h"
#include "trace/trace_macro.h"
#include "transport/records.h"
#include "transport/trace_text.h"
#include "transport/transport_state.h"

using namespace cipc_transport;

namespace cipc_transport {

// Keeps an endpoint's outport records reachable by name and closes them. A lookup normalises the
// node, tries the names remembered from the last hit, then builds a folded key and asks the hash
// index. Records sit in a linked list and in the index, whose keys are views into the records
// themselves, so adding and freeing change both together and forget the remembered hit. Closing
// runs under the transport lock, shuts the pipe under the record's own lock, and frees the record
// only on request.
bool is_loose_link_node(const char* node) { return node && std::strncmp(node, "*--*", 4) == 0; }

// The result is kLocalNode or the caller's own pointer, never a copy, so it lives only as long as
// the argument. find_outport calls this with the transport guard already held, so that guard has
// to be re-entrant.
const char* normalise_node(Cipc& endpoint, const char* node) {
  if (!node || !*node || equal_nocase(node, kLocalNode)) return kLocalNode;
  if (is_loose_link_node(node)) return node;  // a marked name is never a machine's: nothing to look up
  endpoint.check_local_machine_node();
  TransportLockGuard guard;
  if (equal_nocase(node, endpoint.local_node)) return kLocalNode;
  return node;
}

bool make_outport_key(const char* node, const char* port, OutportKey* key) {
  size_t node_length = std::strlen(node), port_length = std::strlen(port);
  // Checked before any byte is written: at the limits the key takes 31 + 1 + 30 = 62 bytes, which
  // exactly fills bytes and fits the uint8_t length. Node "\\.\Pipe" with port "abc" gives 8 + 1 +
  // 3 = 12.
  if (node_length > kMaxNodeLength || port_length > kMaxPortLength) return false;
  char* at = key->bytes;
  for (size_t i = 0; i < node_length; ++i) *at++ = fold_ascii(node[i]);
  *at++ = '\0';
  for (size_t i = 0; i < port_length; ++i) *at++ = fold_ascii(port[i]);
  key->length = uint8_t(at - key->bytes);
  return true;
}

static_assert(sizeof(Cipc_outport_index::Last::node) == kMaxNodeLength + 1 &&
              sizeof(Cipc_outport_index::Last::port) == kMaxPortLength + 1);

Cipc_outport* indexed_outport(Cipc& e, const char* node, const char* port) {
  OutportKey key;
  if (!e.outport_index) return nullptr;
  Cipc_outport_index::Last& last = e.outport_index->last;
  // Compares the spelling exactly, so the same name in other case misses here, is found through
  // the folded key below, and then replaces the remembered spelling.
  if (last.record && std::strcmp(node, last.node) == 0 && std::strcmp(port, last.port) == 0) return last.record;
  if (!make_outport_key(node, port, &key)) return nullptr;
  auto found = e.outport_index->by_key.find(key.view());
  if (found == e.outport_index->by_key.end()) return nullptr;
  // The key's length limits are those of the names, so both fit.
  std::strcpy(last.node, node);
  std::strcpy(last.port, port);
  last.record = found->second;
  return found->second;
}

// o->key must be filled in beforehand and stay unchanged while o is indexed, because the map keeps
// a view of it. Look the name up first: emplace keeps an existing entry for an equal key, yet o
// would still join the list.
bool add_outport_record(Cipc& e, Cipc_outport* o) {
  if (!e.outport_index && !(e.outport_index = new (std::nothrow) Cipc_outport_index)) return false;
  e.outport_index->last.record = nullptr;
  try {
    // Indexed before it is linked: this is the step that can run out of memory, and the list is
    // still untouched then.
    e.outport_index->by_key.emplace(o->key.view(), o);
  } catch (const std::bad_alloc&) {
    return false;
  }
  o->previous = nullptr;
  o->next = e.outports;
  if (o->next) o->next->previous = o;
  e.outports = o;
  return true;
}

void free_outport_record(Cipc& e, Cipc_outport* o) {
  if (o->previous)
    o->previous->next = o->next;
  else
    e.outports = o->next;
  if (o->next) o->next->previous = o->previous;
  // Must come before the record is destroyed, since the map's key points into it.
  e.outport_index->by_key.erase(o->key.view());
  // Otherwise a repeated lookup of the same names would return the freed record.
  e.outport_index->last.record = nullptr;
  if (o->poll_slot) o->poll_slot->outport = nullptr;
  o->poll_slot = nullptr;
  // A send of another thread that found it by name still holds it: the last such send frees it.
  if (o->uses_in_progress > 0) {
    o->deleted = true;
    return;
  }
  destroy_outport_record(o);
}

void destroy_outport_record(Cipc_outport* o) {
  o->magic = 0;
  delete o->lock;
  delete o;
}

void drop_outport_records(Cipc& e) {
  e.outports = nullptr;
  if (!e.outport_index) return;
  // The records keep their memory and links; the emptied index object stays for later additions.
  e.outport_index->by_key.clear();
  e.outport_index->last.record = nullptr;
}

}  // namespace cipc_transport

uint32_t Cipc::check_local_machine_node() {
  TransportLockGuard guard;  // readers of local_node hold it too, so none sees a half-written name
  if (local_node[0]) return 0;
  // Used only in the trace texts; the name itself comes from platform::computer_name.
  static const char* const key = "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
  std::string node;
  std::string name = platform::computer_name();
  if (name.empty()) {
    CIPC_TRACE(DBG::LEVEL_WARNING, "Cipc::check_local_machine_node",
               "RegOpenKeyEx(" << key << ") failed (" << err(platform::get_last_error()) << ")\n");
    node = "\\\\.";
  } else if (name.size() > 24) {
    CIPC_TRACE(DBG::LEVEL_WARNING, "Cipc::check_local_machine_node",
               "RegQueryValueEx failed (ComputerName\\" << key << ") " << err(platform::get_last_error()) << "\n");
    node = "\\\\.";
  } else {
    node = "\\\\" + name;
  }
  node += "\\Pipe";
  copy_text(local_node, node.c_str(), sizeof local_node);
  return 0;
}

// Closes the record o (none: nothing to do) and frees it when asked.
static uint32_t close_outport_record(Cipc& e, Cipc_outport* o, int delete_record) {
  if (!o) return 0;
  if (o->magic != CIPC_OUTPORT_MAGIC) {
    CIPC_TRACE(DBG::LEVEL_FATAL, "Cipc::close_outport", "ipc_close_outport: outport found with bad magic !\n");
    return E_BadMagic;
  }
  uint32_t result = 0;
  // Taken only after the magic check, so the lock pointer of a record that fails it is never
  // followed.
  o->lock->enter();
  e.remove_outport_from_poll_list(o);
  if (!o->is_open) {
    CIPC_TRACE(DBG::LEVEL_VERBOSE, "Cipc::close_outport", "outport " << o->node << "\\" << o->port << " was already closed\n");
  } else if (o->poll_slot) {
    // A loose link borrows the inbound side's pipe: unlink it, never close it.
    o->poll_slot->outport = nullptr;
    o->poll_slot = nullptr;
    o->pipe = platform::kInvalidHandle;
  } else if (platform::close_handle(o->pipe)) {
    o->pipe = platform::kInvalidHandle;
    CIPC_TRACE(DBG::LEVEL_DEBUG, "Cipc::close_outport", "outport to " << o->node << "\\" << o->port << " closed\n");
  } else {
    result = platform::get_last_error();
    CIPC_TRACE(DBG::LEVEL_WARNING, "Cipc::close_outport",
               "CloseHandle to " << o->node << "\\" << o->port << " failed (" << err(result) << ")\n");
  }
  o->is_open = 0;
  // Left before the record may be freed, because destroy_outport_record deletes this lock.
  o->lock->leave();
  if (delete_record) free_outport_record(e, o);
  return result;
}

Cipc_outport* Cipc::find_outport(const char* node, const char* port) {
  CIPC_TRACE_SCOPE("Cipc::find_outport");
  TransportLockGuard guard;
  // An absent port is looked up as an empty one, whereas close_outport rejects both.
  Cipc_outport* o = indexed_outport(*this, normalise_node(*this, node), port ? port : "");
  if (o && o->magic != CIPC_OUTPORT_MAGIC)
    CIPC_TRACE(DBG::LEVEL_ERROR, "Cipc::find_outport", "find_outport: outport found with bad magic !\n");
  return o;
}

uint32_t Cipc::close_outport(char* node, char* port, int delete_record) {
  // The casts select the const overload; without them this would call itself.
  return close_outport(const_cast<const char*>(node), const_cast<const char*>(port), delete_record);
}

uint32_t Cipc::close_outport(const char* node, const char* port, int delete_record) {
  CIPC_TRACE_SCOPE("Cipc::close_outport");
  const char* wanted = normalise_node(*this, node);
  if (!port || !*port) {
    CIPC_TRACE(DBG::LEVEL_DEBUG, "Cipc::close_outport", "ipc_close_outport: bad port parameter\n");
    return E_MissingData;
  }
  // Held from the lookup through the close, as free_outport_record requires; a name without a
  // record yields 0.
  TransportLockGuard guard;
  uint32_t result = close_outport_record(*this, indexed_outport(*this, wanted, port), delete_record);
  release_raw_send_endpoint();
  return result;
}
