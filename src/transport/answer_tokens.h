// Answer callbacks named by tokens: adata.callback only ever selects a function this process registered.
#pragma once

#include <cstdint>

#include "cipc/cipc.h"

namespace cipc_transport {

// Calls the callback that token names, the way it was registered. False (nothing called) when the token is
// unknown or names a member of another endpoint class. Exceptions of the callback pass through.
bool call_answer_callback(Cipc* endpoint, uint32_t token, ipc_hdr* header, uint32_t* result);

}  // namespace cipc_transport
