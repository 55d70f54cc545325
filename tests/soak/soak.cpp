// The soak run (`make soak`, not part of the test suite): one engine driven through many cycles
// of what a host does all day. Each cycle starts a Claude Code panel with the scripted fake
// agent, sends a turn that asks for a permission, then answers it (odd cycles) or interrupts the
// turn (even cycles), stops the panel, opens a terminal and kills it, and lists history and
// usage. Afterwards no child process may be left, the engine's open descriptors must be back at
// their count from before the first cycle and its threads at theirs from after it (some start
// only when first needed), and its resident memory within 10% of what it was after the first
// tenth of the cycles (100 of 1,000).
//
//   tavik-soak [--cycles N]      exit status 0 when every check held
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/session_engine.hpp"

namespace tavik::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kScenario = R"(
on user
  init
  status
  tool-use Bash {"command":"make"}
  ask-permission Bash {"command":"make"}
on control_response
  tool-result built
  result Built.
)";

struct Counts {
  size_t children = 0;  // the engine's children and every agent process it started
  size_t descriptors = 0;
  size_t threads = 0;
  size_t rss_kib = 0;
};

size_t status_field(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  return 0;
}

size_t descriptors(pid_t pid) {
  size_t n = 0;
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n;
}

Counts counts(SessionEngine& s) {
  const pid_t pid = s.engine().pid();
  Counts c;
  c.children = children_of(pid).size() + s.agent_processes().size();
  c.descriptors = descriptors(pid);
  c.threads = status_field(pid, "Threads");
  c.rss_kib = status_field(pid, "VmRSS");
  return c;
}

void print(const char* when, const Counts& c) {
  std::printf("%-26s %9zu %12zu %8zu %10zu\n", when, c.children, c.descriptors, c.threads, c.rss_kib);
}

[[noreturn]] void give_up(SessionEngine& s, size_t cycle, const std::string& what) {
  std::fprintf(stderr, "soak: cycle %zu: %s\n", cycle, what.c_str());
  const auto& lines = s.lines();
  for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i)
    std::fprintf(stderr, "  %s\n", lines[i].c_str());
  std::exit(1);
}

class Driver {
 public:
  explicit Driver(SessionEngine& s) : s_(s) {}

  // Sends a request and waits for its reply (looked for only among the lines after the request).
  Json call(size_t cycle, std::string_view method, const Json& params) {
    const uint64_t id = next_id_++;
    const size_t from = s_.lines().size();
    s_.request(id, method, params);
    auto at = s_.wait_line(
        [&](const Json& f) {
          const Json* i = member(f, "id");
          return i && i->is_number_unsigned() && i->get<uint64_t>() == id;
        },
        from, 30s);
    if (!at) give_up(s_, cycle, "no reply to " + std::string(method));
    Json reply = *try_parse_json(s_.lines()[*at]);
    if (!reply.contains("result")) give_up(s_, cycle, std::string(method) + " failed: " + to_compact(reply));
    return reply["result"];
  }
  template <class F>
  size_t expect(size_t cycle, std::optional<size_t> at, F&& what) {
    if (!at) give_up(s_, cycle, what());
    return *at;
  }

  void cycle(size_t n, const std::string& fake) {
    const std::string panel = "soak-" + std::to_string(n);
    size_t mark = s_.lines().size();
    if (call(n, "agent.start", s_.start_params(panel, fake)) != Json{{"ok", true}})
      give_up(s_, n, "the panel did not start");
    call(n, "agent.send", Json{{"panelId", panel}, {"text", "build it"}});
    const size_t asked = expect(n, s_.wait_event(panel, "permission", mark, 30s), [] { return "no permission request"; });
    const std::string request_id = (*try_parse_json(s_.lines()[asked]))["event"]["request"]["requestId"];
    if (n % 2) {
      call(n, "agent.permission",
           Json{{"panelId", panel}, {"requestId", request_id}, {"decision", {{"behavior", "allow"}}}});
    } else {
      call(n, "agent.interrupt", Json{{"panelId", panel}});
    }
    const size_t done = expect(n, s_.wait_event(panel, "turn_complete", asked, 30s), [] { return "the turn did not end"; });
    expect(n, s_.wait_status(panel, "Ready", done, 30s), [] { return "the panel did not become ready"; });
    if (call(n, "agent.stop", Json{{"panelId", panel}}) != Json{{"stopped", true}}) give_up(s_, n, "the panel did not stop");

    const std::string terminal = "term-" + std::to_string(n);
    mark = s_.lines().size();
    const Json started = call(n, "terminal.start",
                              Json{{"panelId", terminal},
                                   {"generation", 1},
                                   {"executable", "/bin/sh"},
                                   {"cwd", s_.project()},
                                   {"args", {"-c", "echo up; while :; do sleep 1; done"}},
                                   {"env", Json::object()}});
    if (started != Json{{"ok", true}}) give_up(s_, n, "the terminal did not start: " + to_compact(started));
    expect(n, s_.wait_event(terminal, "terminal.data", mark, 30s), [] { return "no terminal output"; });
    call(n, "terminal.kill", Json{{"panelId", terminal}, {"generation", 1}});
    expect(n, s_.wait_event(terminal, "terminal.exit", mark, 30s), [] { return "the terminal did not exit"; });

    if (!call(n, "history.list", Json{{"engine", "claude"}}).is_array()) give_up(s_, n, "history.list");
    if (!call(n, "usage.stats", Json{{"engine", "claude"}}).is_object()) give_up(s_, n, "usage.stats");
  }

