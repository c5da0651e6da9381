// How listen, send --wait-answer and ping show a received message: one line of header fields and the payload
// as text, a hex dump, or the raw bytes alone on standard output; with --json one object per message.
#pragma once

#include <string>

#include "cipc/cipc.h"
#include "cli.h"

enum class PayloadFormat { kText, kHex, kRaw, kNone };

// "text", "hex", "raw" (and "none", printing nothing per message); false for anything else.
bool parse_payload_format(const char* text, PayloadFormat* format);

// The 32-byte extension of a received message (up to its first zero byte), or "" when it has none.
std::string received_extension(const ipc_hdr& header);

// "WANTS_ANSWER|HAS_EXTENSION", or "0".
std::string mode_bits_text(uint32_t mode);

// A name the peer chose (its node or port) for a text line: control characters, C1 ones too, as \xNN, so that a
// peer cannot start lines of its own or send the terminal escape sequences; everything else as it is.
std::string printable_name(const char* text, size_t size);

void print_message(const cli::Context& ctx, const ipc_hdr& header, PayloadFormat format);

// Standard input and output carry bytes unchanged (no CR LF translation on Windows).
void use_binary_stdio();
