// Session listing: list_sessions over 80 large Claude Code logs (2 MiB each, compact JSON lines
// as the agent writes them: prompts, streamed assistant records with usage, tool results). The
// listing reads only the first and last 192 KiB of each file, so the time is per file, not per
// byte. Target: under 150 ms for the whole listing.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "core/json.hpp"
#include "services/history.hpp"
#include "support/temp_dir.hpp"

namespace {

using tavik::Json;

constexpr int kFiles = 80;
constexpr size_t kFileBytes = 2 * 1024 * 1024;

std::string session_log(int file) {
  std::string out;
  const std::string cwd = "/Users/me/projects/app-" + std::to_string(file % 7);
  for (int i = 0; out.size() < kFileBytes; ++i) {
    const std::string ts = "2025-03-01T10:" + std::to_string(10 + i / 600 % 50) + ":" +
                           std::to_string(10 + i / 10 % 50) + ".123Z";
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

struct Tree {
  tavik::test::TempDir dir;
  tavik::history::HistoryRoots roots = *tavik::history::HistoryRoots::from_home(dir.str());
  Tree() {
    for (int f = 0; f < kFiles; ++f)
      dir.write(".claude/projects/-Users-me-projects-app-" + std::to_string(f % 7) + "/session-" +
                    std::to_string(f) + ".jsonl",
                session_log(f));
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_HistoryList(benchmark::State& state) {
  auto& t = tree();
  size_t sessions = 0;
  for (auto _ : state) {
    auto list = tavik::history::list_sessions(t.roots, "claude", std::nullopt);
    if (!list) state.SkipWithError("listing failed");
    sessions = list ? list->size() : 0;
    benchmark::DoNotOptimize(list);
  }
  state.counters["sessions"] = static_cast<double>(sessions);
}
BENCHMARK(BM_HistoryList)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
