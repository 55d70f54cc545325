// Terminal output throughput: a program writes 100 MB of lines to its terminal as fast as it can.
//  - engine: through the engine binary, counted as "terminal.data" text on its standard output.
//  - node-pty: the peer script counts the text of node-pty's data events.
//  - node-pty + JSON: the same, also printing every chunk as a JSON line, as the engine must.
//  - bare PTY: this process reads the master directly: the floor.
// Every side counts the text after the PTY's line discipline (which turns each "\n" into "\r\n")
// and reports the CPU time of the process that hosts the terminal (all its threads, not the
// writing program), from the start of the terminal to its exit. The output of the engine and of
// node-pty is read by this process, in bulk and without copying lines; what that reading costs
// is printed apart ("reading it") and is in no side's figure.
//   bench_terminal_throughput [runs] [other engine]
// (default 3 runs of each, interleaved). Another engine binary, a build of another revision, is
// measured the same way as "engine (other)".
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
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
  double client_cpu = -1;  // seconds of CPU of this process reading the engine's output
};

double thread_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Length of the decoded text of a JSON string body (the flood writes ASCII only, so an escape
// is one character). Escapes are found with memchr: the client must cost far less than the
// engine it measures, on a machine with two cores.
size_t decoded_length(std::string_view s) {
  size_t n = s.size();
  for (size_t i = s.find('\\'); i != std::string_view::npos; i = s.find('\\', i)) {
    const size_t escape = i + 1 < s.size() && s[i + 1] == 'u' ? 6 : 2;
    n -= escape - 1;
    i += escape;
  }
  return n;
}

// Reads a child's output in large blocks and hands over each complete line in place, without
// copying it: the client's share of the two cores stays small.
class LineScanner {
 public:
  explicit LineScanner(int fd) : fd_(fd), buffer_(kBuffer) {}
  // Calls `on_line` for each line until it returns false (true then) or the output ends or
  // `timeout` passes without output (false).
  template <class F>
  bool scan(F&& on_line, std::chrono::milliseconds timeout) {
    for (;;) {
      while (const void* nl = std::memchr(buffer_.data() + start_, '\n', have_ - start_)) {
        const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - buffer_.data());
        const std::string_view line(buffer_.data() + start_, end - start_);
        start_ = end + 1;
        if (!on_line(line)) return true;
      }
      std::memmove(buffer_.data(), buffer_.data() + start_, have_ - start_);
      have_ -= start_;
      start_ = 0;
      if (have_ == buffer_.size()) return false;  // a line longer than the buffer
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
      const ssize_t n = ::read(fd_, buffer_.data() + have_, buffer_.size() - have_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      have_ += static_cast<size_t>(n);
    }
  }

 private:
  static constexpr size_t kBuffer = 4 << 20;
  int fd_;
  std::vector<char> buffer_;
  size_t start_ = 0;  // where the lines not yet handed over begin
  size_t have_ = 0;
};

std::optional<Run> engine_run(const std::string& binary) {
  tavik::test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "home");
  std::filesystem::create_directories(dir.path() / "profile");
  b::Child engine({binary, "--home", (dir.path() / "home").string(), "--profile",
                   (dir.path() / "profile").string()});
  tavik::Json params = {{"panelId", "bench"},
                        {"generation", 1},
                        {"executable", tavik::test::fixture_binary("term_flood")},
                        {"cwd", dir.str()},
                        {"args", {std::to_string(kProgramBytes)}},
                        {"env", tavik::Json::object()}};
  const tavik::Json request = {{"id", 1}, {"method", "terminal.start"}, {"params", params}};
  LineScanner lines(engine.output_fd());
  // The engine's own start-up is not part of the figure: it has answered once before it starts.
  engine.write("{\"id\":0,\"method\":\"engine.hello\"}\n");
  if (!lines.scan([](std::string_view line) { return !line.starts_with(R"({"id":0,)"); }, seconds(30)))
    return std::nullopt;
  const auto cpu_before = b::usage_of(engine.pid()).cpu_seconds;
  const double client_before = thread_cpu();
  const auto begin = steady_clock::now();
  engine.write(tavik::to_compact(request) + "\n");
  Run run;
  bool exited = false;
  constexpr std::string_view kData = R"({"event":{"type":"terminal.data","panelId":"bench","generation":1,"data":")";
  constexpr std::string_view kExit = R"({"event":{"type":"terminal.exit")";
  constexpr std::string_view kEnd = R"("}})";
  lines.scan(
      [&](std::string_view line) {
        if (line.starts_with(kData) && line.ends_with(kEnd)) {
          run.text += static_cast<double>(decoded_length(line.substr(kData.size(), line.size() - kData.size() - kEnd.size())));
          return true;
        }
        if (!line.starts_with(kExit)) return true;
        run.seconds = duration<double>(steady_clock::now() - begin).count();
        run.cpu = b::usage_of(engine.pid()).cpu_seconds - cpu_before;
        run.client_cpu = thread_cpu() - client_before;
        exited = true;
        return false;
      },
      seconds(120));
  if (!exited) return std::nullopt;
  return run;
}

std::optional<Run> node_run(const std::string& modules, bool json) {
  std::vector<std::string> argv{"node", b::peer_script(), "flood", tavik::test::fixture_binary("term_flood"),
                                std::to_string(kProgramBytes)};
  if (json) argv.push_back("json");
  b::Child node(argv, {"TAVIK_PEER_NODE_MODULES=" + modules});
  const double client_before = thread_cpu();
  std::optional<Run> result;
  LineScanner lines(node.output_fd());
  lines.scan(
      [&](std::string_view line) {
        if (!line.starts_with(R"({"result":)")) return true;
        auto parsed = tavik::try_parse_json(line);
        if (!parsed) return false;
        const auto& r = (*parsed)["result"];
        Run run;
        run.text = r["text"].get<double>();
        run.seconds = r["seconds"].get<double>();
        run.cpu = (r["cpu_user_us"].get<double>() + r["cpu_system_us"].get<double>()) / 1e6;
        run.client_cpu = thread_cpu() - client_before;
        result = run;
        return false;
      },
      seconds(120));
  return result;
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
  std::printf("%-16s %7.1f MB/s  text %9.0f of %llu%s  CPU %6.3f s (%.1f ms per MB)", name,
              run->text / run->seconds / 1e6, run->text, kExpectedText,
              run->text == static_cast<double>(kExpectedText) ? "" : " (bytes lost)", run->cpu,
              run->cpu * 1e3 / (run->text / 1e6));
  if (run->client_cpu >= 0) std::printf("  reading it: %.3f s", run->client_cpu);
  std::printf("\n");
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
    keep("engine", engine_run(tavik::test::engine_binary()));
    if (argc > 2) keep("engine (other)", engine_run(argv[2]));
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
    const double median_cpu = b::percentile(cpu, 0.5);
    std::printf("%-16s %7.1f MB/s (best %.1f)  CPU %6.3f s (least %.3f, %.1f ms per MB)  complete %zu/%zu\n",
                name.c_str(), b::percentile(rate, 0.5), b::percentile(rate, 1.0), median_cpu, b::percentile(cpu, 0.0),
                median_cpu * 1e3 / (static_cast<double>(kExpectedText) / 1e6), complete, list.size());
  }
  std::printf("(load average %.2f)\n", b::load_average());
  return 0;
}
