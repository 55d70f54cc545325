// Idle terminals: 64 `cat` programs waiting for input, and what keeping them costs the process
// that hosts them (CPU time of all its threads as a share of one core, and context switches),
// measured over the same window for the engine and for node-pty. Then how soon a terminal's
// exit is reported: Ctrl-D ends a cat, one at a time, timed to the engine's "terminal.exit", to
// node-pty's onExit, and (the floor) to a bare PTY's hang-up and the reaped child.
//   bench_terminal_idle [seconds]      (default 5 seconds of idling for each)
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "peer.hpp"
#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono;
namespace b = tavik::bench;

namespace {

constexpr int kTerminals = 64;
constexpr int kExits = 16;

void measure(const char* name, pid_t pid, double seconds_idle) {
  std::this_thread::sleep_for(seconds(1));  // let start-up work settle
  const auto before = b::usage_of(pid);
  const auto began = steady_clock::now();
  std::this_thread::sleep_for(duration<double>(seconds_idle));
  const auto after = b::usage_of(pid);
  const double window = duration<double>(steady_clock::now() - began).count();
  std::printf("%-10s %d idle terminals: %6.3f%% of a core, %8.1f context switches/s (%.1f s)\n", name, kTerminals,
              100.0 * (after.cpu_seconds - before.cpu_seconds) / window,
              static_cast<double>(after.switches - before.switches) / window, window);
}

void report_exits(const char* name, const std::vector<double>& millis) {
  std::printf("%-10s exit reported after Ctrl-D: p50 %.2f ms, max %.2f ms (%zu exits)\n", name,
              b::percentile(millis, 0.5), b::percentile(millis, 1.0), millis.size());
}

std::vector<double> bare_exits() {
  std::vector<double> millis;
  for (int i = 0; i < kExits; ++i) {
    const auto [master, pid] = b::spawn_cat_on_pty();
    if (master < 0) break;
    std::this_thread::sleep_for(milliseconds(100));
    const auto began = steady_clock::now();
    (void)!::write(master, "\x04", 1);
    char buffer[256];
    for (;;) {  // the hang-up: everything read, then EIO
      pollfd p{master, POLLIN, 0};
      ::poll(&p, 1, 10000);
      if (::read(master, buffer, sizeof buffer) <= 0) break;
    }
    ::waitpid(pid, nullptr, 0);
    millis.push_back(duration<double, std::milli>(steady_clock::now() - began).count());
    ::close(master);
  }
  return millis;
}

}  // namespace

int main(int argc, char** argv) {
  const double idle = argc > 1 ? std::atof(argv[1]) : 5.0;
  std::printf("idle terminals (load average %.2f)\n", b::load_average());

  tavik::test::TempDir dir;
  auto engine = tavik::test::EngineProcess::with_temp_home(dir);
  for (int i = 0; i < kTerminals; ++i) {
    tavik::Json start = {{"panelId", "t" + std::to_string(i)}, {"generation", 1}, {"executable", "/bin/cat"},
                         {"cwd", dir.str()}, {"args", tavik::Json::array()}, {"env", tavik::Json::object()}};
    engine.request(static_cast<uint64_t>(i + 1), "terminal.start", start);
    auto reply = engine.read_reply(static_cast<uint64_t>(i + 1));
    if (!reply || (*reply)["result"] != tavik::Json({{"ok", true}})) {
      std::printf("engine: terminal %d did not start\n", i);
      return 1;
    }
  }
  measure("engine", engine.pid(), idle);

  std::vector<double> exits;
  uint64_t id = 1000;
  for (int i = 0; i < kExits; ++i) {
    const std::string panel = "t" + std::to_string(i);
    const auto began = steady_clock::now();
    engine.request(++id, "terminal.input", {{"panelId", panel}, {"generation", 1}, {"data", "\x04"}});
    for (;;) {
      auto line = engine.read_line(seconds(10));
      if (!line) break;
      if (line->find(R"("terminal.exit")") != std::string::npos && line->find('"' + panel + '"') != std::string::npos) {
        exits.push_back(duration<double, std::milli>(steady_clock::now() - began).count());
        break;
      }
    }
  }
  report_exits("engine", exits);

  if (auto modules = b::node_modules()) {
    {
      b::Child node({"node", b::peer_script(), "idle", std::to_string(kTerminals)}, {"TAVIK_PEER_NODE_MODULES=" + *modules});
      if (node.read_line(seconds(30)) == std::optional<std::string>("ready"))
        measure("node-pty", node.pid(), idle);
      else
        std::printf("node-pty: did not start its terminals\n");
    }
    b::Child node({"node", b::peer_script(), "exits", std::to_string(kExits)}, {"TAVIK_PEER_NODE_MODULES=" + *modules});
    std::vector<double> node_exits;
    if (auto line = node.read_line(seconds(60)))
      if (auto parsed = tavik::try_parse_json(*line); parsed && parsed->contains("micros"))
        for (auto& m : (*parsed)["micros"]) node_exits.push_back(m.get<double>() / 1000);
    report_exits("node-pty", node_exits);
  } else {
    b::print_peer_missing();
  }
  report_exits("bare PTY", bare_exits());
  std::printf("(load average %.2f)\n", b::load_average());
  return 0;
}
