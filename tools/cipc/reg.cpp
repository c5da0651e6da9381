// cipc reg query|add|delete|export: the registry from the command line, in the manner of Windows' reg.exe, so
// the Linux store can be read and changed without database tools. Text is UTF-8 on both platforms, and values
// of every type are shown and exported (reg_access.h: the library's helpers on Linux, the wide registry calls
// on Windows).
//
// query shows a key's values and names its sub-keys (or just the values named); export writes the key and
// everything below it (or the values named) as a .reg file.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cipc/registry.h"
#include "cli.h"
#include "commands.h"
#include "reg_access.h"

namespace {

using reg_access::Value;

struct Root {
  const char* short_name;
  const char* long_name;
  HKEY key;
};
const Root kRoots[] = {
    {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}, {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},   {"HKU", "HKEY_USERS", HKEY_USERS},
    {"HKCC", "HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
};

// Every type's name as reg.exe shows it; add writes those marked.
const struct TypeName {
  const char* name;
  uint32_t type;
  bool added;
} kTypes[] = {{"REG_NONE", 0, false},
              {"REG_SZ", 1, true},
              {"REG_EXPAND_SZ", 2, true},
              {"REG_BINARY", 3, true},
              {"REG_DWORD", 4, true},
              {"REG_DWORD_BIG_ENDIAN", 5, false},
              {"REG_LINK", 6, false},
              {"REG_MULTI_SZ", 7, true},
              {"REG_RESOURCE_LIST", 8, false},
              {"REG_FULL_RESOURCE_DESCRIPTOR", 9, false},
              {"REG_RESOURCE_REQUIREMENTS_LIST", 10, false},
              {"REG_QWORD", 11, false}};

bool equal_nocase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string type_name(uint32_t type) {
  for (const TypeName& t : kTypes)
    if (t.type == type) return t.name;
  return "type " + std::to_string(type);
}

// "HKCU\Software\Vendor" (or HKEY_CURRENT_USER\...) into root and path. As in reg.exe a '/' belongs to the
// name ("MIME\Database\Content Type\text/plain"), and a backslash at the end is dropped.
bool split_key(const std::string& text, const Root** root, std::string* path) {
  std::string key = text;
  while (!key.empty() && key.back() == '\\') key.pop_back();
  const size_t cut = key.find('\\');
  const std::string head = key.substr(0, cut);
  for (const Root& r : kRoots)
    if (equal_nocase(head, r.short_name) || equal_nocase(head, r.long_name)) {
      *root = &r;
      *path = cut == std::string::npos ? "" : key.substr(cut + 1);
      return true;
    }
  return false;
}

// A number type's value, when its data has the number's size (other data shows as bytes).
bool number_of(const Value& v, uint64_t* number) {
  const size_t width = v.type == REG_DWORD ? 4 : v.type == REG_QWORD ? 8 : 0;
  if (width == 0 || v.data.size() != width) return false;
  *number = 0;
  for (size_t i = width; i-- > 0;) *number = (*number << 8) | static_cast<unsigned char>(v.data[i]);
  return true;
}

bool is_text(uint32_t type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// A text up to its terminator.
std::string text_of(const Value& v) { return v.data.substr(0, v.data.find('\0')); }

// Multi-text items, split at their zero bytes; an empty item (the second terminator) ends them.
std::vector<std::string> items_of(const Value& v) {
  std::vector<std::string> items;
  for (size_t start = 0; start < v.data.size();) {
    const size_t end = std::min(v.data.find('\0', start), v.data.size());
    if (end == start) break;
    items.push_back(v.data.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

std::string hex_bytes(const std::string& bytes, const char* separator) {
  std::string out;
  char pair[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(bytes[i]));
    if (i) out += separator;
    out += pair;
  }
  return out;
}

std::string data_text(const Value& v) {
  uint64_t number = 0;
  if (number_of(v, &number)) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, number);
    return text;
  }
  if (v.type == REG_MULTI_SZ) {
    std::string out;
    for (const std::string& item : items_of(v)) out += (out.empty() ? "" : "\\0") + item;
    return out;
  }
  return is_text(v.type) ? text_of(v) : hex_bytes(v.data, "");
}

// Text (UTF-8, as the tool reads it) as the UTF-16LE bytes a .reg file holds for hex(2) and hex(7);
// a byte that starts no valid sequence becomes U+FFFD.
std::string utf16le_bytes(const std::string& text) {
  std::string out;
  auto unit = [&out](uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const size_t length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    uint32_t code = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    bool valid = length != 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      valid = (c >> 6) == 2;
      code = (code << 6) | (c & 0x3F);
    }
    if (!valid || code > 0x10FFFF) {
      unit(0xFFFD);
      ++i;
      continue;
    }
    if (code >= 0x10000) {
      unit(0xD800 + ((code - 0x10000) >> 10));
      unit(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      unit(code);
    }
    i += length;
  }
  return out;
}

// The value as a line of a .reg file, as reg.exe exports it: every type that has no form of its own as
// hex(type): and its bytes as stored.
std::string export_line(const std::string& name, const Value& v) {
  auto quoted = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) out += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
    return out + "\"";
  };
  const std::string left = name.empty() ? "@" : quoted(name);
  uint64_t number = 0;
  if (v.type == REG_SZ) return left + "=" + quoted(text_of(v));
  if (v.type == REG_DWORD && number_of(v, &number)) {
    char text[16];
    std::snprintf(text, sizeof text, "dword:%08x", unsigned(number));
    return left + "=" + text;
  }
  if (v.type == REG_BINARY) return left + "=hex:" + hex_bytes(v.data, ",");
  // Expandable and multi-texts as UTF-16LE with their terminators, as the registry keeps them.
  const std::string stored = is_text(v.type) ? utf16le_bytes(v.data) : v.data;
  char type[16];
  std::snprintf(type, sizeof type, "hex(%x):", unsigned(v.type));
  return left + "=" + type + hex_bytes(stored, ",");
}

bool parse_hex(const std::string& text, std::string* bytes) {
  if (text.size() % 2) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    uint64_t b = 0;
    const std::string pair = "0x" + text.substr(i, 2);
    if (!cli::parse_count(pair.c_str(), 0xFF, &b)) return false;
    bytes->push_back(static_cast<char>(b));
  }
  return true;
}

