// The one codec between ipc_hdr in memory and the 104 little-endian bytes of a header on the pipe.
// The in-memory record has a host-width data pointer; the wire carries 0 in its place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipc/cipc.h"

namespace cipc_transport {

constexpr size_t kHeaderSize = 104;
constexpr size_t kHeaderCheckSize = 8;  // magic and length, checked as soon as they arrive

// Offsets of the wire layout.
constexpr size_t kOffMagic = 0, kOffLength = 4, kOffCommand = 8, kOffMode = 12, kOffAdata = 16,
                 kOffSourceNode = 28, kOffSourcePort = 60, kOffData = 92, kOffDataLength = 96,
                 kOffStatus = 100;

void encode_header(const ipc_hdr& header, uint8_t wire[kHeaderSize]);
// data is left none; the receiver points it into its buffer.
void decode_header(const uint8_t wire[kHeaderSize], ipc_hdr* header);

uint32_t load_u32(const uint8_t* p);
void store_u32(uint8_t* p, uint32_t v);

}  // namespace cipc_transport
