/* The message transport: the endpoint class Cipc, the message header ipc_hdr and their constants.
 *
 * An endpoint is created under a port name in one of four modes; a server endpoint listens on up to 63
 * instances of the pipe \\.\Pipe\<port name>. Cipc::poll waits on the endpoint's pipe instances, on the host's
 * user events and on the thread's message queue and hands every arriving message to a callback. Messages leave
 * through send, sendport, reply, acknowledge and raw_send. Every message is one 104-byte header, an optional
 * 32-byte extension and the payload.
 *
 * The part above the class is plain C, so the procedural interface (ipc_c.h) can share the header and constants. */
#ifndef CIPC_CIPC_H
#define CIPC_CIPC_H

#include <stdint.h>

#include "cipc/events.h"
#include "cipc/export.h"
#include "cipc/status.h"

/* Mode bits of ipc_hdr.mode. */
enum {
  WANTS_ANSWER = 0x01,  /* the sender expects an answer */
  IS_ANSWER = 0x02,     /* this message answers another; adata.callback names who receives it */
  LOOSE_LINK = 0x04,    /* the sender closes its connection right after this message */
  HAS_EXTENSION = 0x10  /* a 32-byte extension lies between header and payload */
};

/* Endpoint modes given to Create. */
enum {
  MODE_SENDONLY = 0,   /* sends only; cannot be polled */
  MODE_CLIENTONLY = 1, /* no pipes of its own: answers come back over the outports it opened */
  MODE_SYMSERVER = 2,  /* inbound pipe instances; answers go to the sender's own port */
  MODE_BIDISERVER = 3  /* duplex instances: a client-only sender is answered over its own connection */
};

/* Which local users this process's pipes deal with on Linux, both ways (Cipc::set_pipe_access,
 * ipc_set_pipe_access, or the environment variable CIPC_PIPE_ACCESS=user|group|all where the host chose none).
 * The same user and root are always allowed. On Windows the pipe security decides and the setting changes
 * nothing. */
enum {
  CIPC_PIPE_ACCESS_DEFAULT = 0, /* no choice of the host's: CIPC_PIPE_ACCESS decides, else the same user */
  CIPC_PIPE_ACCESS_USER = 1,    /* the same user only */
  CIPC_PIPE_ACCESS_GROUP = 2,   /* also users sharing a primary or supplementary group with this process */
  CIPC_PIPE_ACCESS_ALL = 3      /* every local user */
};

/* Phases of an inbound pipe instance. */
enum {
  NEEDCONNECT = 0,
  CONNECTING = 1,
  NEEDREAD = 2,
  READING = 3,
  READCOMPLETE = 4
};

enum {
  CIPC_HEADER_MAGIC = 71001,
  CIPC_ENDPOINT_MAGIC = 72001,
  CIPC_INPORT_MAGIC = 72002,
  CIPC_OUTPORT_MAGIC = 72003,
  CIPC_HEADER_SIZE = 104, /* bytes of a header on the pipe */
  CIPC_EXTENSION_SIZE = 32,
  CIPC_NAME_SIZE = 32,    /* node and port text fields: 31 characters and a terminator */
  CIPC_MAX_WAIT_OBJECTS = 63
};

/* Answer data: carried back unchanged by an answer. */
typedef struct ipc_adata {
  uint32_t callback;   /* 0, or a token from Cipc::register_answer_* of the asking process */
  uint8_t app_data[8]; /* the application's; never read or written by the transport */
} ipc_adata;

/* The message header. In memory it has the fields and order of the 104 wire bytes, except that data is a host
 * pointer; on the pipe data travels as 0. A received header lives with its inport and is valid during the
 * callback (or, returned from poll, until the next poll of that endpoint). */
typedef struct ipc_hdr {
  uint32_t magic;          /* 71001 */
  uint32_t length;         /* whole message: 104 + extension + payload; set by the sender */
  uint32_t command;        /* the application's command code */
  uint32_t mode;           /* mode bits */
  ipc_adata adata;
  char source_node[32];    /* sender's node, set by the sender */
  char source_port[32];    /* sender's port, set by the sender */
  void* data;              /* payload (received: points into the receive buffer, past the extension) */
  int32_t data_length;     /* payload bytes (received: extension excluded) */
  uint32_t status;         /* a status code carried with the message */
} ipc_hdr;

