/* Export marks for the public API. Included by every public header; usable from C.
 *
 * CIPC_BUILDING: compiling the library itself. CIPC_STATIC: a program linked with the library's static
 * components instead of the shared library (the project's own tests and tools). Hosts define neither.
 * On Windows the library's exports come from its list of exported names (the .def file made at configure
 * time), so nothing is marked dllexport; hosts import. On ELF the API has default visibility and
 * CIPC_INTERNAL keeps a member of an exported class out of the dynamic symbol table. */
#ifndef CIPC_EXPORT_H
#define CIPC_EXPORT_H

#if defined(_WIN32)
#  if defined(CIPC_BUILDING) || defined(CIPC_STATIC)
#    define CIPC_API
#  else
#    define CIPC_API __declspec(dllimport)
#  endif
#  define CIPC_INTERNAL
#else
#  define CIPC_API __attribute__((visibility("default")))
#  define CIPC_INTERNAL __attribute__((visibility("hidden")))
#endif

#ifdef __cplusplus
#  define CIPC_EXTERN_C extern "C"
#  define CIPC_BEGIN_C extern "C" {
#  define CIPC_END_C }
#else
#  define CIPC_EXTERN_C
#  define CIPC_BEGIN_C
#  define CIPC_END_C
#endif

#endif