struct KeyListing {
  std::vector<std::pair<std::string, Value>> values;
  std::vector<std::string> sub_keys;
};

constexpr uint32_t kNoMoreItems = 259;

// The values of key named in names (all of them when there are none) and the names of its sub-keys.
// On failure *failed names what could not be read.
uint32_t read_listing(HKEY key, const std::vector<std::string>& names, KeyListing* out, std::string* failed) {
  std::vector<std::string> wanted = names;
  for (uint32_t i = 0; names.empty(); ++i) {
    std::string name;
    const uint32_t rc = reg_access::value_at(key, i, &name);
    if (rc == kNoMoreItems) break;
    if (rc) return *failed = "the values", rc;
    wanted.push_back(name);
  }
  for (const std::string& name : wanted) {
    Value v;
    if (uint32_t rc = reg_access::read_value(key, name, &v)) return *failed = name, rc;
    out->values.emplace_back(name, v);
  }
  for (uint32_t i = 0; names.empty(); ++i) {
    std::string sub;
    const uint32_t rc = reg_access::sub_key_at(key, i, &sub);
    if (rc == kNoMoreItems) break;
    if (rc) return *failed = "the sub-keys", rc;
    out->sub_keys.push_back(sub);
  }
  return 0;
}

uint32_t read_key(HKEY root, const std::string& path, const std::vector<std::string>& names, KeyListing* out,
                  std::string* failed) {
  HKEY key = nullptr;
  if (uint32_t rc = reg_access::open_key(root, path, reg_access::Access::kRead, &key))
    return *failed = "the key", rc;
  const uint32_t rc = read_listing(key, names, out, failed);
  reg_access::close_key(key);
  return rc;
}

std::string joined(const std::string& path, const std::string& sub) {
  if (path.empty() || sub.empty()) return path + sub;
  return path + "\\" + sub;
}

// [key], its values and a blank line, then the same for every key below it.
uint32_t export_tree(const Root& root, const std::string& path, const std::vector<std::string>& names,
                     std::string* failed) {
  KeyListing listing;
  if (uint32_t rc = read_key(root.key, path, names, &listing, failed)) return rc;
  std::printf("[%s]\n", joined(root.long_name, path).c_str());
  for (const auto& [name, v] : listing.values) std::printf("%s\n", export_line(name, v).c_str());
  std::printf("\n");
  for (const std::string& sub : listing.sub_keys)
    if (uint32_t rc = export_tree(root, joined(path, sub), {}, failed)) return rc;
  return 0;
}

