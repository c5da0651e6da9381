/* A host written in C: a server and a client endpoint of this process exchange a request and its answer.
 * The request goes out with the token of a plain answer function; the server's message function replies;
 * the client's poll hands the answer to that function. Then a message sent without a handle is read back
 * through ipc_current_hdr. Exit code 0 when everything held; each failed check prints a line. */
#include <stdio.h>
#include <string.h>

#include "cipc/ipc_c.h"

#define WAIT_MS 5000u

static int failures = 0;
static ipc_handle server = NULL;
static int answers = 0;

#define CHECK(condition)                                              \
  do {                                                                \
    if (!(condition)) {                                               \
      printf("%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

static int payload_is(const ipc_hdr* h, const char* text) {
  size_t n = strlen(text);
  return h->data_length == (int32_t)n && h->data && memcmp(h->data, text, n) == 0;
}

static uint32_t on_request(ipc_hdr* h) {
  static char pong[] = "pong";
  CHECK(h->command == 42);
  CHECK((h->mode & WANTS_ANSWER) != 0);
  CHECK(payload_is(h, "ping"));
  h->data = pong;
  h->data_length = 4;
  CHECK(ipc_reply(server, h) == 0);
  return CIPC_E_ExitRequested;
}

static uint32_t on_answer(ipc_hdr* h) {
  ++answers;
  CHECK(h->command == 42);
  CHECK((h->mode & IS_ANSWER) != 0);
  CHECK(payload_is(h, "pong"));
  return CIPC_E_ExitRequested;
}

static uint32_t not_expected(ipc_hdr* h) {
  printf("message %u reached the message function instead of the answer function\n", (unsigned)h->command);
  ++failures;
  return CIPC_E_ExitRequested;
}

int main(void) {
  char server_port[32], client_port[32];
  ipc_handle client = NULL;
  ipc_hdr request, note;
  ipc_hdr* returned;
  ipc_hdr batch[2];
  ipc_hdr* batch_headers[2];
  uint32_t sent = 0;
  static char ping[] = "ping";

  sprintf(server_port, "cprog_srv_%u", (unsigned)ipc_current_thread_id());
  sprintf(client_port, "cprog_cli_%u", (unsigned)ipc_current_thread_id());
  CHECK(ipc_version() == 6);
  ipc_set_pipe_access(CIPC_PIPE_ACCESS_GROUP);
  CHECK(ipc_set_pipe_access(CIPC_PIPE_ACCESS_DEFAULT) == CIPC_PIPE_ACCESS_GROUP);
  CHECK(ipc_create(server_port, 2, &server) == 0);
  CHECK(ipc_create(client_port, 2, &client) == 0);

  memset(&request, 0, sizeof request);
  request.magic = CIPC_HEADER_MAGIC;
  request.command = 42;
  request.mode = WANTS_ANSWER;
  request.adata.callback = ipc_register_answer_function(on_answer);
  request.data = ping;
  request.data_length = 4;
  CHECK(request.adata.callback != 0);
  CHECK(ipc_send(NULL, server_port, client, &request) == 0);
  CHECK(ipc_poll(server, WAIT_MS, on_request) == CIPC_E_ExitRequested);
  CHECK(ipc_poll(client, WAIT_MS, not_expected) == CIPC_E_ExitRequested);
  CHECK(answers == 1);

  memset(&note, 0, sizeof note);
  note.magic = CIPC_HEADER_MAGIC;
  note.command = 43;
  CHECK(ipc_send(NULL, server_port, NULL, &note) == 0);
  CHECK(ipc_poll(server, WAIT_MS, NULL) == 0);
  returned = ipc_current_hdr(server);
  CHECK(returned != NULL && returned->command == 43);

  /* Two messages in one batched send arrive as two ordinary messages. */
  memset(batch, 0, sizeof batch);
  batch[0].command = 44;
  batch[1].command = 45;
  batch[1].data = ping;
  batch[1].data_length = 4;
  batch_headers[0] = &batch[0];
  batch_headers[1] = &batch[1];
  CHECK(ipc_send_batch(NULL, server_port, client, batch_headers, 2, &sent) == 0 && sent == 2);
  CHECK(ipc_send_batch(NULL, server_port, NULL, batch_headers, 2, &sent) == CIPC_E_NullPointer && sent == 0);
  CHECK(ipc_poll(server, WAIT_MS, NULL) == 0);
  returned = ipc_current_hdr(server);
  CHECK(returned != NULL && returned->command == 44 && returned->data_length == 0);
  CHECK(ipc_poll(server, WAIT_MS, NULL) == 0);
  returned = ipc_current_hdr(server);
  CHECK(returned != NULL && returned->command == 45 && returned->data_length == 4);

  CHECK(ipc_delete(client) == 0);
  CHECK(ipc_delete(server) == 0);
  CHECK(ipc_current_hdr(server) == NULL);
  if (failures == 0) printf("procedural C host: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
