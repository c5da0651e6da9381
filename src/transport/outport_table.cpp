// The outport list of an endpoint: node normalisation, this machine's node name, lookup and closing.
// The list is walked linearly; endpoints hold few outports.
#include "transport/outport_table.h"

#include <cstring>
#include <string>

#include "platform/platform.h"
#include "trace/trace_macro.h"
#include "transport/records.h"
#include "transport/trace_text.h"
#include "transport/transport_state.h"

using namespace cipc_transport;

namespace cipc_transport {

bool is_loose_link_node(const char* node) { return node && std::strncmp(node, "*--*", 4) == 0; }

std::string normalise_node(Cipc& endpoint, const char* node) {
  if (!node || !*node || equal_nocase(node, kLocalNode)) return kLocalNode;
  endpoint.check_local_machine_node();
  TransportLockGuard guard;
  if (equal_nocase(node, endpoint.local_node)) return kLocalNode;
  return node;
}

}  // namespace cipc_transport

uint32_t Cipc::check_local_machine_node() {
  TransportLockGuard guard;  // readers of local_node hold it too, so none sees a half-written name
  if (local_node[0]) return 0;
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

Cipc_outport* Cipc::find_outport(const char* node, const char* port) {
  CIPC_TRACE_SCOPE("Cipc::find_outport");
  TransportLockGuard guard;
  std::string wanted = normalise_node(*this, node);
  for (Cipc_outport* o = outports; o; o = o->next) {
    if (o->magic != CIPC_OUTPORT_MAGIC)
      CIPC_TRACE(DBG::LEVEL_ERROR, "Cipc::find_outport", "find_outport: outport found with bad magic !\n");
    if (equal_nocase(o->port, port ? port : "") && equal_nocase(o->node, wanted.c_str())) return o;
  }
  return nullptr;
}

uint32_t Cipc::close_outport(char* node, char* port, int delete_record) {
  return close_outport(const_cast<const char*>(node), const_cast<const char*>(port), delete_record);
}

uint32_t Cipc::close_outport(const char* node, const char* port, int delete_record) {
  CIPC_TRACE_SCOPE("Cipc::close_outport");
  std::string wanted = normalise_node(*this, node);
  if (!port || !*port) {
    CIPC_TRACE(DBG::LEVEL_DEBUG, "Cipc::close_outport", "ipc_close_outport: bad port parameter\n");
    return E_MissingData;
  }
  TransportLockGuard guard;
  uint32_t result = 0;
  Cipc_outport** link = &outports;
  for (Cipc_outport *o = outports, *next = nullptr; o; o = next) {
    next = o->next;
    if (o->magic != CIPC_OUTPORT_MAGIC) {
      CIPC_TRACE(DBG::LEVEL_FATAL, "Cipc::close_outport", "ipc_close_outport: outport found with bad magic !\n");
      result = E_BadMagic;
      break;
    }
    if (!equal_nocase(o->port, port) || !equal_nocase(o->node, wanted.c_str())) {
      link = &o->next;
      continue;
    }
    o->lock->enter();
    remove_outport_from_poll_list(o);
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
    o->lock->leave();
    if (!delete_record) {
      link = &o->next;
      continue;
    }
    *link = next;
    o->magic = 0;
    delete o->lock;
    if (o->poll_slot) o->poll_slot->outport = nullptr;
    delete o;
  }
  release_raw_send_endpoint();
  return result;
}