// Items separated by "\0" as reg.exe takes them (one "\0" at the end is ignored), each stored with its
// terminator and the list with one more. An empty item among others is refused: stored, it would end the
// list there and hide the items after it.
bool multi_text_of(const std::string& data, std::string* out) {
  std::vector<std::string> items;
  for (size_t start = 0;;) {
    const size_t sep = data.find("\\0", start);
    items.push_back(data.substr(start, sep - start));
    if (sep == std::string::npos) break;
    start = sep + 2;
  }
  if (items.size() > 1 && items.back().empty()) items.pop_back();
  for (const std::string& item : items) {
    if (item.empty() && items.size() > 1) return false;
    *out += item + '\0';
  }
  *out += '\0';
  return true;
}

struct RegOptions {
  uint32_t type = REG_SZ;
  bool has_data = false;
  std::string data;
  bool tree = false;
};

int write_value(const cli::Context& ctx, HKEY key, const std::string& name, const RegOptions& o) {
  Value v;
  v.type = o.type;
  switch (o.type) {
    case REG_SZ:
    case REG_EXPAND_SZ: v.data = o.data + '\0'; break;
    case REG_MULTI_SZ:
      if (!multi_text_of(o.data, &v.data))
        return cli::usage_error(ctx, "REG_MULTI_SZ items must not be empty: an empty item ends the list");
      break;
    case REG_DWORD: {
      uint32_t number = 0;
      if (!cli::parse_u32(o.data.c_str(), &number)) return cli::usage_error(ctx, "REG_DWORD data must be a number");
      for (int i = 0; i < 4; ++i) v.data += static_cast<char>(number >> (8 * i));
      break;
    }
    case REG_BINARY:
      if (!parse_hex(o.data, &v.data)) return cli::usage_error(ctx, "REG_BINARY data must be hex digits in pairs");
      break;
  }
  if (uint32_t rc = reg_access::write_value(key, name, v)) return cli::fail(ctx, "cannot set " + name, rc);
  return cli::kExitOk;
}

void print_value(const cli::Context& ctx, const std::string& key_text, const std::string& name, const Value& v) {
  cli::Json json;
  json.str("event", "value").str("key", key_text).str("name", name).str("type", type_name(v.type));
  uint64_t number = 0;
  if (number_of(v, &number)) {
    json.unum("data", number);
  } else if (v.type == REG_MULTI_SZ) {
    std::string items;
    for (const std::string& item : items_of(v)) items += (items.empty() ? "" : ",") + cli::json_quote(item);
    json.raw("data", "[" + items + "]");
  } else {
    json.str("data", is_text(v.type) ? text_of(v) : hex_bytes(v.data, ""));
  }
  cli::emit(ctx, json, "    " + (name.empty() ? std::string("(Default)") : name) + "    " + type_name(v.type) + "    " +
                           data_text(v));
}

}  // namespace

