// cipc reg query|add|delete|export: the library's registry helpers from the command line, in the manner of
// Windows' reg.exe, so the Linux store can be read and changed without database tools.
//
// query shows a key's values and names its sub-keys (or just the values named); export writes the key and
// everything below it (or the values named) as a .reg file.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cipc/registry.h"
#include "cipc/status.h"
#include "cli.h"
#include "commands.h"

namespace {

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

const struct TypeName {
  const char* name;
  uint32_t type;
} kTypes[] = {{"REG_SZ", REG_SZ},       {"REG_EXPAND_SZ", REG_EXPAND_SZ}, {"REG_MULTI_SZ", REG_MULTI_SZ},
              {"REG_DWORD", REG_DWORD}, {"REG_BINARY", REG_BINARY}};

bool equal_nocase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string type_name(uint32_t type) {
  for (const TypeName& t : kTypes)
    if (t.type == type) return t.name;
  return "type " + std::to_string(type);  // stored by some other program; the helpers do not read it
}

bool readable_type(uint32_t type) {
  for (const TypeName& t : kTypes)
    if (t.type == type) return true;
  return false;
}

// "HKCU\Software\Vendor" (or HKEY_CURRENT_USER\..., '/' also separates) into root and path.
bool split_key(const std::string& text, const Root** root, std::string* path) {
  std::string key = text;
  for (char& c : key)
    if (c == '/') c = '\\';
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

struct Value {
  uint32_t type = REG_NONE;
  std::string bytes;  // texts without their terminator; a multi-text's items each end in a zero byte
  uint32_t dword = 0;
};

// Reads name with each typed helper in turn: a helper refuses another type with 1804.
uint32_t read_value(HKEY key, const char* name, Value* value) {
  using TextGetter = uint32_t (*)(HKEY, const char*, char*, uint32_t);
  const struct {
    uint32_t type;
    TextGetter get;
  } texts[] = {{REG_SZ, get_sz_value}, {REG_EXPAND_SZ, get_expand_sz_value}, {REG_MULTI_SZ, get_multi_sz_value}};
  for (const auto& t : texts) {
    for (uint32_t size = 4096; size <= (64u << 20); size *= 4) {
      std::vector<char> buffer(size, '\0');
      const uint32_t rc = t.get(key, name, buffer.data(), size);
      if (rc == 234) continue;  // more data: a larger buffer
      if (rc == 1804) break;
      if (rc) return rc;
      // The stored size is not reported: the text ends at its terminator (a multi-text at two of them).
      size_t end = 0;
      if (t.type == REG_MULTI_SZ)
        while (end + 1 < size && !(buffer[end] == '\0' && (end == 0 || buffer[end - 1] == '\0'))) ++end;
      else
        end = strnlen(buffer.data(), size);
      value->type = t.type;
      value->bytes.assign(buffer.data(), end);
      return 0;
    }
  }
  uint32_t rc = get_dword_value(key, name, &value->dword);
  if (rc != 1804) {
    value->type = REG_DWORD;
    return rc;
  }
  uint32_t size = 0;
  rc = get_bin_value(key, name, nullptr, &size);
  if (rc && rc != 234) return rc;
  value->bytes.resize(size);
  if ((rc = get_bin_value(key, name, value->bytes.data(), &size))) return rc;
  value->type = REG_BINARY;
  return 0;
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

// Multi-text items, split at their zero bytes.
std::vector<std::string> items_of(const std::string& bytes) {
  std::vector<std::string> items;
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] == '\0') {
      items.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  if (start < bytes.size()) items.push_back(bytes.substr(start));
  return items;
}

std::string data_text(const Value& v) {
  switch (v.type) {
    case REG_DWORD: {
      char text[16];
      std::snprintf(text, sizeof text, "0x%x", v.dword);
      return text;
    }
    case REG_BINARY: return hex_bytes(v.bytes, "");
    case REG_MULTI_SZ: {
      std::string out;
      for (const std::string& item : items_of(v.bytes)) out += (out.empty() ? "" : "\\0") + item;
      return out;
    }
    default: return v.bytes;
  }
}

// Text (UTF-8, as the narrow helpers give it) as the UTF-16LE bytes a .reg file holds for hex(2) and hex(7);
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

// The value as a line of a .reg file.
std::string export_line(const std::string& name, const Value& v) {
  auto quoted = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) out += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
    return out + "\"";
  };
  const std::string left = name.empty() ? "@" : quoted(name);
  switch (v.type) {
    case REG_SZ: return left + "=" + quoted(v.bytes);
    case REG_DWORD: {
      char text[16];
      std::snprintf(text, sizeof text, "dword:%08x", v.dword);
      return left + "=" + text;
    }
    case REG_BINARY: return left + "=hex:" + hex_bytes(v.bytes, ",");
    default: {
      // Expandable and multi-texts as UTF-16LE with their terminators, as .reg files keep them.
      const std::string stored = utf16le_bytes(v.bytes + std::string(1, '\0'));
      return left + "=hex(" + std::to_string(v.type) + "):" + hex_bytes(stored, ",");
    }
  }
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

// The values of root\path named in names (all of them when there are none) and the names of its sub-keys.
// On failure *failed names what could not be read.
uint32_t read_key(HKEY root, const std::string& path, const std::vector<std::string>& names, KeyListing* out,
                  std::string* failed) {
  std::vector<std::pair<std::string, uint32_t>> wanted;
  for (const std::string& n : names) wanted.emplace_back(n, REG_NONE);
  std::vector<char> name(16384);  // the longest value name and its terminator
  for (uint32_t i = 0; names.empty(); ++i) {
    uint32_t type = 0;
    const uint32_t rc = enum_value(root, path.c_str(), i, name.data(), uint32_t(name.size()), &type);
    if (rc == kNoMoreItems) break;
    if (rc) return *failed = "the values", rc;
    wanted.emplace_back(name.data(), type);
  }
  HKEY key = open_key(root, path.c_str(), nullptr);
  if (key == CIPC_INVALID_KEY) return *failed = "the key", registry_last_error();
  uint32_t rc = 0;
  for (const auto& [value_name, listed_type] : wanted) {
    Value v;
    v.type = listed_type;
    if (names.empty() && !readable_type(listed_type)) {
      out->values.emplace_back(value_name, v);
      continue;
    }
    if ((rc = read_value(key, value_name.c_str(), &v))) {
      *failed = value_name;
      break;
    }
    out->values.emplace_back(value_name, v);
  }
  close_key(key);
  if (rc || !names.empty()) return rc;
  for (uint32_t i = 0;; ++i) {
    char sub[256];
    rc = enum_sub_key(root, path.c_str(), i, sub, sizeof sub);
    if (rc == kNoMoreItems) return 0;
    if (rc) return *failed = "the sub-keys", rc;
    out->sub_keys.emplace_back(sub);
  }
}

std::string joined(const std::string& path, const std::string& sub) { return path.empty() ? sub : path + "\\" + sub; }

// [key], its values and a blank line, then the same for every key below it.
uint32_t export_tree(const Root& root, const std::string& path, const std::vector<std::string>& names,
                     std::string* failed) {
  KeyListing listing;
  if (uint32_t rc = read_key(root.key, path, names, &listing, failed)) return rc;
  std::printf("[%s]\n", joined(root.long_name, path).c_str());
  for (const auto& [name, v] : listing.values)
    if (readable_type(v.type)) std::printf("%s\n", export_line(name, v).c_str());
  std::printf("\n");
  for (const std::string& sub : listing.sub_keys)
    if (uint32_t rc = export_tree(root, joined(path, sub), {}, failed)) return rc;
  return 0;
}

struct RegOptions {
  uint32_t type = REG_SZ;
  bool has_data = false;
  std::string data;
  bool tree = false;
};

int write_value(const cli::Context& ctx, HKEY key, const std::string& name, const RegOptions& o) {
  uint32_t rc = 0;
  switch (o.type) {
    case REG_SZ: rc = set_sz_value(key, name.c_str(), o.data.c_str()); break;
    case REG_EXPAND_SZ: rc = set_expand_sz_value(key, name.c_str(), o.data.c_str()); break;
    case REG_MULTI_SZ: {
      // Items separated by "\0" as reg.exe takes them; stored with a terminator each and one more.
      std::string stored;
      for (size_t start = 0;;) {
        const size_t sep = o.data.find("\\0", start);
        stored += o.data.substr(start, sep - start);
        stored += '\0';
        if (sep == std::string::npos) break;
        start = sep + 2;
      }
      stored += '\0';
      rc = set_multi_sz_value(key, name.c_str(), stored.data(), uint32_t(stored.size()));
      break;
    }
    case REG_DWORD: {
      uint32_t value = 0;
      if (!cli::parse_u32(o.data.c_str(), &value)) return cli::usage_error(ctx, "REG_DWORD data must be a number");
      rc = set_dword_value(key, name.c_str(), value);
      break;
    }
    case REG_BINARY: {
      std::string bytes;
      if (!parse_hex(o.data, &bytes)) return cli::usage_error(ctx, "REG_BINARY data must be hex digits in pairs");
      rc = set_bin_value(key, name.c_str(), bytes.data(), uint32_t(bytes.size()));
      break;
    }
  }
  if (rc) return cli::fail(ctx, "cannot set " + name, rc);
  return cli::kExitOk;
}

void print_value(const cli::Context& ctx, const std::string& key_text, const std::string& name, const Value& v) {
  cli::Json json;
  json.str("event", "value").str("key", key_text).str("name", name).str("type", type_name(v.type));
  if (!readable_type(v.type))
    json.raw("data", "null");
  else if (v.type == REG_DWORD)
    json.unum("data", v.dword);
  else if (v.type == REG_MULTI_SZ) {
    std::string items;
    for (const std::string& item : items_of(v.bytes)) items += (items.empty() ? "" : ",") + cli::json_quote(item);
    json.raw("data", "[" + items + "]");
  } else {
    json.str("data", v.type == REG_BINARY ? hex_bytes(v.bytes, "") : v.bytes);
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
          if (equal_nocase(arg, t.name)) return o.type = t.type, true;
        return *error = std::string("unknown type '") + arg + "'", false;
      case 'd': o.data = arg; o.has_data = true; return true;
      case 'T': o.tree = true; return true;
    }
    return false;
  };
  cli::Context ctx;
  std::vector<std::string> operands;
  if (int rc = cli::parse(spec, argc, argv, &ctx, on_option, &operands); rc != cli::kProceed) return rc;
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
    HKEY key = create_key(root->key, path.c_str(), nullptr);
    if (key == CIPC_INVALID_KEY) return cli::fail(ctx, "cannot create " + key_text, registry_last_error());
    const int rc = values.empty() ? cli::kExitOk : write_value(ctx, key, values[0], o);
    close_key(key);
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
      rc = o.tree ? delete_key_tree(root->key, path.c_str(), nullptr) : delete_key(root->key, path.c_str(), nullptr);
    } else {
      HKEY key = open_key(root->key, path.c_str(), nullptr);
      if (key == CIPC_INVALID_KEY) return cli::fail(ctx, "cannot open " + key_text, registry_last_error());
      rc = delete_value(key, values[0].c_str());
      close_key(key);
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