/* A plain answer callback. */
typedef uint32_t (*cipc_answer_function)(ipc_hdr* header);

/* The text of command_name: the library keeps no table of command names. */
CIPC_EXTERN_C CIPC_API const char* command_name(uint32_t command);

#ifdef __cplusplus

struct Cipc_inport; /* an inbound pipe instance or a client-only poll slot; internal */
class Cipc_outport; /* an outbound connection; callers hold pointers to it as opaque handles */
struct Cipc_outport_index; /* the outports of an endpoint by name; internal */
class Cipc;

/* A recursive lock of the library: the transport lock that Cipc::multithread returns, and the type of a
 * callback protection that a host installs in Cipc::callback_protection. */
class CIPC_API CipcLock {
 public:
  CipcLock();
  ~CipcLock();
  CipcLock(const CipcLock&) = delete;
  CipcLock& operator=(const CipcLock&) = delete;
  void enter();
  void leave();

 private:
  void* lock_;
};

/* How a member-function answer callback is reached: true when it applied to this endpoint. */
typedef bool (*cipc_answer_trampoline)(Cipc* endpoint, ipc_hdr* header, uint32_t* result);

template <class>
struct cipc_answer_member_traits;
template <class T>
struct cipc_answer_member_traits<uint32_t (T::*)(ipc_hdr*)> {
  using endpoint_type = T;
};

class CIPC_API Cipc {
 public:
  Cipc();
  Cipc(const char* port_name, uint32_t instances, uint32_t user_events, uint32_t buffer_size, uint32_t mode);
  /* slot 0 */
  virtual ~Cipc();
  Cipc(const Cipc&) = delete;
  Cipc& operator=(const Cipc&) = delete;

  /* Brings the endpoint up; the result is also kept for result(). It may be called again, to retry after a
   * failure or to come up under another name, mode or size: what the endpoint holds from before is released
   * first, as the destructor releases it (its pipe instances, so the name is free, its tables and every outport
   * connection), also when the new call fails. Outports that set_outport handed out stay valid, closed, and
   * reopen on their next send; other outport pointers, headers that poll handed out, the registered user events
   * (their handles stay the host's) and callback_protection are gone and must be set up again. Not while the
   * endpoint is polled: from a callback of its own poll it is refused with E_BadPhase, and the endpoint stays
   * as it was. */
  uint32_t Create(const char* port_name, uint32_t instances, uint32_t user_events, uint32_t buffer_size,
                  uint32_t mode);
  uint32_t result() const { return create_status; }
  /* result() of an endpoint that may be absent: E_NoMemory for none. */
  static uint32_t result(const Cipc* endpoint);
  uint32_t inputbuffer_size() const { return in_buffer_size; }
  uint32_t outputbuffer_size() const { return out_buffer_size; }

  /* ---- virtual operations, in slot order; a host's subclass replaces them ---- */
  /* slot 1: a complete message that no answer callback and no caller's place took */
  virtual uint32_t callback(ipc_hdr* header);
  /* slot 2: every complete message, before it is dispatched */
  virtual uint32_t debug_receive(ipc_hdr* header);
  /* slots 3 and 4: every message sent successfully; sendport calls slot 4 */
  virtual uint32_t debug_send(ipc_hdr* header, const char* node, const char* port);
  virtual uint32_t debug_send(ipc_hdr* header, char* node, char* port);
  /* slots 5 and 6: a client went away; the disconnect handling calls slot 6 */
  virtual uint32_t report_disconnect(const char* node, const char* port, Cipc_outport* outport);
  virtual uint32_t report_disconnect(char* node, char* port, Cipc_outport* outport);
  /* slot 7: a registered user event is signalled */
  virtual uint32_t user_event(uint32_t code);
  /* slot 8: a message of the thread's queue (ipc_msg is laid out like Windows' MSG) */
  virtual uint32_t OnWindowsMessage(ipc_msg* message);
  /* slot 9: E_ExitRequested when the header carries an error status */
  virtual uint32_t request_exit_on_error(ipc_hdr* header);
  uint32_t do_nothing(ipc_hdr* header);

