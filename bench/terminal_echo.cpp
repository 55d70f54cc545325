// Keystroke echo: "x" typed into a `cat` on a terminal until its echo is back, one key at a time.
//  - engine: a `terminal.input` frame written to the engine until the echoed "terminal.data"
//    frame is read from its standard output.
//  - node-pty over stdio: the same through the peer script, which writes each input line to its
//    PTY and prints each output chunk as a JSON line (the engine's job, done in Node.js).
//  - node-pty in process: the peer's own write-to-onData time, no pipes around it.
//  - bare PTY: this process writes to the master of a PTY running cat and reads the echo: the
//    floor.
//   bench_terminal_echo [keys]      (default 2000 keys for each)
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

constexpr int kWarmup = 50;

void report(const char* name, const std::vector<double>& micros) {
  std::printf("%-24s keys %5zu  p50 %7.1f us  p90 %7.1f us  p99 %7.1f us  max %8.1f us\n", name, micros.size(),
              b::percentile(micros, 0.5), b::percentile(micros, 0.9), b::percentile(micros, 0.99),
              b::percentile(micros, 1.0));
}

std::vector<double> engine_keys(int keys) {
  tavik::test::TempDir dir;
  auto engine = tavik::test::EngineProcess::with_temp_home(dir);
  tavik::Json start = {{"panelId", "bench"}, {"generation", 1}, {"executable", "/bin/cat"}, {"cwd", dir.str()},
                       {"args", tavik::Json::array()}, {"env", tavik::Json::object()}};
  engine.request(1, "terminal.start", start);
  if (!engine.read_reply(1)) return {};
  std::this_thread::sleep_for(milliseconds(200));
  std::vector<double> micros;
  const std::string prefix = R"({"id":)";
  const std::string params = R"(,"method":"terminal.input","params":{"panelId":"bench","generation":1,"data":"x"}})";
  for (int i = 0; i < kWarmup + keys; ++i) {
    const std::string id = std::to_string(i + 2);
    const auto began = steady_clock::now();
    engine.write_raw(prefix + id + params + "\n");
    bool echoed = false, replied = false;
    while (!echoed || !replied) {
      auto line = engine.read_line(seconds(10));
      if (!line) return micros;
      if (line->find(R"("terminal.data")") != std::string::npos) {
        if (!echoed) {
          echoed = true;
          if (i >= kWarmup) micros.push_back(duration<double, std::micro>(steady_clock::now() - began).count());
        }
      } else if (line->find(R"({"id":)" + id + ",") == 0) {
        replied = true;
      }
    }
  }
  return micros;
}

std::vector<double> node_stdio_keys(int keys, const std::string& modules) {
  b::Child node({"node", b::peer_script(), "echo"}, {"TAVIK_PEER_NODE_MODULES=" + modules});
  std::this_thread::sleep_for(milliseconds(500));  // node starts and spawns cat
  std::vector<double> micros;
  for (int i = 0; i < kWarmup + keys; ++i) {
    const auto began = steady_clock::now();
    node.write("x\n");
    auto line = node.read_line(seconds(10));
    if (!line) break;
    if (i >= kWarmup) micros.push_back(duration<double, std::micro>(steady_clock::now() - began).count());
  }
  return micros;
}

std::vector<double> node_local_keys(int keys, const std::string& modules) {
  b::Child node({"node", b::peer_script(), "echo-local", std::to_string(keys)}, {"TAVIK_PEER_NODE_MODULES=" + modules});
  auto line = node.read_line(seconds(120));
  if (!line) return {};
  auto parsed = tavik::try_parse_json(*line);
  std::vector<double> micros;
  if (parsed && parsed->contains("micros"))
    for (auto& m : (*parsed)["micros"]) micros.push_back(m.get<double>());
  return micros;
}

std::vector<double> bare_keys(int keys) {
  std::vector<double> micros;
  const auto [master, pid] = b::spawn_cat_on_pty();
  if (master < 0) return micros;
  std::this_thread::sleep_for(milliseconds(200));
  char buffer[256];
  for (int i = 0; i < kWarmup + keys; ++i) {
    const auto began = steady_clock::now();
    if (::write(master, "x", 1) != 1) break;
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1 || ::read(master, buffer, sizeof buffer) <= 0) break;
    if (i >= kWarmup) micros.push_back(duration<double, std::micro>(steady_clock::now() - began).count());
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  return micros;
}

}  // namespace

int main(int argc, char** argv) {
  const int keys = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::printf("keystroke echo through cat, one key at a time (load average %.2f)\n", b::load_average());
  report("engine", engine_keys(keys));
  if (auto modules = b::node_modules()) {
    report("node-pty over stdio", node_stdio_keys(keys, *modules));
    report("node-pty in process", node_local_keys(keys, *modules));
  } else {
    b::print_peer_missing();
  }
  report("bare PTY", bare_keys(keys));
  std::printf("(load average %.2f)\n", b::load_average());
  return 0;
}
