// Idle panels that sleep, with the real Claude Code agent (scripts/install-agents) against the
// scripted Messages API service on the loopback, through the engine binary:
//
//  (a) 64 Claude panels started with `idleSeconds`, each after one turn: the resident memory of
//      the engine and all its descendants while every panel is awake and idle, then once every
//      panel sleeps (target: under 100 MB in all). Summed VmRSS, and summed PSS (shared pages
//      split between the processes that map them) beside it.
//  (b) The time from `agent.send` to the first text frame of the answer, for a sleeping panel
//      (its agent relaunched on its session) against a panel that never sleeps, in the same run;
//      and, for the agent's own start-up, a panel started and sent a prompt at once (agent.start
//      to its first text frame). Target: the wake adds no more than that start-up. A host holds
//      at most 64 panels: two of the sleeping ones are stopped first to make room for these.
//
// The idle seconds are real ones: the panels sleep `idleSeconds` after their turn, so a run
// takes a few minutes. Arguments: [panels (64)] [idleSeconds (90)] [samples (5)].
// Without the real agent it prints why and measures nothing.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer.hpp"
#include "support/messages_service.hpp"
#include "support/real_agents.hpp"
#include "support/session_engine.hpp"

using namespace std::chrono;
using namespace std::chrono_literals;
using tavik::Json;
using tavik::test::MessagesService;
using tavik::test::SessionEngine;

namespace {

constexpr auto kAgentLimit = 180s;
constexpr std::string_view kAnswer = "Noted.";

// The process `pid` and all its descendants (from the parent of every process in /proc).
std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(dir)) {
      const pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      children[parent].push_back(pid);
    }
    ::closedir(dir);
  }
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i)
    for (pid_t child : children[out[i]]) out.push_back(child);
  return out;
}

// A "Name:   <n> kB" field of a /proc file, in KiB (0 when absent).
long field_kib(const std::string& path, std::string_view name) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::atol(line.c_str() + name.size() + 1);
  return 0;
}

struct Memory {
  size_t processes = 0;
  long rss_kib = 0;
  long pss_kib = 0;
  long engine_rss_kib = 0;
};

Memory tree_memory(pid_t engine) {
  Memory m;
  for (pid_t pid : process_tree(engine)) {
    const std::string base = "/proc/" + std::to_string(pid);
    const long rss = field_kib(base + "/status", "VmRSS");
    if (rss == 0) continue;  // gone, or a zombie
    ++m.processes;
    m.rss_kib += rss;
    m.pss_kib += field_kib(base + "/smaps_rollup", "Pss");
    if (pid == engine) m.engine_rss_kib = rss;
  }
  return m;
}

void print_memory(const char* when, const Memory& m) {
  std::printf("  %-28s %3zu processes: RSS %8.1f MiB, PSS %8.1f MiB (engine %.1f MiB)\n", when, m.processes,
              m.rss_kib / 1024.0, m.pss_kib / 1024.0, m.engine_rss_kib / 1024.0);
}

class Bench {
 public:
  Bench(const MessagesService& service, std::string claude) : s_(service.agent_environment()), claude_(claude) {}

  SessionEngine& engine() { return s_; }

  Json call(std::string_view method, const Json& params) {
    const uint64_t id = ++id_;
    s_.request(id, method, params);
    auto reply = s_.reply(id, kAgentLimit);
    return reply ? (*reply)["result"] : Json();
  }
  bool start(const std::string& panel, std::optional<uint64_t> idle_seconds) {
    Json params = s_.start_params(panel, claude_);
    if (idle_seconds) params["idleSeconds"] = *idle_seconds;
    const uint64_t id = ++id_;
    s_.request(id, "agent.start", params);
    const auto reply = s_.reply(id, kAgentLimit);
    const bool ok = reply && (*reply)["result"] == Json{{"ok", true}};
    if (!ok) std::printf("  agent.start of %s: %s\n", panel.c_str(), reply ? tavik::to_compact(*reply).c_str() : "no reply");
    return ok;
  }
  // Sends a prompt; the index of the line before which none of its frames can be.
  size_t send(const std::string& panel) {
    const size_t mark = s_.lines().size();
    s_.request(++id_, "agent.send", Json{{"panelId", panel}, {"text", "Note this down."}});
    return mark;
  }
  std::optional<size_t> first_text(const std::string& panel, size_t mark) {
    return s_.wait_line(
        [&](const Json& f) {
          const Json* e = tavik::member(f, "event");
          return e && tavik::member_string(*e, "panelId") == panel && tavik::member_string(*e, "type") == "text";
        },
        mark, kAgentLimit);
  }
  bool ready_after(const std::string& panel, size_t mark) {
    auto complete = s_.wait_event(panel, "turn_complete", mark, kAgentLimit);
    return complete && s_.wait_status(panel, "Ready", *complete, kAgentLimit);
  }
  // Milliseconds from a prompt to the first text frame of its answer; the turn is let finish.
  std::optional<double> prompt_to_text(const std::string& panel) {
    const auto began = steady_clock::now();
    const size_t mark = send(panel);
    if (!first_text(panel, mark)) return std::nullopt;
    const double ms = duration<double, std::milli>(steady_clock::now() - began).count();
    if (!ready_after(panel, mark)) return std::nullopt;
    return ms;
  }

 private:
  SessionEngine s_;
  std::string claude_;
  uint64_t id_ = 0;
};

