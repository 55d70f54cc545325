// `tavik usage` against the engine's own `usage.stats`, both through the real binaries, on the
// same generated 30-day Claude Code log tree as the usage_stats benchmark (about 300 MB in a few
// hundred session files). Each iteration times, one right after the other:
//   engine: a fresh engine process (an empty parse cache), from the usage.stats request to its
//           reply;
//   tavik:  the whole `tavik usage` command, from its start to its exit: starting its engine,
//           usage.stats and usage.cached, drawing the tables and the chart, ending the engine.
// The counters give both means and their ratio (tavik / engine); the iteration time is tavik's.
#include <sys/stat.h>
#include <sys/time.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "agent_logs.hpp"
#include "cli/cli_process.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using tavik::bench::iso;
using tavik::bench::filler;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kProjects = 30;
constexpr int kFilesPerProject = 10;
constexpr uint64_t kBytesPerFile = 1'000'000;
constexpr int64_t kDayMs = 86'400'000;

// One session file as Claude Code writes it: prompts, streamed assistant messages with one record
// per content block (thinking, text, tool use) and tool results of a few to tens of kilobytes.
void write_session(const fs::path& path, const std::string& cwd, const std::string& session, int64_t start,
                   std::mt19937_64& rng) {
  std::ofstream out(path, std::ios::binary);
  uint64_t written = 0;
  int64_t t = start;
  int turn = 0;
  auto emit = [&](const tavik::Json& record) {
    std::string line = tavik::to_compact(record);
    line.push_back('\n');
    out << line;
    written += line.size();
  };
  auto base = [&](const char* type) {
    tavik::Json r = tavik::Json::object();
    r["parentUuid"] = nullptr;
    r["isSidechain"] = false;
    r["userType"] = "external";
    r["cwd"] = cwd;
    r["sessionId"] = session;
    r["version"] = "2.0.14";
    r["gitBranch"] = "main";
    r["type"] = type;
    return r;
  };
  while (written < kBytesPerFile) {
    ++turn;
    tavik::Json user = base("user");
    user["message"] = {{"role", "user"}, {"content", "Please refactor module " + std::to_string(turn) + " " + filler(rng, 200)}};
    user["timestamp"] = iso(t);
    emit(user);
    for (int step = 0; step < 4 && written < kBytesPerFile; ++step) {
      t += 2000 + static_cast<int64_t>(rng() % 30000);
      const std::string msg_id = "msg_" + session.substr(0, 8) + "_" + std::to_string(turn) + "_" + std::to_string(step);
      tavik::Json usage = {{"input_tokens", 4 + rng() % 20},
                           {"cache_creation_input_tokens", rng() % 4000},
                           {"cache_read_input_tokens", 20000 + rng() % 60000},
                           {"cache_creation", {{"ephemeral_5m_input_tokens", rng() % 4000}, {"ephemeral_1h_input_tokens", 0}}},
                           {"output_tokens", 50 + rng() % 900},
                           {"service_tier", "standard"}};
      const char* model = rng() % 5 == 0 ? "claude-opus-4-1-20250805" : "claude-sonnet-4-5-20250929";
      tavik::Json blocks[3] = {
          {{"type", "thinking"}, {"thinking", filler(rng, 600)}, {"signature", filler(rng, 300)}},
          {{"type", "text"}, {"text", filler(rng, 400)}},
          {{"type", "tool_use"}, {"id", "toolu_" + msg_id}, {"name", "Read"}, {"input", {{"file_path", cwd + "/src/f.cpp"}}}}};
      for (auto& block : blocks) {
        tavik::Json a = base("assistant");
        a["message"] = {{"model", model}, {"id", msg_id}, {"type", "message"}, {"role", "assistant"},
                        {"content", {block}}, {"stop_reason", nullptr}, {"usage", usage}};
        a["requestId"] = "req_" + msg_id;
        a["timestamp"] = iso(t);
        emit(a);
        t += 300;
      }
      const size_t size = rng() % 8 == 0 ? 20'000 + rng() % 40'000 : 1'000 + rng() % 5'000;
      const std::string content = filler(rng, size);
      tavik::Json result = base("user");
      result["message"] = {{"role", "user"},
                           {"content", {{{"tool_use_id", "toolu_" + msg_id}, {"type", "tool_result"}, {"content", content}}}}};
      result["timestamp"] = iso(t);
      result["toolUseResult"] = {{"type", "text"}, {"file", {{"filePath", cwd + "/src/f.cpp"}, {"content", content}}}};
      emit(result);
    }
  }
  out.close();
  struct timeval times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(t / 1000);
  times[0].tv_usec = times[1].tv_usec = 0;
  ::utimes(path.c_str(), times);
}