  /* ---- receiving ---- */
  /* Waits (timeout in ms per wait, 0xFFFFFFFF for ever) and dispatches. With a place, the first message that
   * no answer callback takes is stored there and poll returns 0. */
  uint32_t poll(uint32_t timeout, ipc_hdr** place = nullptr);
  /* The host keeps ownership of handle (a HANDLE on Windows; see events.h for Linux). */
  uint32_t add_user_event(ipc_waitable handle, uint32_t code);

  /* ---- who is on the other end ---- */
  /* The process that sent the message being handled (header as handed to callback or stored by poll), as the
   * system knows the connection's other end (Windows: GetNamedPipeClientProcessId; Linux: SO_PEERCRED), and its
   * user id (Linux; 0 on Windows). 0 where unknown: a header of no inport of this endpoint, a closed connection,
   * a remote node's connection on Linux. A peer that comes through `cipc bridge` shows as the bridge process of
   * this machine, not as the sender on its own. Nothing in the library refuses a peer by these. */
  uint32_t client_process_id(const ipc_hdr* header) const;
  uint32_t client_user_id(const ipc_hdr* header) const;

  /* ---- outports ---- */
  uint32_t set_outport(const char* node, const char* port, Cipc_outport** out);
  Cipc_outport* find_outport(const char* node, const char* port);
  uint32_t close_outport(const char* node, const char* port, int delete_record);
  uint32_t close_outport(char* node, char* port, int delete_record);
  uint32_t close_all_outports(int delete_records);
  uint32_t check_local_machine_node();

  /* ---- sending ---- */
  uint32_t sendport(Cipc_outport* outport, ipc_hdr* header, const char* extension);
  uint32_t sendport(Cipc_outport* outport, ipc_hdr* header);
  uint32_t send(const char* node, const char* port, ipc_hdr* header, const char* extension);
  uint32_t send(const char* node, const char* port, ipc_hdr* header);
  /* Many messages to one port in as few writes as the pipe allows (small ones are copied into one buffer): on
   * the wire they are count ordinary messages in order, without extensions, so the receiver needs nothing
   * new. Each header is completed as send completes it. 0 when all went out; else the error of the first
   * failure, with *sent (when given) the messages that went out whole before it (the connection is dropped
   * as after a failed send). A LOOSE_LINK header closes the outport after the whole batch. */
  uint32_t send_batch(const char* node, const char* port, ipc_hdr* const* headers, uint32_t count,
                      uint32_t* sent = nullptr);
  uint32_t sendport_batch(Cipc_outport* outport, ipc_hdr* const* headers, uint32_t count, uint32_t* sent = nullptr);
  static uint32_t raw_send(const char* node, const char* port, ipc_hdr* header);
  static uint32_t raw_send(char* node, char* port, ipc_hdr* header);
  uint32_t reply(ipc_hdr* header);
  uint32_t acknowledge(ipc_hdr* header, uint32_t status);
  uint32_t forget(ipc_hdr* header);

  /* ---- answer callbacks ----
   * adata.callback travels as a 32-bit value, so it is a token that this process issued: the poll loop calls
   * only registered functions, the way each was registered; an unknown token counts as no callback.
   * Registering the same function again gives the same token. Tokens are never 0. */
  static uint32_t register_answer_function(cipc_answer_function function);
  /* A member of an endpoint class: Cipc::register_answer_member<&MyEndpoint::on_answer>(). It is called on
   * the polled endpoint when that endpoint is a MyEndpoint; on any other endpoint the token counts as none. */
  template <auto Member>
  static uint32_t register_answer_member() {
    using T = typename cipc_answer_member_traits<decltype(Member)>::endpoint_type;
    return register_answer_trampoline(&answer_trampoline<T, Member>);
  }
  static uint32_t register_answer_trampoline(cipc_answer_trampoline trampoline);

