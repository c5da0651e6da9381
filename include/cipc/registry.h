/* Registry helpers: open, create, close and delete keys, and read and write typed values with fixed
 * path-joining, access and size rules. On Windows they work on the native registry; on Linux on the
 * library's own store, which keeps the same key handles, root values, type codes and status codes.
 *
 * Results: open_key and create_key return a key handle, or CIPC_INVALID_KEY (all bits set) on any failure.
 * Every other helper returns a Windows system error code (0 for success; 2 not found, 5 access denied,
 * 6 bad handle, 234 more data, 1804 when the value exists with another type than the helper's).
 *
 * Usable from C. */
#ifndef CIPC_REGISTRY_H
#define CIPC_REGISTRY_H

#include <stdint.h>

#include "cipc/export.h"

#if defined(_WIN32)
#  include <windows.h>
/* Wide text is the platform's 16-bit WCHAR. */
typedef WCHAR cipc_wchar_t;
#  define CIPC_WTEXT(s) L##s
#else
/* An opaque key handle, pointer-sized as on Windows. */
typedef struct HKEY__* HKEY;

/* Wide text is 16-bit characters on both targets (wchar_t is 32-bit on Linux). */
#  if defined(__cplusplus)
typedef char16_t cipc_wchar_t;
#  else
typedef uint_least16_t cipc_wchar_t;
#  endif
#  define CIPC_WTEXT(s) u##s

/* Predefined roots, with Windows' values (sign-extended to the pointer's width, as there). */
#  define CIPC_PREDEFINED_KEY_(v) ((HKEY)(intptr_t)(int32_t)(v))
#  define HKEY_CLASSES_ROOT CIPC_PREDEFINED_KEY_(0x80000000u)
#  define HKEY_CURRENT_USER CIPC_PREDEFINED_KEY_(0x80000001u)
#  define HKEY_LOCAL_MACHINE CIPC_PREDEFINED_KEY_(0x80000002u)
#  define HKEY_USERS CIPC_PREDEFINED_KEY_(0x80000003u)
#  define HKEY_PERFORMANCE_DATA CIPC_PREDEFINED_KEY_(0x80000004u)
#  define HKEY_CURRENT_CONFIG CIPC_PREDEFINED_KEY_(0x80000005u)
#  define HKEY_DYN_DATA CIPC_PREDEFINED_KEY_(0x80000006u)
#  define HKEY_CURRENT_USER_LOCAL_SETTINGS CIPC_PREDEFINED_KEY_(0x80000007u)

/* Value type codes. */
#  define REG_NONE 0
#  define REG_SZ 1
#  define REG_EXPAND_SZ 2
#  define REG_BINARY 3
#  define REG_DWORD 4
#  define REG_DWORD_LITTLE_ENDIAN 4
#  define REG_DWORD_BIG_ENDIAN 5
#  define REG_LINK 6
#  define REG_MULTI_SZ 7
#  define REG_QWORD 11

/* Access rights of a key handle. */
#  define KEY_QUERY_VALUE 0x0001
#  define KEY_SET_VALUE 0x0002
#  define KEY_CREATE_SUB_KEY 0x0004
#  define KEY_ENUMERATE_SUB_KEYS 0x0008
#  define KEY_NOTIFY 0x0010
#  define KEY_CREATE_LINK 0x0020
#  define KEY_READ 0x20019
#  define KEY_WRITE 0x20006
#  define KEY_ALL_ACCESS 0xF003F
#endif

/* What open_key and create_key return on failure. */
#define CIPC_INVALID_KEY ((HKEY)(intptr_t)-1)

/* Keys. The key path and the sub-key path may be absent (NULL); they are joined as "path\sub", or
 * whichever is not empty. A joined path longer than 259 characters is refused with 206
 * (ERROR_FILENAME_EXCED_RANGE) before anything is opened or deleted. open_key grants the rights to query
 * and set values; create_key (which opens an existing key) grants only the right to set values. */
