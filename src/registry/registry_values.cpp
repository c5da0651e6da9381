// The value helpers: every read checks the value's type, every write stores a fixed number of bytes.
#include <cstddef>
#include <cstring>

#include "cipc/registry.h"
#include "registry/registry_backend.h"

using namespace cipc::registry;

namespace {

constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInvalidDatatype = 1804;

// A failed read keeps its own status, so a wrong-typed value that also overflows the buffer
// reports 234, not 1804.
uint32_t checked_type(uint32_t rc, uint32_t type, uint32_t expected) {
  if (rc != 0) return rc;
  return type == expected ? 0 : kErrorInvalidDatatype;
}

// size is a by-value copy, so the needed length that reg_query writes back never reaches the
// caller. The type is compared after the read: on 1804 the buffer may already hold the other
// value's bytes.
uint32_t read_text(HKEY key, const char* name, uint32_t expected, char* buffer, uint32_t size) {
  uint32_t type = 0;
  uint32_t rc = reg_query(key, name, &type, buffer, &size);
  return checked_type(rc, type, expected);
}

// Stores a narrow text with its terminator.
uint32_t write_text(HKEY key, const char* name, uint32_t type, const char* text) {
  if (!text) return kErrorInvalidParameter;
  size_t bytes = std::strlen(text) + 1;
  // Without this check a length of 2^32 would wrap to 0 in the cast below.
  if (bytes > UINT32_MAX) return kErrorInvalidParameter;
  return reg_set(key, name, type, text, static_cast<uint32_t>(bytes));
}

}  // namespace

// Needs a handle from open_key: one from create_key carries KEY_SET_VALUE only, and the read is
// refused with 5.
CIPC_EXTERN_C CIPC_API uint32_t get_sz_value(HKEY key, const char* name, char* buffer, uint32_t size) {
  return read_text(key, name, REG_SZ, buffer, size);
}

// size counts bytes, not characters.
CIPC_EXTERN_C CIPC_API uint32_t get_wcs_value(HKEY key, const cipc_wchar_t* name, cipc_wchar_t* buffer,
                                              uint32_t size) {
  uint32_t type = 0;
  uint32_t rc = reg_query_w(key, name, &type, buffer, &size);
  return checked_type(rc, type, REG_SZ);
}

CIPC_EXTERN_C CIPC_API uint32_t get_expand_sz_value(HKEY key, const char* name, char* buffer, uint32_t size) {
  return read_text(key, name, REG_EXPAND_SZ, buffer, size);
}

CIPC_EXTERN_C CIPC_API uint32_t get_multi_sz_value(HKEY key, const char* name, char* buffer, uint32_t size) {
  return read_text(key, name, REG_MULTI_SZ, buffer, size);
}

CIPC_EXTERN_C CIPC_API uint32_t get_dword_value(HKEY key, const char* name, uint32_t* value) {
  if (!value) return kErrorInvalidParameter;
  uint32_t type = 0;
  // A value longer than four bytes, whatever its type, fails in reg_query with 234.
  uint32_t size = sizeof *value;
  uint32_t rc = reg_query(key, name, &type, value, &size);
  // A shorter REG_DWORD (other programs can write one) would leave part of the number unwritten.
  if (rc == 0 && type == REG_DWORD && size != sizeof *value) return kErrorInvalidDatatype;
  return checked_type(rc, type, REG_DWORD);
}

// *size is the buffer's capacity going in and the stored length coming out, also on 234, so a
// caller can retry with a larger buffer. A null buffer asks for the length alone.
CIPC_EXTERN_C CIPC_API uint32_t get_bin_value(HKEY key, const char* name, void* buffer, uint32_t* size) {
  if (!size) return kErrorInvalidParameter;
  uint32_t type = 0;
  uint32_t rc = reg_query(key, name, &type, buffer, size);
  return checked_type(rc, type, REG_BINARY);
}

CIPC_EXTERN_C CIPC_API uint32_t set_sz_value(HKEY key, const char* name, const char* text) {
  return write_text(key, name, REG_SZ, text);
}

CIPC_EXTERN_C CIPC_API uint32_t set_wcs_value(HKEY key, const cipc_wchar_t* name, const cipc_wchar_t* text) {
  if (!text) return kErrorInvalidParameter;
  size_t length = 0;
  while (text[length]) ++length;
  // Bounds length before the multiplication: with two-byte characters the largest accepted is
  // 2147483646, giving 4294967294 bytes with the terminator.
  if (length >= UINT32_MAX / sizeof *text) return kErrorInvalidParameter;
  return reg_set_w(key, name, REG_SZ, text, static_cast<uint32_t>((length + 1) * sizeof *text));
}

CIPC_EXTERN_C CIPC_API uint32_t set_expand_sz_value(HKEY key, const char* name, const char* text) {
  return write_text(key, name, REG_EXPAND_SZ, text);
}

// The caller passes the size because the strings are separated by zero bytes, where strlen would
// stop; terminators count in it and none is added here.
CIPC_EXTERN_C CIPC_API uint32_t set_multi_sz_value(HKEY key, const char* name, const char* data, uint32_t size) {
  return reg_set(key, name, REG_MULTI_SZ, data, size);
}

CIPC_EXTERN_C CIPC_API uint32_t set_dword_value(HKEY key, const char* name, uint32_t value) {
  return reg_set(key, name, REG_DWORD, &value, sizeof value);
}

CIPC_EXTERN_C CIPC_API uint32_t set_bin_value(HKEY key, const char* name, const void* data, uint32_t size) {
  return reg_set(key, name, REG_BINARY, data, size);
}

// Deleting an absent value is an error (2), not a success.
CIPC_EXTERN_C CIPC_API uint32_t delete_value(HKEY key, const char* name) { return reg_delete_value(key, name); }
