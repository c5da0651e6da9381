// UTF-8 <-> UTF-16LE for the store's texts. Decoding follows the Unicode "maximal subpart" rule loosely:
// each byte that does not start a well-formed sequence becomes one U+FFFD.
#include "registry/sqlite/text_utf16.h"

#include <cstdint>

namespace cipc::registry {

namespace {

// Both directions go through whole code points: decode_utf8 feeds put_unit on the way to UTF-16LE,
// and units_to_utf8 joins surrogate pairs and feeds put_utf8 on the way back. Texts and names
// share units_to_utf8 and differ in keep_lone, which is set for names. Texts carry an explicit
// length and may hold zeros, whereas a name ends at its first zero unit.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[*pos], advancing *pos by at least one byte.
char32_t decode_utf8(const unsigned char* text, size_t bytes, size_t* pos) {
  // Needs *pos < bytes, which the loop in utf8_to_utf16le ensures.
  unsigned char lead = text[*pos];
  size_t extra = 0;
  char32_t cp = 0, min = 0;
  if (lead < 0x80) {
    ++*pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    // min is the smallest code point that needs this length; the final check uses it to refuse
    // overlong forms.
    extra = 1, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    ++*pos;
    return kReplacement;
  }
  // The remaining count includes the lead byte, so E2 82 at the end of the text (2 <= 2) is cut
  // short and never read past.
  if (bytes - *pos <= extra) {
    ++*pos;
    return kReplacement;
  }
  for (size_t i = 1; i <= extra; ++i) {
    unsigned char c = text[*pos + i];
    if ((c & 0xC0) != 0x80) {
      // Stepping over the lead alone lets the next byte start afresh: E2 41 gives U+FFFD and then
      // "A".
      ++*pos;
      return kReplacement;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  *pos += extra + 1;
  // The position is already past the whole sequence here, so the overlong C0 80 (0 < 0x80) becomes
  // a single U+FFFD.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  return cp;
}

// Writes the low byte first by arithmetic, so the result does not depend on the host's byte order.
void put_unit(std::string& out, char16_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Appends UTF-8 for units[0..count), pairing surrogates; a lone surrogate becomes U+FFFD, or, with
// keep_lone, its own three-byte form (so that no two unit sequences give the same bytes).
void units_to_utf8(std::string& out, const char16_t* units, size_t count, bool keep_lone) {
  for (size_t i = 0; i < count; ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF && !keep_lone) {
      put_utf8(out, kReplacement);
    } else {
      // With keep_lone a lone D800 arrives here and is written as ED A0 80.
      put_utf8(out, u);
    }
  }
}

}  // namespace

std::string utf8_to_utf16le(const char* text, size_t bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  std::string out;
  // Enough for any input: no UTF-8 byte yields more than one unit, and four bytes yield at most
  // two.
  out.reserve(bytes * 2);
  for (size_t pos = 0; pos < bytes;) {
    char32_t cp = decode_utf8(p, bytes, &pos);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put_unit(out, static_cast<char16_t>(0xD800 + (cp >> 10)));
      put_unit(out, static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      put_unit(out, static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16le_to_utf8(const std::string& bytes) {
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    // The casts to unsigned char stop a low byte such as E9 from being sign-extended and
    // overwriting the high byte.
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  std::string out;
  // A starting size only, exact for ASCII; a unit can take up to three bytes.
  out.reserve(units.size());
  units_to_utf8(out, units.data(), units.size(), false);
  return out;
}

std::string utf16_name_to_utf8(const char16_t* name) {
  std::string out;
  if (!name) return out;
  size_t count = 0;
  while (name[count]) ++count;
  units_to_utf8(out, name, count, true);
  return out;
}

bool is_text_type(uint32_t type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

}  // namespace cipc::registry
