/* Waitable objects and thread messages for hosts.
 *
 * A host registers waitable objects with an endpoint (Cipc::add_user_event, ipc_add_user_event) and may post
 * messages to the queue of the thread that polls it. On Linux these functions are the way to get such objects;
 * on Windows they map to the real API (events are Win32 event HANDLEs, messages go through
 * PostThreadMessageA), so a Windows host may equally use its own HANDLEs and PostThreadMessage.
 *
 * Every function returns 0 or a Windows system error code (the same numbers on both platforms, e.g. 6 for a
 * handle that is closed or was never valid, 1444 for a thread that has no message queue yet).
 */
#ifndef CIPC_EVENTS_H
#define CIPC_EVENTS_H

#include <stdint.h>

#include "cipc/export.h"

/* A waitable object: an event, or a wrapped descriptor. A HANDLE on Windows. */
typedef void* ipc_waitable;

/* One queued thread message, laid out like Windows' MSG. */
typedef struct ipc_msg {
  void* hwnd;        /* always null for thread messages */
  uint32_t message;  /* e.g. 0x0400 (WM_USER) + n */
  uintptr_t wparam;
  intptr_t lparam;
  uint32_t time;     /* milliseconds tick when posted */
  int32_t pt_x;      /* cursor position on Windows; 0 on Linux */
  int32_t pt_y;
} ipc_msg;

/* Creates a manual-reset event, signalled at once when initially_signalled is nonzero. *event receives the
 * object (null on failure). */
CIPC_EXTERN_C CIPC_API uint32_t ipc_event_create(int initially_signalled, ipc_waitable* event);

/* Signals the event; it stays signalled (every wait on it returns) until reset. Any thread may call it. */
CIPC_EXTERN_C CIPC_API uint32_t ipc_event_set(ipc_waitable event);

/* Makes the event unsignalled. */
CIPC_EXTERN_C CIPC_API uint32_t ipc_event_reset(ipc_waitable event);

/* Closes an event or a wrapped descriptor (the descriptor itself stays open). */
CIPC_EXTERN_C CIPC_API uint32_t ipc_waitable_close(ipc_waitable object);

/* Wraps a readable file descriptor (socket, pipe, eventfd, timerfd, ...) as a waitable object that is
 * signalled while the descriptor is readable. The descriptor stays the caller's and must stay open while the
 * object exists. A descriptor that is not open gives 6 (ERROR_INVALID_HANDLE), a negative one 87. Linux only;
 * on Windows the result is 50 (ERROR_NOT_SUPPORTED). */
CIPC_EXTERN_C CIPC_API uint32_t ipc_waitable_from_fd(int fd, ipc_waitable* object);

/* Appends a message to the queue of the thread thread_id (an ipc_current_thread_id() value). The thread's
 * poll then hands it to OnWindowsMessage. A thread has a queue from its first poll (or its first look at the
 * queue) until it ends; before that the result is 1444 (ERROR_INVALID_THREAD_ID). A queue holds at most 10000
 * messages (Windows' default quota); posting to a full one gives 1816 (ERROR_NOT_ENOUGH_QUOTA). */
CIPC_EXTERN_C CIPC_API uint32_t ipc_post_thread_message(uint32_t thread_id, uint32_t message, uintptr_t wparam,
                                                        intptr_t lparam);

/* The calling thread's id (GetCurrentThreadId on Windows, the kernel thread id on Linux). */
CIPC_EXTERN_C CIPC_API uint32_t ipc_current_thread_id(void);

#endif
