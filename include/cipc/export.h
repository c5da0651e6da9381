/* Export marks for the public API. Included by every public header; usable from C. */
#ifndef CIPC_EXPORT_H
#define CIPC_EXPORT_H

#if defined(_WIN32)
#  if defined(CIPC_BUILDING)
#    define CIPC_API __declspec(dllexport)
#  else
#    define CIPC_API __declspec(dllimport)
#  endif
#else
#  define CIPC_API __attribute__((visibility("default")))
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
