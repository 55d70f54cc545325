// Entry point: checks the two path arguments and runs the engine.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "engine/protocol.hpp"
#include "platform/launch.hpp"
#include "platform/orphans.hpp"
#include "platform/owned_process.hpp"

namespace {

int refuse(const char* message) {
  std::fputs(message, stderr);
  return 2;
}

bool absolute(const std::optional<std::string>& path) {
  return path && !path->empty() && path->front() == '/';
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> home;
  if (const char* env = std::getenv("HOME")) home = env;
  std::optional<std::string> profile;

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::optional<std::string>* target = nullptr;
    if (arg == "--home") target = &home;
    else if (arg == "--profile") target = &profile;
    else return refuse("Invalid engine startup argument\n");
    if (i + 1 < argc) {
      const std::string_view value = argv[++i];
      // Paths are handed on as UTF-8 text; anything else cannot be a path the host meant.
      if (!tavik::is_valid_utf8(value)) return refuse("Invalid engine startup argument\n");
      *target = std::string(value);
    } else {
      target->reset();
    }
  }
  if (home && !tavik::is_valid_utf8(*home)) home.reset();
  if (!absolute(home)) return refuse("Engine requires an absolute home path\n");
  if (!absolute(profile)) return refuse("Engine requires an absolute profile path\n");

  // A closed standard output must surface as a write error, not kill the engine.
  std::signal(SIGPIPE, SIG_IGN);

  auto served = tavik::serve(std::move(*home), std::move(*profile));
  if (tavik::launched_any()) {
    // What the agents started and left behind goes too, also what has left their process groups.
    tavik::orphans::kill_every_origin();
    // After a failed shutdown threads are left running: a writer blocked on a host that stopped
    // reading, a worker in the middle of a request. They must not meet the static destructors
    // that a normal exit runs.
    tavik::owned_process::kill_remaining_children();
  }
  if (!served) std::_Exit(1);
  return 0;
}
