// Descendants of the engine's agents that outlive their parents.
//
// An agent's tools start programs of their own, and a program that leaves the agent's process
// group (setsid, a daemon) is reached by no signal to that group: it would outlive the agent, its
// panel and the engine. Two things keep them in hand:
//
// - Origin marks. Each agent child of a panel is started with ORIGIN_VARIABLE=<engine pid>-<tag>
//   in its environment, and every program it starts inherits it (agents pass their environment on
//   to their tools; a program that scrubs its environment is caught by the next point only). So a
//   process that carries a panel's mark was started, directly or not, by that panel's agents, and
//   by nothing else: a panel's stop ends exactly its own descendants, never those of a panel that
//   still runs, nor a terminal's programs, nor anything outside the engine.
// - Adoption. The engine makes itself its descendants' reaper (Linux: PR_SET_CHILD_SUBREAPER), so
//   an orphaned descendant becomes the engine's child instead of init's: it stays in the engine's
//   tree, the engine's exit sweep of its own children reaches it, and the engine reaps it when it
//   ends (no zombie is left). macOS has no subreaper; there orphans go to launchd, and the marks
//   alone find them (read through sysctl KERN_PROCARGS2, which gives the environment of the user's
//   own processes, as /proc/PID/environ does here).
//
// The reaper waits for SIGCHLD on a thread of its own and reaps only children nobody else waits
// for: every child the engine starts is recorded, under one lock with the start itself, and left
// to its owner.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace tavik::orphans {

inline constexpr std::string_view kOriginVariable = "TAVIK_AGENT_ORIGIN";

// A mark for the children of one panel: `tag` is unique within this engine process.
std::string origin(uint64_t tag);

// Makes this process the reaper of its orphaned descendants and starts the thread that reaps them.
// Call once, before any other thread is started: SIGCHLD is blocked in the calling thread, so that
// every later thread inherits the block and only the reaper takes the signal.
void adopt();

// Kills (SIGKILL) every process that carries the mark `origin`, until none is left (a few rounds,
// for those that were starting meanwhile). Reads every process's environment: not for the frame
// loop's thread.
void kill_origin(std::string_view origin);
// The same for every mark of this engine process (its last act).
void kill_every_origin();

// Held around the start of a child the engine waits for itself, so that the reaper never takes
// that child's exit status: it is recorded, under the same lock as the start, by `spawned`.
class Spawning {
 public:
  Spawning();
  ~Spawning();
  Spawning(const Spawning&) = delete;
  Spawning& operator=(const Spawning&) = delete;
  void spawned(pid_t pid);

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace tavik::orphans
