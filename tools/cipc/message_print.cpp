/*
 * Turns a received message header and its payload into one report, as a JSON object, a text line
 * or raw bytes. print_message first gathers bounded copies of the header's fields, then takes
 * exactly one of those ways out. Bytes chosen by the peer pass through an escaping or hex helper
 * before they join a text line, and only the raw branch writes them unchanged. The helpers keep no
 * state between calls.
 */
#include "message_print.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#if defined(_WIN32)
#  include <fcntl.h>
#  include <io.h>
#endif

namespace {

std::string time_of_day() {
  // One clock reading gives both the seconds and the milliseconds, so the two parts belong to the
  // same moment.
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
#if defined(_WIN32)
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec, int(ms));
  return text;
}

// Printable ASCII as it is, everything else as \xNN, so a line stays one line.
std::string escaped_text(const char* data, size_t size) {
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    // Unsigned, because a negative char would print as ffffff80 instead of 80. A backslash is
    // doubled, so a payload holding the four characters \x0a stays distinct from an escaped line
    // feed.
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, c == '\\' ? "\\\\" : "\\x%02x", c);
      out += esc;
    }
  }
  return out;
}

std::string hex_string(const char* data, size_t size) {
  std::string out;
  char pair[4];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(data[i]));
    out += pair;
  }
  return out;
}

// 16 bytes a line: offset, hex, printable characters.
std::string hex_dump(const char* data, size_t size) {
  std::string out;
  for (size_t at = 0; at < size; at += 16) {
    char line[96];
    int n = std::snprintf(line, sizeof line, "  %08zx ", at);
    // A short last line is padded with three blanks per absent byte, which keeps the character
    // column aligned. A 20-byte payload gives lines at offsets 0 and 16, the second with 4 bytes
    // and 12 pads.
    for (size_t i = at; i < at + 16; ++i)
      n += i < size ? std::snprintf(line + n, sizeof line - n, " %02x", static_cast<unsigned char>(data[i]))
                    : std::snprintf(line + n, sizeof line - n, "   ");
    out.append(line, n).append("  ");
    for (size_t i = at; i < at + 16 && i < size; ++i) {
      const char c = data[i];
      out += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    out += '\n';
  }
  // Drops the final line end; an empty payload has none and yields an empty string.
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace

std::string printable_name(const char* text, size_t size) {
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // U+0080..U+009F in UTF-8 are C1 controls, which terminals obey in this form too (U+009B starts a sequence).
    const bool c1 = c == 0xC2 && i + 1 < size && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80;
    if (c >= 0x20 && c != 0x7F && !c1) {
      out += static_cast<char>(c);
      continue;
    }
    char esc[12];
    // Both bytes of the pair are escaped and the second is consumed here: C2 9B becomes \xc2\x9b,
    // while C2 A9 passes unchanged.
    if (c1)
      std::snprintf(esc, sizeof esc, "\\x%02x\\x%02x", c, static_cast<unsigned char>(text[++i]));
    else
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
    out += esc;
  }
  return out;
}

// Names match exactly, case included; on false *format keeps its old value.
bool parse_payload_format(const char* text, PayloadFormat* format) {
  const struct {
    const char* name;
    PayloadFormat format;
  } formats[] = {{"text", PayloadFormat::kText}, {"hex", PayloadFormat::kHex}, {"raw", PayloadFormat::kRaw},
                 {"none", PayloadFormat::kNone}};
  for (const auto& f : formats)
    if (std::strcmp(text, f.name) == 0) {
      *format = f.format;
      return true;
    }
  return false;
}

std::string received_extension(const ipc_hdr& header) {
  if (!(header.mode & HAS_EXTENSION) || !header.data) return "";
  // The extension lies directly before the payload, so data must still point into the received
  // message. A callback that redirects data to its answer has to print first, as Listener does.
  const char* block = static_cast<const char*>(header.data) - CIPC_EXTENSION_SIZE;
  return std::string(block, strnlen(block, CIPC_EXTENSION_SIZE));
}

std::string mode_bits_text(uint32_t mode) {
  const struct {
    uint32_t bit;
    const char* name;
  } bits[] = {{WANTS_ANSWER, "WANTS_ANSWER"}, {IS_ANSWER, "IS_ANSWER"}, {LOOSE_LINK, "LOOSE_LINK"},
              {HAS_EXTENSION, "HAS_EXTENSION"}};
  std::string out;
  for (const auto& b : bits)
    if (mode & b.bit) out += (out.empty() ? "" : "|") + std::string(b.name);
  // Bits without a name are kept as one hex number, so none vanish from the output.
  uint32_t rest = mode & ~uint32_t(WANTS_ANSWER | IS_ANSWER | LOOSE_LINK | HAS_EXTENSION);
  if (rest) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", rest);
    out += (out.empty() ? "" : "|") + std::string(text);
  }
  return out.empty() ? "0" : out;
}

void print_message(const cli::Context& ctx, const ipc_hdr& h, PayloadFormat format) {
  if (format == PayloadFormat::kNone) return;
  const char* data = static_cast<const char*>(h.data);
  // A null pointer or a length of zero or less counts as an empty payload.
  const size_t size = data && h.data_length > 0 ? size_t(h.data_length) : 0;
  const std::string node(h.source_node, strnlen(h.source_node, sizeof h.source_node));
  const std::string port(h.source_port, strnlen(h.source_port, sizeof h.source_port));
  const std::string extension = received_extension(h);
  const std::string time = time_of_day();

  if (ctx.json) {
    cli::Json json;
    json.str("event", "message").str("time", time).str("source_node", node).str("source_port", port).unum("command", h.command)
        .str("command_name", command_name(h.command)).unum("mode", h.mode).str("mode_bits", mode_bits_text(h.mode))
        .unum("status", h.status).str("status_text", errstr(int32_t(h.status))).unum("length", size)
        .str("extension", extension);
    // With JSON, raw is treated like text: the payload goes into "data" and no bare bytes are
    // written.
    if (format == PayloadFormat::kHex)
      json.str("data_hex", hex_string(data, size));
    else
      json.str("data", std::string_view(data ? data : "", size));
    cli::emit(ctx, json, "");
    return;
  }
  // Overlong text is cut at the buffer's end; names and extension are appended outside it as
  // strings.
  char fields[320];
  std::snprintf(fields, sizeof fields, " command %u (%s) mode %s status %s length %zu", h.command,
                command_name(h.command), mode_bits_text(h.mode).c_str(), cli::status_text(h.status).c_str(), size);
  std::string line = time + " from " + printable_name(node.data(), node.size()) + "\\" +
                     printable_name(port.data(), port.size()) + fields;
  if (!extension.empty()) line += " extension \"" + escaped_text(extension.data(), extension.size()) + "\"";
  if (format == PayloadFormat::kRaw) {
    // The bytes alone go to standard output, so they can be piped on; the header line goes beside them.
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fwrite(data ? data : "", 1, size, stdout);
    // Flushing per message hands the bytes on at once and lets a failed write show in
    // ferror(stdout), which Listener checks right after printing.
    std::fflush(stdout);
    return;
  }
  if (format == PayloadFormat::kText)
    line += " \"" + escaped_text(data ? data : "", size) + "\"";
  else if (size)
    line += "\n" + hex_dump(data, size);
  // JSON output has already returned above, so this object stays empty.
  cli::Json unused;
  cli::emit(ctx, unused, line);
}

// In Windows text mode a payload byte 0a would leave as 0d 0a. Call it before the first raw
// output; elsewhere it does nothing.
void use_binary_stdio() {
#if defined(_WIN32)
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
}
