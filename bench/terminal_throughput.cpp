// Terminal output throughput: a program writes 100 MB to its terminal.
//  - EngineTerminalData: through the engine, counted as "terminal.data" text on its stdout.
//  - DirectPtyRead: the same program on a PTY read straight from the master by a minimal reader.
// Both count the text after the PTY's line discipline (which turns each "\n" into "\r\n").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr unsigned long long kProgramBytes = 100'000'000;

// Length of the decoded text of a JSON string body (the flood writes ASCII only, so an escape
// is one character).
size_t decoded_length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i, ++n)
    if (s[i] == '\\') ++i;
  return n;
}

void report(benchmark::State& state, double bytes, double seconds) {
  state.SetIterationTime(seconds);
  state.counters["MB/s"] = bytes / seconds / 1e6;
  state.counters["text_MB"] = bytes / 1e6;
}

void EngineTerminalData(benchmark::State& state) {
  for (auto _ : state) {
    tavik::test::TempDir dir;
    auto engine = tavik::test::EngineProcess::with_temp_home(dir);
    tavik::Json params = {{"panelId", "bench"},
                          {"generation", 1},
                          {"executable", tavik::test::fixture_binary("term_flood")},
                          {"cwd", dir.str()},
                          {"args", {std::to_string(kProgramBytes)}},
                          {"env", tavik::Json::object()}};
    const auto begin = std::chrono::steady_clock::now();
    engine.request(1, "terminal.start", params);
    size_t text = 0;
    bool exited = false;
    constexpr std::string_view kData = "\"data\":\"";
    while (auto line = engine.read_line(std::chrono::seconds(60))) {
      if (line->find("\"terminal.data\"") != std::string::npos) {
        const size_t at = line->find(kData);
        const size_t end = line->rfind("\"}}");
        if (at != std::string::npos && end != std::string::npos && end > at)
          text += decoded_length(std::string_view(*line).substr(at + kData.size(), end - at - kData.size()));
      } else if (line->find("\"terminal.exit\"") != std::string::npos) {
        exited = true;
        break;
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (!exited) state.SkipWithError("no terminal.exit");
    report(state, static_cast<double>(text), seconds);
  }
}

void DirectPtyRead(benchmark::State& state) {
  const std::string program = tavik::test::fixture_binary("term_flood");
  const std::string count = std::to_string(kProgramBytes);
  for (auto _ : state) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::grantpt(master);
    ::unlockpt(master);
    const std::string slave_path = ::ptsname(master);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, slave_path.c_str(), O_RDWR, 0);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(count.c_str()), nullptr};
    const auto begin = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    posix_spawn_file_actions_destroy(&actions);
    size_t text = 0;
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) {
        text += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // EIO once the program has exited and everything is read
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    report(state, static_cast<double>(text), seconds);
  }
}

BENCHMARK(EngineTerminalData)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(DirectPtyRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