CIPC_EXTERN_C CIPC_API HKEY open_key(HKEY root, const char* key_path, const char* sub_key_path);
CIPC_EXTERN_C CIPC_API HKEY create_key(HKEY root, const char* key_path, const char* sub_key_path);
/* The status of the calling thread's last open_key or create_key (0 after a success); on Windows the same
 * as GetLastError() right after the call. */
CIPC_EXTERN_C CIPC_API uint32_t registry_last_error(void);
CIPC_EXTERN_C CIPC_API uint32_t close_key(HKEY key);
/* The deletes refuse an empty joined path with 87 (ERROR_INVALID_PARAMETER): it would name the key given
 * as root itself. delete_key is refused (access denied) while the key has sub-keys. */
CIPC_EXTERN_C CIPC_API uint32_t delete_key(HKEY root, const char* key_path, const char* sub_key_path);
/* The key and everything below it; on Linux one atomic change. */
CIPC_EXTERN_C CIPC_API uint32_t delete_key_tree(HKEY root, const char* key_path, const char* sub_key_path);

/* Listing: the name of the sub-key, or of the value (with its type code), number index of root\key_path
 * (cut as above), in the registry's order (Linux: name order); 259 (no more items) past the last, 234 when
 * the name and its terminator do not fit size bytes. Each call opens the key for its one read, so names
 * shift when the key changes between calls. */
CIPC_EXTERN_C CIPC_API uint32_t enum_sub_key(HKEY root, const char* key_path, uint32_t index, char* name,
                                             uint32_t size);
CIPC_EXTERN_C CIPC_API uint32_t enum_value(HKEY root, const char* key_path, uint32_t index, char* name,
                                           uint32_t size, uint32_t* type);

/* Reads. Text is returned as stored: no terminator is added and no environment reference expanded.
 * The size of a text buffer is in bytes; the stored size is not reported. */
CIPC_EXTERN_C CIPC_API uint32_t get_sz_value(HKEY key, const char* name, char* buffer, uint32_t size);
CIPC_EXTERN_C CIPC_API uint32_t get_wcs_value(HKEY key, const cipc_wchar_t* name, cipc_wchar_t* buffer,
                                              uint32_t size);
CIPC_EXTERN_C CIPC_API uint32_t get_expand_sz_value(HKEY key, const char* name, char* buffer, uint32_t size);
CIPC_EXTERN_C CIPC_API uint32_t get_multi_sz_value(HKEY key, const char* name, char* buffer, uint32_t size);
/* A REG_DWORD of other than 4 bytes (which other programs can write) gives 1804. */
CIPC_EXTERN_C CIPC_API uint32_t get_dword_value(HKEY key, const char* name, uint32_t* value);
/* *size: the buffer's size in; the value's size out, also when the buffer was too small (234). */
CIPC_EXTERN_C CIPC_API uint32_t get_bin_value(HKEY key, const char* name, void* buffer, uint32_t* size);

/* Writes. Texts are stored with their terminator; multi-text and binary data with exactly the size given
 * (a multi-text's size includes its double terminator). A value name longer than 16383 characters is
 * refused with 87, as Windows does. */
CIPC_EXTERN_C CIPC_API uint32_t set_sz_value(HKEY key, const char* name, const char* text);
CIPC_EXTERN_C CIPC_API uint32_t set_wcs_value(HKEY key, const cipc_wchar_t* name, const cipc_wchar_t* text);
CIPC_EXTERN_C CIPC_API uint32_t set_expand_sz_value(HKEY key, const char* name, const char* text);
CIPC_EXTERN_C CIPC_API uint32_t set_multi_sz_value(HKEY key, const char* name, const char* data, uint32_t size);
CIPC_EXTERN_C CIPC_API uint32_t set_dword_value(HKEY key, const char* name, uint32_t value);
CIPC_EXTERN_C CIPC_API uint32_t set_bin_value(HKEY key, const char* name, const void* data, uint32_t size);
CIPC_EXTERN_C CIPC_API uint32_t delete_value(HKEY key, const char* name);

#endif
