// Start-up: from starting the engine binary to its reply to a first `engine.hello` (written to
// its standard input before it starts), against a C program that echoes one line, started and
// read the same way. Runs alternate between the two. Also the CPU time and page faults of each
// whole run (start to exit, from the child's resource usage).
//   bench_engine_startup [runs]      (default 60 of each)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "peer.hpp"
#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono;
namespace b = tavik::bench;

namespace {

struct Sample {
  double millis = 0;      // start to the first line of output
  double cpu_millis = 0;  // the whole run's CPU time
  double faults = 0;      // minor page faults of the whole run
};

std::optional<Sample> run(const std::vector<std::string>& args) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const std::string request = "{\"id\":1,\"method\":\"engine.hello\"}\n";
  if (::write(in[1], request.data(), request.size()) != static_cast<ssize_t>(request.size())) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto began = steady_clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) return std::nullopt;
  Sample sample;
  std::string got;
  char buffer[4096];
  while (got.find('\n') == std::string::npos) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  sample.millis = duration<double, std::milli>(steady_clock::now() - began).count();
  ::close(in[1]);  // end of input: the engine shuts down
  while (::read(out[0], buffer, sizeof buffer) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (got.find('\n') == std::string::npos) return std::nullopt;
  sample.cpu_millis = (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
  sample.faults = static_cast<double>(usage.ru_minflt);
  return sample;
}

void report(const char* name, const std::vector<Sample>& samples) {
  std::vector<double> ms, cpu, faults;
  for (auto& s : samples) {
    ms.push_back(s.millis);
    cpu.push_back(s.cpu_millis);
    faults.push_back(s.faults);
  }
  std::printf("%-8s runs %3zu  first reply: min %6.2f ms  p50 %6.2f ms  p90 %6.2f ms   whole run: CPU p50 %6.2f ms, "
              "page faults p50 %.0f\n",
              name, samples.size(), b::percentile(ms, 0), b::percentile(ms, 0.5), b::percentile(ms, 0.9),
              b::percentile(cpu, 0.5), b::percentile(faults, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 60;
  tavik::test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "home");
  std::filesystem::create_directories(dir.path() / "profile");
  const std::vector<std::string> engine{tavik::test::engine_binary(), "--home", (dir.path() / "home").string(),
                                        "--profile", (dir.path() / "profile").string()};
  const std::vector<std::string> echo{TAVIK_LINE_ECHO_BINARY};
  std::printf("start to the first reply (load average %.2f)\n", b::load_average());
  std::vector<Sample> engine_samples, echo_samples;
  for (int i = 0; i < runs; ++i) {
    if (auto s = run(engine)) engine_samples.push_back(*s);
    if (auto s = run(echo)) echo_samples.push_back(*s);
  }
  report("engine", engine_samples);
  report("C echo", echo_samples);
  std::printf("(load average %.2f)\n", b::load_average());
  return engine_samples.size() == static_cast<size_t>(runs) ? 0 : 1;
}
