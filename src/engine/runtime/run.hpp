// The body of a runtime thread. It owns the agent children of its panels, takes the host's
// commands, reads what the agents print and reports everything as events. Work that can block
// (launching an agent, capturing the login environment, writing a prompt, generating a title)
// runs on short-lived job threads.
//
// The loop sleeps on one Wakeup that its command channel and every child's output channel bump,
// with a time limit only up to its next deadline (an interrupt's grace, a held-back streaming
// frame): an idle runtime costs nothing, and agent output is handled as soon as it arrives.
#pragma once

#include "core/channel.hpp"
#include "engine/runtime/command.hpp"
#include "engine/runtime/state.hpp"

namespace tavik::runtime {

// Returns after Shutdown, when `stop` is set, or when the host side of the command channel is gone;
// every agent child of the runtime is shut down by then.
void run(Receiver<Command> commands, const std::shared_ptr<RuntimeState>& rt);

}  // namespace tavik::runtime
