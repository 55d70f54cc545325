// history.list through the engine binary, as the host sees it: a home with 80 Claude Code logs
// and 80 Codex rollouts of 2 MiB each (compact JSON lines as the agents write them: prompts,
// streamed assistant records, tool calls and their results, token reports). The listing reads
// only the first and last 192 KiB of each file for its summary, so its cost is per file, not per
// byte; the message count of a larger log comes from one scan of the whole, kept by the engine
// for as long as the log's size and time stay the same (the first call pays for it, printed
// apart).
//
// Printed side by side, with the machine's load:
//   - the read floor: the same 160 pairs of windows read into one buffer by this process;
//   - list_sessions called on this benchmark's main thread (what an in-process benchmark sees);
//   - history.list through the engine binary (both engines, and each engine alone), which runs
//     it on the engine's service worker with that thread's allocator.
// Then the same with 800 files per engine: the newest 80 per engine are listed as before, the
// other 720 are older and only walked and sized (the listing never opens them), so they are
// written as sparse files of the same size.
// Targets: under 50 ms through the binary for 80 + 80 files, under 150 ms for 800 + 800.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "agent_logs.hpp"
#include "engine_timing.hpp"
#include "services/history.hpp"
#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using tavik::bench::iso;

namespace fs = std::filesystem;
using tavik::Json;
using tavik::bench::load_average;
using tavik::bench::millis_since;
using tavik::bench::usage_of;
using tavik::bench::spread;
using tavik::bench::spread_text;
using tavik::bench::timed_request;

constexpr int kListedFiles = 80;
constexpr int kManyFiles = 800;
constexpr size_t kFileBytes = 2 * 1024 * 1024;
constexpr size_t kEdgeBytes = 196'608;
constexpr int kRuns = 30;
constexpr int64_t kBaseMs = 1'740'823'200'000;  // 2025-03-01T10:00:00Z

std::string claude_log(int file) {
  std::string out;
  const std::string cwd = "/Users/me/projects/app-" + std::to_string(file % 7);
  int64_t t = kBaseMs + file * 3'600'000LL;
  for (int i = 0; out.size() < kFileBytes; ++i) {
    const std::string ts = iso(t += 1500);
    Json user = {{"parentUuid", "p"}, {"isSidechain", false}, {"userType", "external"}, {"cwd", cwd},
                 {"sessionId", "s"}, {"version", "2.0.1"}, {"gitBranch", "main"}, {"type", "user"},
                 {"message", {{"role", "user"}, {"content", "Please refactor module " + std::to_string(i) +
                                                              " and keep the tests green <system-reminder>be careful</system-reminder>"}}},
                 {"uuid", "u" + std::to_string(i)}, {"timestamp", ts}};
    Json assistant = {{"parentUuid", "u"}, {"isSidechain", false}, {"cwd", cwd}, {"type", "assistant"},
                      {"message", {{"id", "msg_" + std::to_string(i)}, {"model", "claude-sonnet-4-5"}, {"role", "assistant"},
                                   {"content", Json::array({{{"type", "text"}, {"text", std::string(600, 'w')}},
                                                            {{"type", "tool_use"}, {"id", "t"}, {"name", "Edit"},
                                                             {"input", {{"file_path", cwd + "/src/a.ts"}, {"old_string", std::string(300, 'o')}}}}})},
                                   {"usage", {{"input_tokens", 12}, {"output_tokens", 340}, {"cache_read_input_tokens", 45000}}}}},
                      {"requestId", "req_" + std::to_string(i)}, {"timestamp", ts}};
    Json result = {{"type", "user"}, {"cwd", cwd}, {"timestamp", ts},
                   {"message", {{"role", "user"}, {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "t"},
                                                                             {"content", std::string(1500, 'r')}}})}}}};
    out += tavik::to_compact(user) + "\n" + tavik::to_compact(assistant) + "\n" + tavik::to_compact(result) + "\n";
  }
  return out;
}

