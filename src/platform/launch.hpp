// Starting a program as a child that cannot outlive the engine.
//
// An engine that is killed outright (SIGKILL, the out-of-memory killer, a crash) runs none of its
// own clean-up, so the kernel must end its children for it. On Linux each child asks for a
// parent-death signal before it runs the program, and first checks that the engine has not already
// gone while it was being started. The kernel ties that signal to the thread that created the
// child, not to the process, so every child is created by one launcher thread that lives as long
// as the engine: a child started from a short-lived job thread would otherwise be killed the
// moment its job ended.
//
// macOS has no parent-death signal. There the same guarantee comes from a watcher: the launcher
// starts each program through a small helper that waits on the engine's exit (kqueue,
// EVFILT_PROC with NOTE_EXIT on the engine's pid) beside the program and sends it the same signal
// when the engine ends. Only the Linux path is built and tested here.
#pragma once

#include <sys/types.h>

#include "core/error.hpp"

namespace tavik {

// One standard stream of the child: a descriptor of ours to give it (dup'ed onto the stream), a
// path to open, or the child's standard input again.
struct LaunchStream {
  enum class Kind { Descriptor, Open, SameAsInput };
  Kind kind = Kind::Descriptor;
  int fd = -1;               // Descriptor
  const char* path = nullptr;  // Open
  int flags = 0;             // Open
};

// Everything the child needs, prepared before it exists: the child may not allocate.
struct LaunchPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;  // null-terminated, argv[0] included
  char* const* envp = nullptr;  // null-terminated, the whole environment
  const char* cwd = nullptr;    // null: the engine's own
  LaunchStream streams[3];
  // A new session (a terminal's program, whose standard input must then be the terminal it
  // opens) instead of a new process group led by the child.
  bool new_session = false;
  // What the kernel sends the child when the engine dies.
  int death_signal = 9;  // SIGKILL
};

// Starts the child with default signal dispositions, an empty signal mask and no descriptor of
// ours beyond its three streams. Returns its pid; a failure before the program ran (a missing
// folder, an exec error) is the I/O error of that step, and the child is already reaped.
Result<pid_t> launch(const LaunchPlan& plan);

// Starts the launcher thread now rather than at the first launch, so that the engine's set of
// threads is fixed from its start and a leak check that counts them sees no late arrival.
void start_launcher();

// Whether this process has started any child yet. The exit's sweeps of left-behind programs read
// every process's entry in /proc: with no child ever started there is nothing they could find,
// and an engine run for one short request (a status line) should not pay for them.
bool launched_any();

}  // namespace tavik
