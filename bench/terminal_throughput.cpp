// Terminal output throughput: a program writes 100 MB of lines to its terminal as fast as it can.
//  - engine: through the engine binary, counted as "terminal.data" text on its standard output.
//  - node-pty: the peer script counts the text of node-pty's data events.
//  - node-pty + JSON: the same, also printing every chunk as a JSON line, as the engine must.
//  - bare PTY: this process reads the master directly: the floor.
// Every side counts the text after the PTY's line discipline (which turns each "\n" into "\r\n")
// and reports the CPU time of the process that hosts the terminal (all its threads, not the
// writing program), from the start of the terminal to its exit.
//   bench_terminal_throughput [runs]      (default 3 runs of each, interleaved)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "peer.hpp"
#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono;
namespace b = tavik::bench;

namespace {

constexpr unsigned long long kProgramBytes = 100'000'000;
constexpr unsigned long long kExpectedText = kProgramBytes / 80 * 81;  // each line gains a "\r"

struct Run {
  double text = 0;     // characters received
  double seconds = 0;  // start of the terminal to its exit
  double cpu = 0;      // seconds of CPU of the hosting process
};

// Length of the decoded text of a JSON string body (the flood writes ASCII only, so an escape
// is one character).
size_t decoded_length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i, ++n)
    if (s[i] == '\\') ++i;
  return n;
}

std::optional<Run> engine_run() {
  tavik::test::TempDir dir;
  auto engine = tavik::test::EngineProcess::with_temp_home(dir);
  tavik::Json params = {{"panelId", "bench"},
                        {"generation", 1},
                        {"executable", tavik::test::fixture_binary("term_flood")},
                        {"cwd", dir.str()},
                        {"args", {std::to_string(kProgramBytes)}},
                        {"env", tavik::Json::object()}};
  const auto cpu_before = b::usage_of(engine.pid()).cpu_seconds;
  const auto begin = steady_clock::now();
  engine.request(1, "terminal.start", params);
  Run run;
  constexpr std::string_view kData = "\"data\":\"";
  while (auto line = engine.read_line(seconds(120))) {
    if (line->find("\"terminal.data\"") != std::string::npos) {
      const size_t at = line->find(kData);
      const size_t end = line->rfind("\"}}");
      if (at != std::string::npos && end != std::string::npos && end > at)
        run.text += static_cast<double>(decoded_length(std::string_view(*line).substr(at + kData.size(), end - at - kData.size())));
    } else if (line->find("\"terminal.exit\"") != std::string::npos) {
      run.seconds = duration<double>(steady_clock::now() - begin).count();
      run.cpu = b::usage_of(engine.pid()).cpu_seconds - cpu_before;
      return run;
    }
  }
  return std::nullopt;
}

std::optional<Run> node_run(const std::string& modules, bool json) {
  std::vector<std::string> argv{"node", b::peer_script(), "flood", tavik::test::fixture_binary("term_flood"),
                                std::to_string(kProgramBytes)};
  if (json) argv.push_back("json");
  b::Child node(argv, {"TAVIK_PEER_NODE_MODULES=" + modules});
  while (auto line = node.read_line(seconds(120))) {
    if (line->rfind(R"({"result":)", 0) != 0) continue;
    auto parsed = tavik::try_parse_json(*line);
    if (!parsed) return std::nullopt;
    const auto& r = (*parsed)["result"];
    Run run;
    run.text = r["text"].get<double>();
    run.seconds = r["seconds"].get<double>();
    run.cpu = (r["cpu_user_us"].get<double>() + r["cpu_system_us"].get<double>()) / 1e6;
    return run;
  }
  return std::nullopt;
}

double thread_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::optional<Run> bare_run() {
  const std::string program = tavik::test::fixture_binary("term_flood");
  const std::string count = std::to_string(kProgramBytes);
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ::grantpt(master);
  ::unlockpt(master);
  const std::string slave_path = ::ptsname(master);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, slave_path.c_str(), O_RDWR, 0);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(count.c_str()), nullptr};
  const double cpu_before = thread_cpu();
  const auto begin = steady_clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  Run run;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      run.text += static_cast<double>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the program has exited and everything is read
  }
  run.seconds = duration<double>(steady_clock::now() - begin).count();
  run.cpu = thread_cpu() - cpu_before;
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  return run;
}

void print_run(const char* name, const std::optional<Run>& run) {
  if (!run) {
    std::printf("%-16s failed\n", name);
    return;
  }
  std::printf("%-16s %7.1f MB/s  text %9.0f of %llu%s  CPU %6.3f s (%.1f ms per MB)\n", name,
              run->text / run->seconds / 1e6, run->text, kExpectedText,
              run->text == static_cast<double>(kExpectedText) ? "" : " (bytes lost)", run->cpu,
              run->cpu * 1e3 / (run->text / 1e6));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  std::printf("100 MB flood through a terminal (load average %.2f)\n", b::load_average());
  const auto modules = b::node_modules();
  if (!modules) b::print_peer_missing();
  std::map<std::string, std::vector<Run>> all;
  auto keep = [&](const char* name, std::optional<Run> run) {
    print_run(name, run);
    if (run) all[name].push_back(*run);
  };
  for (int i = 0; i < runs; ++i) {
    keep("engine", engine_run());
    if (modules) {
      keep("node-pty", node_run(*modules, false));
      keep("node-pty + JSON", node_run(*modules, true));
    }
    keep("bare PTY", bare_run());
  }
  std::printf("medians over %d runs:\n", runs);
  for (auto& [name, list] : all) {
    std::vector<double> rate, cpu;
    size_t complete = 0;
    for (auto& r : list) {
      rate.push_back(r.text / r.seconds / 1e6);
      cpu.push_back(r.cpu);
      if (r.text == static_cast<double>(kExpectedText)) ++complete;
    }
    std::printf("%-16s %7.1f MB/s (best %.1f)  CPU %6.3f s  complete %zu/%zu\n", name.c_str(), b::percentile(rate, 0.5),
                b::percentile(rate, 1.0), b::percentile(cpu, 0.5), complete, list.size());
  }
  std::printf("(load average %.2f)\n", b::load_average());
  return 0;
}