struct Tree {
  tavik::test::TempDir dir;
  std::string home, profile;
  uint64_t bytes = 0;

  Tree() {
    home = (dir.path() / "home").string();
    profile = (dir.path() / "profile").string();
    fs::create_directories(profile);
    std::mt19937_64 rng(7);
    const int64_t now = static_cast<int64_t>(tavik::now_ms());
    for (int p = 0; p < kProjects; ++p) {
      const std::string cwd = "/Users/dev/work/project-" + std::to_string(p);
      const fs::path folder = dir.path() / "home/.claude/projects" / ("-Users-dev-work-project-" + std::to_string(p));
      fs::create_directories(folder);
      for (int f = 0; f < kFilesPerProject; ++f) {
        char session[64];
        std::snprintf(session, sizeof session, "%08x-1111-4222-8333-%012d", p * 100 + f, f);
        const int64_t days_ago = static_cast<int64_t>(rng() % 30);
        const int64_t start = now - days_ago * kDayMs - static_cast<int64_t>(rng() % (kDayMs / 2)) - 6 * 3'600'000;
        const fs::path path = folder / (std::string(session) + ".jsonl");
        write_session(path, cwd, session, start, rng);
        bytes += fs::file_size(path);
      }
    }
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One cold usage.stats through a fresh engine: the time from the request to its reply.
std::optional<double> engine_stats(const Tree& t) {
  tavik::test::EngineProcess engine({"--home", t.home, "--profile", t.profile});
  const auto start = Clock::now();
  if (!engine.request(1, "usage.stats", tavik::Json{{"engine", "claude"}})) return std::nullopt;
  auto reply = engine.read_reply(1, std::chrono::seconds(120));
  const auto took = Clock::now() - start;
  if (!reply || !reply->contains("result")) return std::nullopt;
  return seconds(took);
}

// The whole `tavik usage` command, output drained from its pipe.
std::optional<double> tavik_usage(const Tree& t, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"usage", "--home", t.home, "--profile", t.profile};
  args.insert(args.end(), extra.begin(), extra.end());
  const auto start = Clock::now();
  tavik::test::CliProcess cli(std::move(args));
  cli.close_input();
  auto status = cli.wait_exit(std::chrono::seconds(120));
  const auto took = Clock::now() - start;
  if (status != 0 || cli.out().empty()) return std::nullopt;
  return seconds(took);
}

void compare(benchmark::State& state, const std::vector<std::string>& extra) {
  Tree& t = tree();
  // Both read the same files: one untimed round brings them into the page cache for both.
  if (!engine_stats(t) || !tavik_usage(t, extra)) {
    state.SkipWithError("usage failed");
    return;
  }
  double engine_total = 0, tavik_total = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    auto e = engine_stats(t);
    auto c = tavik_usage(t, extra);
    if (!e || !c) {
      state.SkipWithError("usage failed");
      return;
    }
    engine_total += *e;
    tavik_total += *c;
    ++rounds;
    state.SetIterationTime(*c);
  }
  state.counters["MB"] = static_cast<double>(t.bytes) / 1e6;
  state.counters["engine_ms"] = engine_total / static_cast<double>(rounds) * 1000;
  state.counters["tavik_ms"] = tavik_total / static_cast<double>(rounds) * 1000;
  state.counters["ratio"] = tavik_total / engine_total;
}

void BM_TavikUsageVsEngineStats(benchmark::State& state) { compare(state, {}); }
void BM_TavikUsageJsonVsEngineStats(benchmark::State& state) { compare(state, {"--json"}); }

BENCHMARK(BM_TavikUsageVsEngineStats)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_TavikUsageJsonVsEngineStats)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