std::string codex_rollout(int file, const std::string& id) {
  const std::string cwd = "/Users/me/projects/svc-" + std::to_string(file % 5);
  int64_t t = kBaseMs + file * 3'600'000LL;
  std::string out;
  auto emit = [&](const char* type, Json payload) {
    Json line = {{"timestamp", iso(t += 700)}, {"type", type}, {"payload", std::move(payload)}};
    out += tavik::to_compact(line) + "\n";
  };
  emit("session_meta", {{"id", id}, {"timestamp", iso(t)}, {"cwd", cwd}, {"originator", "codex_cli_rs"},
                        {"cli_version", "0.171.0"}, {"instructions", std::string(2000, 'i')}});
  for (int turn = 0; out.size() < kFileBytes; ++turn) {
    const std::string turn_id = "turn-" + std::to_string(turn);
    emit("turn_context", {{"cwd", cwd}, {"approval_policy", "on-request"}, {"model", "gpt-5-codex"},
                          {"summary", "auto"}});
    emit("event_msg", {{"type", "turn_started"}, {"turn_id", turn_id}});
    const std::string prompt = "Add a retry to the upload client, step " + std::to_string(turn);
    emit("response_item", {{"type", "message"}, {"role", "user"},
                           {"content", Json::array({{{"type", "input_text"}, {"text", prompt}}})}});
    emit("event_msg", {{"type", "user_message"}, {"message", prompt}, {"images", Json::array()}});
    for (int step = 0; step < 3; ++step) {
      emit("response_item", {{"type", "reasoning"}, {"summary", Json::array({{{"type", "summary_text"}, {"text", std::string(300, 's')}}})},
                             {"encrypted_content", std::string(1200, 'e')}});
      const std::string call = "call_" + std::to_string(turn) + "_" + std::to_string(step);
      emit("response_item", {{"type", "function_call"}, {"name", "shell"},
                             {"arguments", R"({"command":["bash","-lc","rg -n retry src"]})"}, {"call_id", call}});
      emit("response_item", {{"type", "function_call_output"}, {"call_id", call},
                             {"output", R"({"output":")" + std::string(2500, 'o') + R"(","metadata":{"exit_code":0}})"}});
      emit("event_msg", {{"type", "token_count"},
                         {"info", {{"total_token_usage", {{"input_tokens", 90000 + turn}, {"cached_input_tokens", 80000}, {"output_tokens", 4000}, {"reasoning_output_tokens", 1500}, {"total_tokens", 94000}}},
                                   {"last_token_usage", {{"input_tokens", 9000}, {"cached_input_tokens", 8000}, {"output_tokens", 400}, {"reasoning_output_tokens", 150}, {"total_tokens", 9400}}},
                                   {"model_context_window", 272000}}},
                         {"rate_limits", {{"primary", {{"used_percent", 12.0}, {"window_minutes", 300}, {"resets_at", 1740840000}}},
                                          {"secondary", {{"used_percent", 40.0}, {"window_minutes", 10080}, {"resets_at", 1741300000}}}}}});
    }
    emit("response_item", {{"type", "message"}, {"role", "assistant"},
                           {"content", Json::array({{{"type", "output_text"}, {"text", std::string(500, 'a')}}})}});
    emit("event_msg", {{"type", "turn_complete"}, {"turn_id", turn_id}});
  }
  return out;
}

void set_mtime(const fs::path& path, int64_t ms) {
  struct timeval times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ms / 1000);
  times[0].tv_usec = times[1].tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
  ::utimes(path.c_str(), times);
}

void sparse_file(const fs::path& path, int64_t mtime_ms) {
  fs::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kFileBytes)) != 0) std::exit(1);
  ::close(fd);
  set_mtime(path, mtime_ms);
}

struct Home {
  tavik::test::TempDir dir;
  fs::path home = dir.path() / "home";
  std::vector<fs::path> listed;  // the files the listing reads
  int per_engine = 0;