  /* ---- process-wide settings ---- */
  /* Switches the transport lock on (non-zero) or off; returns it while it is on, else none. */
  static CipcLock* multithread(int on);
  /* 1..5; returns the level before the call; other values change nothing. */
  static uint32_t set_debug_level(uint32_t level);
  /* Stores the first 24 characters; returns the prefix as it was before. */
  static const char* set_debug_prefix(const char* prefix);
  static uint32_t version();
  static const char* mode_name(uint32_t mode);
  /* Answers with callbacks are called as plain functions from now on (the procedural interface's send). */
  static void set_plain_answer_callbacks();
  /* Who may use this process's pipes (a CIPC_PIPE_ACCESS_* value; DEFAULT hands the choice back to the
   * environment); pipes served and opened from then on follow it. Returns the access in force before the call
   * (USER, GROUP or ALL); other values change nothing. */
  static uint32_t set_pipe_access(uint32_t access);
  /* Receive, write and idle limits, for every endpoint of the process. Each setter returns the value before.
   * max_message_size: a message announcing more bytes ends its connection (ERROR trace with the peer and the
   * length); 0 (the default) refuses only lengths of 2^31 and more. */
  static uint32_t max_message_size();
  static uint32_t max_message_size(uint32_t bytes);
  /* send_timeout in ms (default 30000; 0xFFFFFFFF waits for ever): a send whose peer takes nothing for that
   * long drops the connection and returns E_TimedOut. */
  static uint32_t send_timeout();
  static uint32_t send_timeout(uint32_t ms);
  /* idle_timeout in ms (default 0: none): a connection that sent nothing, or stopped in the middle of a
   * message, for that long is dropped with a WARNING trace. */
  static uint32_t idle_timeout();
  static uint32_t idle_timeout(uint32_t ms);

  /* ---- steps used by the operations above; public for the procedural interface and the tests, not exported ---- */
  CIPC_INTERNAL uint32_t create_inpipes();
  CIPC_INTERNAL uint32_t connect_client(Cipc_inport* inport);
  CIPC_INTERNAL uint32_t disconnect_client(Cipc_inport* inport);
  CIPC_INTERNAL uint32_t ipc_close_inport(Cipc_inport* inport);
  CIPC_INTERNAL uint32_t remove_outport_from_poll_list(Cipc_outport* outport);
  CIPC_INTERNAL uint32_t open_outport(Cipc_outport* outport);
  CIPC_INTERNAL uint32_t add_outport_to_poll_list(Cipc_outport* outport);

  /* ---- fields ---- */
  uint32_t magic;            /* 72001 while valid */
  uint32_t create_status;    /* status of the last Create */
  int16_t max_instances;     /* inport records asked for */
  uint16_t mode;             /* MODE_* */
  int32_t instance_count;    /* inport records set up */
  int32_t max_user_events;
  int32_t user_event_count;
  int32_t wait_count;        /* instance_count + user_event_count */
  int32_t polled_outports;   /* MODE_CLIENTONLY: outports in the poll list */
  Cipc_inport* inport_element;
  void** wait_handles;       /* inport events, then user events */
  uint32_t* user_event_codes;
  uint32_t client_marker;    /* "*--*" in MODE_CLIENTONLY, else 0 */
  char port_name[32];
  uint32_t state;            /* 0 not up, 1 send-only, 2/3 client-only without/with polled outports, 4 server */
  uint32_t in_buffer_size;
  uint32_t out_buffer_size;
  Cipc_outport* outports;    /* newest first */
  char local_node[32];       /* this machine's node name, filled on first use */
  CipcLock* callback_protection; /* installed by the host; poll releases it only while it waits */
  Cipc_outport_index* outport_index; /* internal: the outports by their node\port, kept with the list */

 private:
  template <class T, auto Member>
  static bool answer_trampoline(Cipc* endpoint, ipc_hdr* header, uint32_t* result) {
    T* target = dynamic_cast<T*>(endpoint);
    if (!target) return false;
    *result = (target->*Member)(header);
    return true;
  }
  CIPC_INTERNAL void clear_fields();
};

#endif /* __cplusplus */

#endif
