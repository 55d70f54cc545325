// Signals as readable events: Ctrl-C (SIGINT), SIGTERM and SIGHUP are written to a pipe that the
// commands watch next to their other descriptors, so a signal never interrupts a half-written
// line and every wait can react to it. SIGPIPE is ignored: a closed pipe is a write error.
#pragma once

#include <vector>

namespace tavik::cli::signals {

// Installs the handlers once.
void install();
// The descriptor that becomes readable when a signal arrived.
int fd();
// The signals that arrived since the last call, oldest first.
std::vector<int> take();

}  // namespace tavik::cli::signals
