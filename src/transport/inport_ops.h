// Operations on one inport that are not members of the endpoint (traced under "ipc::").
#pragma once

#include <cstdint>

#include "transport/records.h"

namespace cipc_transport {

uint32_t open_inport(Cipc_inport* inport, int32_t index, const char* port, int32_t instances, uint32_t mode,
                     uint32_t in_size, uint32_t out_size);
void release_inport(Cipc_inport* inport);

// Starts the next read of the current message (at most up to the header, then up to its length).
uint32_t ipc_start_read(Cipc_inport* inport);
// Accounts for a completed read of last_read bytes; checks the header once its first 8 bytes are there.
uint32_t ipc_check_data(Cipc_inport* inport);

// The earliest time at which timed work of an inport falls due (a connect to retry, a connection idle for
// longer than Cipc::idle_timeout), or 0 for none.
uint64_t next_inport_deadline(const Cipc& e);
// Does the timed work that is due. E_ExitRequested when a disconnect report asks for it.
uint32_t run_inport_timers(Cipc& e);

}  // namespace cipc_transport
