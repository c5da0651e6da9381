// The registry primitives the helpers are written in, in the shape of the Windows registry calls.
// win32/ passes them to the native registry; sqlite/ implements them over the Linux store.
// Every function returns a Windows system error code (0 for success).
#pragma once

#include <cstdint>
#include <functional>

#include "cipc/registry.h"

namespace cipc::registry {

// Opens parent\path with the rights asked for; an empty path on a predefined root gives the root itself.
uint32_t reg_open(HKEY parent, const char* path, uint32_t access, HKEY* key);

// Opens parent\path, creating it and any missing key above it, as a non-volatile key.
uint32_t reg_create(HKEY parent, const char* path, uint32_t access, HKEY* key);

uint32_t reg_close(HKEY key);

// Deletes parent\path; refused with 5 while it has sub-keys.
uint32_t reg_delete(HKEY parent, const char* path);

// Name of sub-key number index (259 past the last); *length: characters the buffer holds in, name length out.
uint32_t reg_enum_key(HKEY key, uint32_t index, char* name, uint32_t* length);

// Name and type of value number index (259 past the last), in the same way as reg_enum_key.
uint32_t reg_enum_value(HKEY key, uint32_t index, char* name, uint32_t* length, uint32_t* type);

// Reads a value. data may be null (only type and size are reported); size may be null only with data.
uint32_t reg_query(HKEY key, const char* name, uint32_t* type, void* data, uint32_t* size);
uint32_t reg_query_w(HKEY key, const cipc_wchar_t* name, uint32_t* type, void* data, uint32_t* size);

uint32_t reg_set(HKEY key, const char* name, uint32_t type, const void* data, uint32_t size);
uint32_t reg_set_w(HKEY key, const cipc_wchar_t* name, uint32_t type, const void* data, uint32_t size);

uint32_t reg_delete_value(HKEY key, const char* name);

// The calling thread's last error: what open_key and create_key leave for registry_last_error (on Windows
// the system's own, GetLastError).
void reg_set_last_error(uint32_t status);
uint32_t reg_last_error();

// Runs steps, which work under root only, so that other users of the registry see all of their changes
// or none, also when the process dies half-way. Where the registry offers no such thing, just runs them.
uint32_t reg_atomically(HKEY root, const std::function<uint32_t()>& steps);

}  // namespace cipc::registry
