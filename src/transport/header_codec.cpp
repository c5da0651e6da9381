// Encoding and decoding of the wire header. Explicit byte order, so the layout is the same on every host.
#include "transport/header_codec.h"

#include <cstring>

namespace cipc_transport {

// Converts a header field by field between memory and fixed wire offsets: integers pass through
// load_u32 and store_u32, text and app_data are copied byte for byte. The 12 bytes of adata at
// offset 16 end at 28, where source_node starts.
static_assert(sizeof(ipc_adata) == 12, "adata is 12 bytes on the wire");

// Each byte is widened before its shift, since 0x80 or more shifted by 24 would overflow a signed
// int.
uint32_t load_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store_u32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

void encode_header(const ipc_hdr& h, uint8_t wire[kHeaderSize]) {
  store_u32(wire + kOffMagic, h.magic);
  store_u32(wire + kOffLength, h.length);
  store_u32(wire + kOffCommand, h.command);
  store_u32(wire + kOffMode, h.mode);
  store_u32(wire + kOffAdata, h.adata.callback);
  std::memcpy(wire + kOffAdata + 4, h.adata.app_data, sizeof h.adata.app_data);
  std::memcpy(wire + kOffSourceNode, h.source_node, 32);
  std::memcpy(wire + kOffSourcePort, h.source_port, 32);
  store_u32(wire + kOffData, 0);
  store_u32(wire + kOffDataLength, uint32_t(h.data_length));
  store_u32(wire + kOffStatus, h.status);
}

// Checks nothing itself: ipc_check_data validates magic and length beforehand, then terminates
// both text fields and recomputes data_length from length.
void decode_header(const uint8_t wire[kHeaderSize], ipc_hdr* h) {
  h->magic = load_u32(wire + kOffMagic);
  h->length = load_u32(wire + kOffLength);
  h->command = load_u32(wire + kOffCommand);
  h->mode = load_u32(wire + kOffMode);
  h->adata.callback = load_u32(wire + kOffAdata);
  std::memcpy(h->adata.app_data, wire + kOffAdata + 4, sizeof h->adata.app_data);
  std::memcpy(h->source_node, wire + kOffSourceNode, 32);
  std::memcpy(h->source_port, wire + kOffSourcePort, 32);
  h->data = nullptr;
  h->data_length = int32_t(load_u32(wire + kOffDataLength));
  h->status = load_u32(wire + kOffStatus);
}

}  // namespace cipc_transport
