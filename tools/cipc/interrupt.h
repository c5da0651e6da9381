// Ctrl-C (and SIGTERM on Linux) as a waitable object, so a polling sub-command ends through its poll loop and
// tears its endpoint down instead of dying with pipes open. A second interrupt ends the process at once, for a
// loop that is stuck inside one step (an answer to a peer that reads nothing waits up to the send time-out).
#pragma once

#include "cipc/events.h"

// The object becomes signalled at the first interrupt; nullptr when it could not be set up. Once per process.
ipc_waitable interrupt_event();

// Whether an interrupt came since interrupt_event(), for a loop that has no room left for the object among its
// endpoint's wait objects and looks between polls instead.
bool interrupted();
