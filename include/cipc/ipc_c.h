/* The procedural interface: the transport as plain functions, usable from C (C99) and C++.
 *
 * ipc_create makes a server endpoint and hands out an opaque handle; every other function takes that handle
 * and passes on to the endpoint. The host reacts through plain function pointers instead of overriding the
 * virtual operations of Cipc:
 *   - the message function given to every ipc_poll (none: messages are returned through ipc_current_hdr),
 *   - one user-event function per endpoint (ipc_add_user_event),
 *   - report functions for arriving and sent messages and for disconnections.
 * Functions that are never set fall back to defaults: a message or user event that reaches the default ends
 * the poll with CIPC_E_ExitRequested.
 *
 * A handle counts only while it names a live endpoint made by ipc_create in this process; any other value
 * (null, deleted, garbage) is refused with CIPC_E_NullPointer, never dereferenced.
 *
 * Answer callbacks: a header's adata.callback travels to the peer and back as a 32-bit value, so it holds a
 * token, never an address. Get the token for a plain function with ipc_register_answer_function and store it
 * in adata.callback of a message that WANTS_ANSWER; when the answer arrives, the poll calls that function with
 * the answer's header instead of the message function. */
#ifndef CIPC_IPC_C_H
#define CIPC_IPC_C_H

#include <stdint.h>

#include "cipc/cipc.h"
#include "cipc/events.h"
#include "cipc/export.h"

/* The transport lock and outports: classes of cipc.h in C++, incomplete types in C. */
#ifdef __cplusplus
typedef CipcLock ipc_lock;
#else
typedef struct CipcLock ipc_lock;
typedef struct Cipc_outport Cipc_outport;
#endif

/* An endpoint made by ipc_create; opaque. */
typedef void* ipc_handle;

/* The host's functions. Every one returns a status; CIPC_E_ExitRequested ends the poll that called it. */
typedef uint32_t (*ipc_message_fn)(ipc_hdr* header);
typedef uint32_t (*ipc_user_event_fn)(void);
typedef uint32_t (*ipc_report_in_fn)(ipc_hdr* header);
typedef uint32_t (*ipc_report_out_fn)(ipc_hdr* header, char* node, char* port);
typedef uint32_t (*ipc_report_disconnect_fn)(char* node, char* port, Cipc_outport* outport);

/* Creates a server endpoint (MODE_SYMSERVER) on \\.\Pipe\<name> with that many pipe instances, room for one
 * user event and the buffer size of ipc_buffer_size. Returns 0 or the creation's error; *out receives the
 * handle in both cases (null only when memory ran out) and must be released with ipc_delete. */
CIPC_EXTERN_C CIPC_API uint32_t ipc_create(const char* name, int instances, ipc_handle* out);

/* As ipc_create, in any of the four endpoint modes (MODE_SENDONLY needs 0 instances, MODE_CLIENTONLY at least
 * one: its poll slots). */
CIPC_EXTERN_C CIPC_API uint32_t ipc_create_mode(const char* name, int instances, uint32_t mode, ipc_handle* out);

/* Destroys the endpoint; a handle that is not live is ignored. Returns 0. The handle is dead at once. While
 * other calls on it run (on this thread or others: a poll, a send), the endpoint lives on until the last of
 * them returns, and destroys it then; a running ipc_poll ends with CIPC_E_ExitRequested, at once when the
 * deletion comes from one of the endpoint's own functions, else within a quarter of a second. */
CIPC_EXTERN_C CIPC_API uint32_t ipc_delete(ipc_handle handle);

/* Waits (timeout in ms per wait, 0xFFFFFFFF for ever) and dispatches arriving messages to function until a
 * function returns CIPC_E_ExitRequested or a wait times out (CIPC_E_TimedOut). With function null the first
 * arriving message ends the poll with 0 and its header is then read with ipc_current_hdr. */
CIPC_EXTERN_C CIPC_API uint32_t ipc_poll(ipc_handle handle, uint32_t timeout, ipc_message_fn function);

/* Sends header (header->data and data_length give the payload) to node\port; node null is this machine.
 * handle null sends through one endpoint of the process kept for this purpose. */
CIPC_EXTERN_C CIPC_API uint32_t ipc_send(const char* node, const char* port, ipc_handle handle, ipc_hdr* header);

/* As ipc_send, with a text of at most 32 bytes (HAS_EXTENSION) between header and payload; extension null
 * sends none. A receiver finds it in the 32 bytes before header->data. */
CIPC_EXTERN_C CIPC_API uint32_t ipc_send_extension(const char* node, const char* port, ipc_handle handle,
                                                   ipc_hdr* header, const char* extension);
/* Sends count messages to node\port in as few writes as the pipe allows (as Cipc::send_batch; no extensions).
 * handle names the endpoint (required). *sent (may be null): the messages that went out whole. */
CIPC_EXTERN_C CIPC_API uint32_t ipc_send_batch(const char* node, const char* port, ipc_handle handle,
                                               ipc_hdr* const* headers, uint32_t count, uint32_t* sent);