void report(const char* what, const std::vector<double>& ms) {
  if (ms.empty()) {
    std::printf("  %-44s no figure\n", what);
    return;
  }
  std::printf("  %-44s p50 %7.0f ms, min %7.0f ms, max %7.0f ms (%zu)\n", what, tavik::bench::percentile(ms, 0.5),
              tavik::bench::percentile(ms, 0.0), tavik::bench::percentile(ms, 1.0), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int panels = argc > 1 ? std::max(1, std::atoi(argv[1])) : 64;
  const uint64_t idle_seconds = argc > 2 ? std::max(30, std::atoi(argv[2])) : 90;
  const int samples = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const auto claude = tavik::test::real_claude();
  if (!claude) {
    std::printf("sleeping panels: %s\n", std::string(tavik::test::kRealAgentMissing).c_str());
    return 0;
  }
  std::printf("sleeping panels: %d real Claude Code panels, idleSeconds %llu (load average %.2f)\n", panels,
              static_cast<unsigned long long>(idle_seconds), tavik::bench::load_average());

  // Every turn gets the same short answer; more than enough of them.
  MessagesService service(
      std::vector<MessagesService::Reply>(static_cast<size_t>(panels + 4 * samples + 16), MessagesService::text(std::string(kAnswer))));
  if (!service.listening()) {
    std::printf("  the scripted service could not listen\n");
    return 1;
  }
  Bench b(service, *claude);
  const pid_t engine = b.engine().engine().pid();

  // (a) The panels, one turn each.
  const auto setup = steady_clock::now();
  std::vector<std::string> names;
  for (int i = 0; i < panels; ++i) {
    names.push_back("p" + std::to_string(i));
    if (!b.start(names.back(), idle_seconds)) return std::printf("  panel %d did not start\n", i), 1;
  }
  std::vector<size_t> marks;
  for (const auto& name : names) marks.push_back(b.send(name));
  for (size_t i = 0; i < names.size(); ++i)
    if (!b.ready_after(names[i], marks[i])) return std::printf("  %s: its first turn did not end\n", names[i].c_str()), 1;
  const double setup_s = duration<double>(steady_clock::now() - setup).count();
  bool any_asleep = false;
  for (const auto& name : names) any_asleep |= b.engine().wait_status(name, "Sleeping", 0, 0ms).has_value();
  std::printf("  %d panels started and through one turn in %.1f s%s\n", panels, setup_s,
              any_asleep ? " (some slept already: raise idleSeconds)" : "");
  print_memory("every panel awake and idle:", tree_memory(engine));

  for (size_t i = 0; i < names.size(); ++i)
    if (!b.engine().wait_status(names[i], "Sleeping", marks[i], seconds(idle_seconds) + kAgentLimit))
      return std::printf("  %s never slept\n", names[i].c_str()), 1;
  // The agents' input was closed at sleep; they end on their own within the grace.
  const auto gone_by = steady_clock::now() + 30s;
  Memory asleep = tree_memory(engine);
  while (asleep.processes > 1 && steady_clock::now() < gone_by) {
    std::this_thread::sleep_for(100ms);
    asleep = tree_memory(engine);
  }
  print_memory("every panel asleep:", asleep);
  std::printf("  after sleep: RSS %.1f MB in all (target < 100 MB) %s\n", asleep.rss_kib * 1024.0 / 1e6,
              asleep.rss_kib * 1024L < 100'000'000L ? "ok" : "MISSED");

  // The panel that never sleeps, warmed by one turn, and the fresh ones take the places of the
  // last two sleeping panels (a host has at most 64).
  const int room = std::min(panels, 2);
  for (int i = 0; i < room; ++i) b.call("agent.stop", Json{{"panelId", names.back()}}), names.pop_back();
  if (!b.start("awake", std::nullopt)) return std::printf("  the awake panel did not start\n"), 1;
  if (!b.ready_after("awake", b.send("awake"))) return std::printf("  the awake panel's turn did not end\n"), 1;

  // (b) Prompt to first text: the awake panel, a sleeping one, a fresh start; taken in turns so
  // that the machine's load falls on each alike.
  std::vector<double> awake_ms, woken_ms, fresh_ms;
  for (int i = 0; i < samples && i < static_cast<int>(names.size()); ++i) {
    if (auto ms = b.prompt_to_text("awake")) awake_ms.push_back(*ms);
    if (auto ms = b.prompt_to_text(names[i])) woken_ms.push_back(*ms);
    const std::string fresh = "fresh" + std::to_string(i);
    const auto began = steady_clock::now();
    if (!b.start(fresh, std::nullopt)) continue;
    const size_t mark = b.send(fresh);
    if (b.first_text(fresh, mark)) fresh_ms.push_back(duration<double, std::milli>(steady_clock::now() - began).count());
    b.ready_after(fresh, mark);
    b.call("agent.stop", Json{{"panelId", fresh}});
  }
  std::printf("  agent.send to the first text frame:\n");
  report("awake panel", awake_ms);
  report("sleeping panel (woken)", woken_ms);
  report("agent.start + agent.send, fresh panel", fresh_ms);
  if (!awake_ms.empty() && !woken_ms.empty() && !fresh_ms.empty()) {
    const double wake = tavik::bench::percentile(woken_ms, 0.5) - tavik::bench::percentile(awake_ms, 0.5);
    const double startup = tavik::bench::percentile(fresh_ms, 0.5) - tavik::bench::percentile(awake_ms, 0.5);
    std::printf("  the wake adds %.0f ms; the agent's own start-up %.0f ms (target: no more) %s\n", wake, startup,
                wake <= startup ? "ok" : "MISSED");
  }
  std::printf("  load average at the end %.2f\n", tavik::bench::load_average());

  for (const auto& name : names) b.call("agent.stop", Json{{"panelId", name}});
  b.call("agent.stop", Json{{"panelId", "awake"}});
  b.engine().no_agent_left(60s);
  return 0;
}
