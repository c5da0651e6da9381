// Who may use a pipe. Abstract sockets carry no access rights, so each end checks the other's user as the kernel
// reports it (SO_PEERCRED, SO_PEERGROUPS) against its peer policy: a server turns away clients it does not allow,
// a client talks only to servers it allows, and a name held by a user the policy does not allow counts as
// absent for clients and as taken (5) for servers.
//
// A client learns whether a server of another user will have it from the server's published policy: a server
// that lets other users in binds a marker saying so (kGroupPeers, kAllPeers) beside its name; only markers whose
// owner is the server's user count.
#pragma once

#include <string>

#include "platform/posix/pipe.h"
#include "platform/posix/socket_diag.h"

namespace platform::posix {

// This process now.
Identity own_identity();

// The process at the other end of a connected unix stream socket, as it was when it connected (or listened).
bool peer_identity(int fd, Identity* peer);

// Whether the policy of `self` lets it deal with `peer`: the same user and root always; a shared primary or
// supplementary group under kGroup; anyone under kAll.
bool peer_allowed(PeerPolicy policy, const Identity& self, const Identity& peer);

// ---- server side ----

// Fixes who may connect to a new listener (this process's policy and identity now).
void adopt_peer_policy(Listener& listener);

// The marker a listener binds to publish its policy, if any.
bool published_policy_role(const Listener& listener, AddressRole* role);

// The error for a listener whose bind of its name at `role` failed with errno: 5 (reported at kError with
// the holder's uid and, where the kernel lets it be found, pid) when a process of a user the listener's policy
// does not allow holds the name; 231 when another process of an allowed user does; else errno mapped.
uint32_t bind_error(const Listener& listener, AddressRole role, int err);

// accept4 that turns away clients the listener's policy does not allow (closed at once; reported once per
// process at kWarning). -1 with errno when no allowed client is waiting (EAGAIN) or accept failed.
int accept_trusted(Listener& listener);

// ---- client side (never report: the trace's own pipe client runs through here) ----

// Whether the pipe key is served inbound only: its inbound marker is bound by the user who holds its name.
bool inbound_only(const std::string& key);

// Whether the socket is held by a user this process's policy surely refuses, judged from its owner's uid alone
// (before connecting; group membership is judged by check_server).
bool held_by_stranger(const BoundSocket& holder);

// Right after fd connected to key's listener, before anything is written: 0 when the server may be talked to
// and will have this process; 2 when the server's user is not allowed here (as if no server were there);
// 5 when the server's policy turns this process's user away.
uint32_t check_server(int fd, const std::string& key);

}  // namespace platform::posix