  // Listed files are the newest; `extra` older ones per engine are added by grow().
  Home() {
    for (int f = 0; f < kListedFiles; ++f) {
      const int64_t mtime = kBaseMs + (f + 10'000) * 60'000LL;
      auto claude = dir.write("home/.claude/projects/-Users-me-projects-app-" + std::to_string(f % 7) +
                                  "/session-" + std::to_string(f) + ".jsonl",
                              claude_log(f));
      set_mtime(claude, mtime);
      char id[64];
      std::snprintf(id, sizeof id, "0199%04x-bbbb-4ccc-8ddd-eeeeffff%04x", f, f);
      auto codex = dir.write("home/.codex/sessions/2025/03/" + std::to_string(1 + f % 28) + "/rollout-2025-03-01T10-00-00-" +
                                 id + ".jsonl",
                             codex_rollout(f, id));
      set_mtime(codex, mtime);
      listed.push_back(claude);
      listed.push_back(codex);
    }
    per_engine = kListedFiles;
  }

  void grow(int files_per_engine) {
    for (int f = per_engine; f < files_per_engine; ++f) {
      const int64_t mtime = kBaseMs + (f - files_per_engine) * 60'000LL;  // older than every listed one
      sparse_file(home / (".claude/projects/-Users-me-projects-app-" + std::to_string(f % 7)) /
                      ("old-" + std::to_string(f) + ".jsonl"),
                  mtime);
      char id[64];
      std::snprintf(id, sizeof id, "0299%04x-bbbb-4ccc-8ddd-eeeeffff%04x", f, f);
      sparse_file(home / ".codex/sessions/2025/02" / std::to_string(1 + f % 28) /
                      (std::string("rollout-2025-02-01T10-00-00-") + id + ".jsonl"),
                  mtime);
    }
    per_engine = files_per_engine;
  }
};

// Reading the listed files' windows and nothing else: the first and last 192 KiB of each.
double read_floor_ms(const std::vector<fs::path>& files) {
  std::vector<char> buf(2 * kEdgeBytes);
  const auto start = std::chrono::steady_clock::now();
  for (const auto& path : files) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) std::exit(1);
    const off_t size = st.st_size;
    if (::pread(fd, buf.data(), kEdgeBytes, 0) < 0 ||
        ::pread(fd, buf.data() + kEdgeBytes, kEdgeBytes, size - static_cast<off_t>(kEdgeBytes)) < 0)
      std::exit(1);
    ::close(fd);
  }
  return millis_since(start);
}

void measure(Home& home, const char* heading) {
  std::printf("\n%s: %d Claude logs + %d Codex rollouts, load %.2f\n", heading, home.per_engine, home.per_engine,
              load_average());
  std::vector<double> floor, in_process;
  auto roots = *tavik::history::HistoryRoots::from_home(home.home.string());
  for (int i = 0; i < kRuns; ++i) floor.push_back(read_floor_ms(home.listed));
  // The first listing counts the messages of every log larger than its edges (all of them here,
  // 2 MiB each); the later ones find the counts kept.
  tavik::history::ListCache cache;
  const auto cold_start = std::chrono::steady_clock::now();
  for (const char* engine : {"claude", "codex"})
    if (!tavik::history::list_sessions(roots, engine, std::nullopt, &cache)) std::exit(1);
  const double cold = millis_since(cold_start);
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    for (const char* engine : {"claude", "codex"})
      if (!tavik::history::list_sessions(roots, engine, std::nullopt, &cache)) std::exit(1);
    in_process.push_back(millis_since(start));
  }

  auto engine = tavik::test::EngineProcess::with_temp_home(home.dir);
  uint64_t id = 1;
  timed_request(engine, id++, "engine.hello", Json::object());
  Json reply;
  // The first call: threads and caches warm, every large log's messages counted.
  const double first = timed_request(engine, id++, "history.list", Json::object(), &reply);
  const size_t listed = reply["result"].size();
  std::vector<double> both, claude, codex;
  const double cpu_before = usage_of(engine.pid()).cpu_seconds * 1000;
  for (int i = 0; i < kRuns; ++i) both.push_back(timed_request(engine, id++, "history.list", Json::object()));
  const double cpu_per_call = (usage_of(engine.pid()).cpu_seconds * 1000 - cpu_before) / kRuns;
  for (int i = 0; i < kRuns; ++i)
    claude.push_back(timed_request(engine, id++, "history.list", Json{{"engine", "claude"}}));
  for (int i = 0; i < kRuns; ++i)
    codex.push_back(timed_request(engine, id++, "history.list", Json{{"engine", "codex"}}));

  std::printf("  read floor (windows only, this process)   %s\n", spread_text(spread(floor)).c_str());
  std::printf("  list_sessions, first (counts every log)   %7.1f ms\n", cold);
  std::printf("  list_sessions on this main thread         %s\n", spread_text(spread(in_process)).c_str());
  std::printf("  history.list, first call (counts logs)    %7.1f ms\n", first);
  std::printf("  history.list through the engine binary    %s  (%zu sessions)\n", spread_text(spread(both)).c_str(),
              listed);
  std::printf("    processor time per call (all threads)   %7.1f ms\n", cpu_per_call);
  std::printf("    engine \"claude\" only                    %s\n", spread_text(spread(claude)).c_str());
  std::printf("    engine \"codex\" only                     %s\n", spread_text(spread(codex)).c_str());
  std::printf("  load after: %.2f\n", load_average());
}

}  // namespace

int main() {
  Home home;
  measure(home, "history.list (target: median under 50 ms through the binary)");
  home.grow(kManyFiles);
  measure(home, "history.list (target: median under 150 ms through the binary)");
  return 0;
}