 private:
  SessionEngine& s_;
  uint64_t next_id_ = 1;
};

// Polls until `settled` holds (the last counts read are left in `c`).
bool settle(SessionEngine& s, Counts& c, const std::function<bool(const Counts&)>& settled) {
  const auto deadline = Clock::now() + 30s;
  for (;;) {
    c = counts(s);
    if (settled(c)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

int run(size_t cycles) {
  SessionEngine s;
  // Past sessions and usage for the listings to read.
  const std::string fixtures = TAVIK_FIXTURE_SRC_DIR;
  const auto claude_log = s.dir().path() / "home/.claude/projects/-soak-project/5b2f1c3e-8d4a-4f6b-9c1e-2a7d3f4b5c6d.jsonl";
  std::filesystem::create_directories(claude_log.parent_path());
  std::filesystem::copy_file(fixtures + "/history/claude-session.jsonl", claude_log);
  const std::string fake = s.fake_claude("agent", kScenario);
  Driver driver(s);

  driver.call(0, "engine.hello", Json::object());
  Counts start;
  // The workers are all up once the first request has been answered; let the startup settle.
  settle(s, start, [&](const Counts& c) { return c.children == 0; });
  std::printf("%-26s %9s %12s %8s %10s\n", "", "children", "descriptors", "threads", "RSS KiB");
  print("before the first cycle", start);

  const size_t tenth = std::max<size_t>(1, cycles / 10);
  Counts early;
  const auto begun = Clock::now();
  // Threads are compared with what the engine holds once a first cycle has run: some start only
  // when first needed (the usage index's writer, with the first usage read) and then stay for
  // the engine's life, which is no leak. What a cycle leaves behind still shows, 99 times over.
  Counts warm;
  for (size_t n = 1; n <= cycles; ++n) {
    driver.cycle(n, fake);
    if (n == 1) {
      settle(s, warm, [&](const Counts& c) { return c.children == 0 && c.descriptors == start.descriptors; });
      print("after the first cycle", warm);
    }
    if (n == tenth || n % 100 == 0) {
      Counts now = counts(s);
      if (n == tenth) early = now;
      char label[64];
      std::snprintf(label, sizeof label, "after cycle %zu", n);
      print(label, now);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();

  Counts end;
  const bool settled = settle(s, end, [&](const Counts& c) {
    return c.children == 0 && c.descriptors == start.descriptors && c.threads == warm.threads;
  });
  print("at the end", end);
  std::printf("%zu cycles in %.1f s (%.0f ms each)\n", cycles, seconds, seconds * 1000 / static_cast<double>(cycles));

  bool ok = true;
  auto check = [&](bool held, const std::string& what) {
    if (!held) {
      std::fprintf(stderr, "soak: %s\n", what.c_str());
      ok = false;
    }
  };
  check(end.children == 0, std::to_string(end.children) + " child processes left");
  check(end.descriptors == start.descriptors, "descriptors " + std::to_string(start.descriptors) + " before, " +
                                                  std::to_string(end.descriptors) + " after");
  check(end.threads == warm.threads, "threads " + std::to_string(warm.threads) + " after the first cycle, " +
                                         std::to_string(end.threads) + " at the end");
  check(static_cast<double>(end.rss_kib) <= static_cast<double>(early.rss_kib) * 1.10,
        "resident memory grew from " + std::to_string(early.rss_kib) + " KiB after cycle " + std::to_string(tenth) +
            " to " + std::to_string(end.rss_kib) + " KiB");
  (void)settled;

  s.engine().close_input();
  auto status = s.engine().wait_exit(30s);
  check(status == 0, "the engine did not exit cleanly at end of input");
  check(s.no_agent_left(), "agent processes outlived the engine");
  std::printf("%s\n", ok ? "soak: every check held" : "soak: FAILED");
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace tavik::test

int main(int argc, char** argv) {
  size_t cycles = 1000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--cycles" && i + 1 < argc) {
      cycles = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: tavik-soak [--cycles N]\n");
      return 2;
    }
  }
  if (cycles == 0) cycles = 1;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return tavik::test::run(cycles);
}
