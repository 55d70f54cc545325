// The process-wide registry that ties each child's process group to the session that owns it,
// so that dropping a session kills every child it started, including children that another
// thread is still launching.
//
// An owner is a session's cancellation flag (shared atomic boolean, set with release ordering
// when the session goes away). Rows hold weak references to their group, so the registry never
// keeps a group alive; rows whose group is gone are pruned by every call. Signals are sent after
// the registry lock is released.
#pragma once

#include <memory>

#include "platform/process.hpp"

namespace tavik::owned_process {

// Adds a row {group, owner's address, weak reference to the owner} and then, if the owner is
// already set (acquire), kills the group at once: a session torn down while this child was being
// launched must not leave it running.
void register_owner(const std::shared_ptr<ProcessGroup>& group, const OwnerFlag& owner);

// The same row without the reference to the flag (the bounded one-shot runner's rows), and the
// same immediate kill when the owner is already set.
void register_key(const std::shared_ptr<ProcessGroup>& group, const OwnerFlag& owner);

// Kills (SIGKILL) every live group registered under `owner`. Rows stay until a later prune.
void kill_owned_for_cancel(const OwnerFlag& owner);

// The engine's last act: kills (SIGKILL) the process group of every child the process still has.
// A session's own kill can miss a child that a thread was launching at the very moment the engine
// ended (launched, not yet registered); nothing the engine started may outlive it.
void kill_remaining_children();

}  // namespace tavik::owned_process
