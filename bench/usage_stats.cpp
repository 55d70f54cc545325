// usage.stats over a generated 30-day Claude Code log tree (about 300 MB in a few hundred
// session files, compact JSON lines as Claude Code writes them: streamed assistant messages with
// one record per content block, tool results of a few to tens of kilobytes, thinking blocks).
// Times the route cold (a fresh ServiceHost, so an empty parse cache) and warm (second call on
// the same host), and reports MB/s and the process's peak resident memory.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "engine/services.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kProjects = 30;
constexpr int kFilesPerProject = 10;
constexpr uint64_t kBytesPerFile = 1'000'000;
constexpr int64_t kDayMs = 86'400'000;

std::string iso(int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[96];  // room for every field at its widest, so the text is never cut
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

std::string filler(std::mt19937_64& rng, size_t bytes) {
  static const char* words[] = {"const", "return", "value", "the", "function", "struct", "if",
                                "for", "std::string", "result", "error", "path", "file", "=",
                                "{", "}", "(", ")", "\n", "  ", "auto", "size_t", "json"};
  std::string out;
  out.reserve(bytes + 16);
  while (out.size() < bytes) {
    out += words[rng() % (sizeof words / sizeof words[0])];
    out += ' ';
  }
  return out;
}

// One session file of about kBytesPerFile bytes; its records span a few hours of day `day_ago`.
void write_session(const fs::path& path, const std::string& cwd, const std::string& session,
                   int64_t start, std::mt19937_64& rng) {
  std::ofstream out(path, std::ios::binary);
  uint64_t written = 0;
  int64_t t = start;
  int turn = 0;
  std::string parent = "null";
  auto emit = [&](tavik::Json record) {
    std::string line = tavik::to_compact(record);
    line.push_back('\n');
    out << line;
    written += line.size();
  };
  auto base = [&](const char* type) {
    tavik::Json r = tavik::Json::object();
    r["parentUuid"] = parent;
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
    user["uuid"] = "u" + std::to_string(turn);
    user["timestamp"] = iso(t);
    emit(std::move(user));
    for (int step = 0; step < 4 && written < kBytesPerFile; ++step) {
      t += 2000 + static_cast<int64_t>(rng() % 30000);
      std::string msg_id = "msg_" + session.substr(0, 8) + "_" + std::to_string(turn) + "_" + std::to_string(step);
      std::string request_id = "req_" + msg_id;
      tavik::Json usage = {{"input_tokens", 4 + rng() % 20},
                           {"cache_creation_input_tokens", rng() % 4000},
                           {"cache_read_input_tokens", 20000 + rng() % 60000},
                           {"cache_creation", {{"ephemeral_5m_input_tokens", rng() % 4000}, {"ephemeral_1h_input_tokens", 0}}},
                           {"output_tokens", 50 + rng() % 900},
                           {"service_tier", "standard"}};
      const char* model = rng() % 5 == 0 ? "claude-opus-4-1-20250805" : "claude-sonnet-4-5-20250929";
      // One record per content block of the streamed message: thinking, text, tool use.
      tavik::Json blocks[3] = {
          {{"type", "thinking"}, {"thinking", filler(rng, 600)}, {"signature", filler(rng, 300)}},
          {{"type", "text"}, {"text", filler(rng, 400)}},
          {{"type", "tool_use"}, {"id", "toolu_" + msg_id}, {"name", "Read"}, {"input", {{"file_path", cwd + "/src/file" + std::to_string(step) + ".cpp"}}}}};
      for (auto& block : blocks) {
        tavik::Json a = base("assistant");
        a["message"] = {{"model", model},      {"id", msg_id},           {"type", "message"},
                        {"role", "assistant"}, {"content", {block}},     {"stop_reason", nullptr},
                        {"stop_sequence", nullptr}, {"usage", usage}};
        a["requestId"] = request_id;
        a["uuid"] = "a" + msg_id;
        a["timestamp"] = iso(t);
        emit(std::move(a));
        t += 300;
      }
      // The tool's result: mostly a few kilobytes, sometimes tens.
      size_t size = rng() % 8 == 0 ? 20'000 + rng() % 40'000 : 1'000 + rng() % 5'000;
      std::string content = filler(rng, size);
      tavik::Json result = base("user");
      result["message"] = {{"role", "user"},
                           {"content", {{{"tool_use_id", "toolu_" + msg_id}, {"type", "tool_result"}, {"content", content}}}}};
      result["uuid"] = "r" + msg_id;
      result["timestamp"] = iso(t);
      result["toolUseResult"] = {{"type", "text"}, {"file", {{"filePath", cwd + "/src/file.cpp"}, {"content", content}, {"numLines", 120}}}};
      emit(std::move(result));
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
  int files = 0;

  Tree() {
    home = (dir.path() / "home").string();
    profile = (dir.path() / "profile").string();
    fs::create_directories(profile);
    std::mt19937_64 rng(7);
    const int64_t now = static_cast<int64_t>(tavik::now_ms());
    for (int p = 0; p < kProjects; ++p) {
      std::string cwd = "/Users/dev/work/project-" + std::to_string(p);
      fs::path folder = dir.path() / "home/.claude/projects" / ("-Users-dev-work-project-" + std::to_string(p));
      fs::create_directories(folder);
      for (int f = 0; f < kFilesPerProject; ++f) {
        char session[64];
        std::snprintf(session, sizeof session, "%08x-1111-4222-8333-%012d", p * 100 + f, f);
        int64_t days_ago = static_cast<int64_t>(rng() % 30);
        int64_t start = now - days_ago * kDayMs - static_cast<int64_t>(rng() % (kDayMs / 2)) - 6 * 3'600'000;
        fs::path path = folder / (std::string(session) + ".jsonl");
        write_session(path, cwd, session, start, rng);
        bytes += fs::file_size(path);
        ++files;
      }
    }
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

double peak_rss_mib() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void run_stats(tavik::ServiceHost& host, benchmark::State& state) {
  auto result = host.dispatch("usage.stats", tavik::Json{{"engine", "claude"}});
  if (!result || !*result) {
    state.SkipWithError("usage.stats failed");
    return;
  }
  benchmark::DoNotOptimize(result);
}

void BM_UsageStatsCold(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    tavik::ServiceHost host(t.home, t.profile);  // a fresh host has an empty parse cache
    run_stats(host, state);
  }
  state.SetBytesProcessed(static_cast<int64_t>(t.bytes) * state.iterations());
  state.counters["files"] = t.files;
  state.counters["MB"] = static_cast<double>(t.bytes) / 1e6;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_UsageStatsWarm(benchmark::State& state) {
  Tree& t = tree();
  tavik::ServiceHost host(t.home, t.profile);
  run_stats(host, state);
  for (auto _ : state) run_stats(host, state);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

BENCHMARK(BM_UsageStatsCold)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_UsageStatsWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
