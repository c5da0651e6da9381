// Standard input, output and error as the caller left them: closed (`cipc ... <&-` or `>&-`), or a terminal.
#pragma once

#include "cipc/events.h"

// Once, first thing: each closed standard descriptor is opened again on the null device the wrong way round
// (input for writing, output for reading). Reads of a closed standard input and writes to a closed standard
// output then fail as they would have, and no pipe, socket or store the tool opens later takes the number and
// receives the output meant for the terminal.
void guard_std_descriptors();

// Whether standard error is a terminal, where a progress line may be overwritten in place.
bool stderr_is_terminal();

// A waitable object that is signalled once the reader of standard output has gone (`cipc listen | head -1`),
// so that a server whose output nobody reads any more ends instead of waiting for a message to write; null
// where standard output is no pipe, and on Windows.
ipc_waitable output_reader_gone_event();