/* Sends header through an outport of ipc_set_outport. */
CIPC_EXTERN_C CIPC_API uint32_t ipc_sendport(Cipc_outport* outport, ipc_handle handle, ipc_hdr* header);

/* Finds or opens the endpoint's outport to node\port and stores it in *out. */
CIPC_EXTERN_C CIPC_API uint32_t ipc_set_outport(const char* node, const char* port, Cipc_outport** out,
                                                ipc_handle handle);

/* Answers a received header (to its source node and port). */
CIPC_EXTERN_C CIPC_API uint32_t ipc_reply(ipc_handle handle, ipc_hdr* header);

/* No longer supported: does nothing, returns 0. */
CIPC_EXTERN_C CIPC_API uint32_t ipc_forget(ipc_handle handle, ipc_hdr* header);

/* Closes the endpoint's outport to the header's source node and port and drops its record (Cipc::forget).
 * Returns that status, or CIPC_E_NullPointer for a handle that is not live. */
CIPC_EXTERN_C CIPC_API uint32_t ipc_forget_source(ipc_handle handle, ipc_hdr* header);

/* Registers event as a user event of the endpoint; function (null: the default) is called when it is
 * signalled. All user events of one endpoint share the last function given. */
CIPC_EXTERN_C CIPC_API uint32_t ipc_add_user_event(ipc_handle handle, ipc_waitable event, ipc_user_event_fn function);

/* Set the report functions (null restores the default). Return 0, or CIPC_E_NullPointer. */
CIPC_EXTERN_C CIPC_API uint32_t ipc_report_in(ipc_handle handle, ipc_report_in_fn function);
CIPC_EXTERN_C CIPC_API uint32_t ipc_report_out(ipc_handle handle, ipc_report_out_fn function);
CIPC_EXTERN_C CIPC_API uint32_t ipc_report_disconnect(ipc_handle handle, ipc_report_disconnect_fn function);

/* The header that the last ipc_poll without message function returned (null before, after an ipc_poll with
 * a function, and for a handle that is not live). Valid until the next poll of the endpoint. */
CIPC_EXTERN_C CIPC_API ipc_hdr* ipc_current_hdr(ipc_handle handle);

/* A pointer of the host's kept with the endpoint (null at first), so that functions shared by several
 * endpoints find the host's own object: with ipc_polled_handle, a message, answer or user-event function
 * reaches the data of the endpoint whose poll called it. ipc_set_user_data returns 0 or CIPC_E_NullPointer;
 * ipc_user_data gives null for a handle that is not live. */
CIPC_EXTERN_C CIPC_API uint32_t ipc_set_user_data(ipc_handle handle, void* data);
CIPC_EXTERN_C CIPC_API void* ipc_user_data(ipc_handle handle);

/* The handle whose ipc_poll runs on the calling thread (the innermost one while polls nest), null outside
 * every ipc_poll. */
CIPC_EXTERN_C CIPC_API ipc_handle ipc_polled_handle(void);

/* The token to put in adata.callback so that the answer is handed to function (0 for null). The same function
 * always gives the same token. */
CIPC_EXTERN_C CIPC_API uint32_t ipc_register_answer_function(ipc_message_fn function);

/* Pipe buffer size of later ipc_create calls: 0 reads it; other sizes are raised to at least 2048 and rounded
 * up to a multiple of 1024. Returns the size in force. */
CIPC_EXTERN_C CIPC_API uint32_t ipc_buffer_size(uint32_t size);

/* Process-wide settings, as the static operations of Cipc. */
CIPC_EXTERN_C CIPC_API ipc_lock* ipc_multithread(int on);
CIPC_EXTERN_C CIPC_API const char* ipc_mode_name(uint32_t mode);
CIPC_EXTERN_C CIPC_API uint32_t set_ipc_debug_level(uint32_t level);
CIPC_EXTERN_C CIPC_API const char* set_ipc_debug_prefix(const char* prefix);
CIPC_EXTERN_C CIPC_API uint32_t ipc_version(void);
CIPC_EXTERN_C CIPC_API uint32_t ipc_set_pipe_access(uint32_t access);
/* Set the limits of Cipc::max_message_size, send_timeout and idle_timeout; each returns the value before. */
CIPC_EXTERN_C CIPC_API uint32_t ipc_set_max_message_size(uint32_t bytes);
CIPC_EXTERN_C CIPC_API uint32_t ipc_set_send_timeout(uint32_t ms);
CIPC_EXTERN_C CIPC_API uint32_t ipc_set_idle_timeout(uint32_t ms);

/* Cipc::client_process_id and Cipc::client_user_id of the endpoint (0 for a handle that is not live). */
CIPC_EXTERN_C CIPC_API uint32_t ipc_client_process_id(ipc_handle handle, const ipc_hdr* header);
CIPC_EXTERN_C CIPC_API uint32_t ipc_client_user_id(ipc_handle handle, const ipc_hdr* header);

#endif