int run_reg(int argc, char** argv) {
  const cli::Spec spec{
      "reg", "query KEY [VALUE] | add KEY [VALUE --type TYPE --data DATA] | delete KEY [VALUE] [--tree]\n"
             "       | export KEY [VALUE...]",
      "Reads and changes keys and values through the library's registry helpers. KEY is ROOT\\PATH with ROOT one\n"
      "of HKLM, HKCU, HKCR, HKU, HKCC (or their long names). VALUE \"\" is the key's default value.",
      "  -t, --type TYPE  for add: REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ (items separated by \\0),\n"
      "                   REG_DWORD (decimal or 0x-hex) or REG_BINARY (hex digits)\n"
      "  -d, --data DATA  for add: the value's data\n"
      "  --tree           for delete: the key with everything below it\n",
      {{"type", required_argument, nullptr, 't'}, {"data", required_argument, nullptr, 'd'},
       {"tree", no_argument, nullptr, 'T'}},
      "t:d:"};
  RegOptions o;
  auto on_option = [&](int id, const char* arg, std::string* error) {
    switch (id) {
      case 't':
        for (const TypeName& t : kTypes)
          if (t.added && equal_nocase(arg, t.name)) return o.type = t.type, true;
        return *error = std::string("unknown type '") + arg + "'", false;
      case 'd': o.data = arg; o.has_data = true; return true;
      case 'T': o.tree = true; return true;
    }
    return false;
  };
  std::vector<std::string> arguments = reg_access::utf8_arguments(argc, argv);
  std::vector<char*> arg_pointers;
  for (std::string& a : arguments) arg_pointers.push_back(a.data());
  arg_pointers.push_back(nullptr);
  cli::Context ctx;
  std::vector<std::string> operands;
  if (int rc = cli::parse(spec, int(arguments.size()), arg_pointers.data(), &ctx, on_option, &operands);
      rc != cli::kProceed)
    return rc;
  if (operands.empty()) return cli::usage_error(ctx, "no operation given (query, add, delete or export)");
  const std::string operation = operands[0];
  if (operands.size() < 2) return cli::usage_error(ctx, "no key given");
  const std::string& key_text = operands[1];
  const Root* root = nullptr;
  std::string path;
  if (!split_key(key_text, &root, &path)) return cli::usage_error(ctx, "unknown root in '" + key_text + "'");
  const std::vector<std::string> values(operands.begin() + 2, operands.end());

  if (operation == "add") {
    if (values.size() > 1) return cli::usage_error(ctx, "add takes one value name");
    if (values.empty() && o.has_data) return cli::usage_error(ctx, "--data needs a value name");
    HKEY key = nullptr;
    if (uint32_t rc = reg_access::open_key(root->key, path, reg_access::Access::kCreate, &key))
      return cli::fail(ctx, "cannot create " + key_text, rc);
    const int rc = values.empty() ? cli::kExitOk : write_value(ctx, key, values[0], o);
    reg_access::close_key(key);
    if (rc == cli::kExitOk) {
      cli::Json json;
      json.str("event", "added").str("key", key_text).str("name", values.empty() ? "" : values[0]);
      cli::emit(ctx, json, "The operation completed successfully.");
    }
    return rc;
  }
  if (operation == "delete") {
    if (values.size() > 1) return cli::usage_error(ctx, "delete takes one value name");
    uint32_t rc = 0;
    if (values.empty()) {
      rc = reg_access::delete_key(root->key, path, o.tree);
    } else {
      HKEY key = nullptr;
      if ((rc = reg_access::open_key(root->key, path, reg_access::Access::kWrite, &key)))
        return cli::fail(ctx, "cannot open " + key_text, rc);
      rc = reg_access::delete_value(key, values[0]);
      reg_access::close_key(key);
    }
    if (rc) return cli::fail(ctx, "cannot delete " + key_text + (values.empty() ? "" : " " + values[0]), rc);
    cli::Json json;
    json.str("event", "deleted").str("key", key_text).str("name", values.empty() ? "" : values[0]);
    cli::emit(ctx, json, "The operation completed successfully.");
    return cli::kExitOk;
  }
  if (operation != "query" && operation != "export")
    return cli::usage_error(ctx, "unknown operation '" + operation + "' (query, add, delete or export)");
  if (o.has_data || o.tree) return cli::usage_error(ctx, "--type, --data and --tree belong to add and delete");
  const std::string full_key = joined(root->long_name, path);
  std::string failed;
  if (operation == "export" && !ctx.json) {
    std::printf("Windows Registry Editor Version 5.00\n\n");
    if (uint32_t rc = export_tree(*root, path, values, &failed))
      return cli::fail(ctx, "cannot read " + failed + " of " + key_text, rc);
    return cli::kExitOk;
  }
  KeyListing listing;
  if (uint32_t rc = read_key(root->key, path, values, &listing, &failed))
    return cli::fail(ctx, "cannot read " + failed + " of " + key_text, rc);
  cli::Json head;
  head.str("event", "key").str("key", full_key);
  cli::emit(ctx, head, full_key);
  for (const auto& [name, v] : listing.values) print_value(ctx, full_key, name, v);
  for (const std::string& sub : listing.sub_keys) {
    cli::Json json;
    json.str("event", "subkey").str("key", joined(full_key, sub)).str("name", sub);
    cli::emit(ctx, json, joined(full_key, sub));
  }
  return cli::kExitOk;
}
