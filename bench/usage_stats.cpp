// usage.stats through the engine binary over a generated 30-day Claude Code log tree (about
// 300 MB in 300 session files, compact JSON lines as Claude Code writes them: streamed assistant
// messages with one record per content block, tool results of a few to tens of kilobytes,
// thinking blocks, one torn record per file; one session in five resumed, its file starting with
// a copy of an earlier one, so that messages are counted once across files) and a Codex tree of
// 60 rollouts.
//
// Printed side by side, with the machine's load before and after (the sides take turns, run by
// run, so each ratio compares runs made under the same load; the processor time each side used
// is printed too, as the machine is shared):
//   - the read floor: this process reading every file once with read() (one thread; two threads
//     for comparison);
//   - the first usage.stats of a fresh engine (an empty parse cache) and the second call on the
//     same engine, through the binary, and the engine's peak resident memory;
//   - the peer usage tool (ccusage, installed by scripts/install-usage-peer) on the same home,
//     its native executable timed as a user runs it, with its totals beside the engine's.
// Targets: the first call within 1.5 times the one-thread read floor and at least 10 times
// faster than the peer; the second call under 10 ms.
//
// Then the usage index the engine keeps in its profile: the first usage.stats of an engine
// started again on the unchanged tree (target under 20 ms), and after a session appended 1 MB to
// its log (target under 40 ms), each with the index and without it (the index removed before the
// start: every log read again); and the first usage.status and usage.report (every day) after a
// restart with the index, which the status line and the reports start with.
//
// TAVIK_COMPARE_ENGINE=/path/to/another/tavik-engine also runs that engine on the same trees and
// checks that both give the same statistics (all but "generatedAt"): a parse restructured for
// speed must not change a figure.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "agent_logs.hpp"
#include "engine_timing.hpp"
#include "services/history.hpp"
#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using tavik::bench::iso;
using tavik::bench::filler;

namespace fs = std::filesystem;
using tavik::Json;
using tavik::bench::load_average;
using tavik::bench::millis_since;
using tavik::bench::usage_of;
using tavik::bench::rusage_cpu_ms;
using tavik::bench::spread;
using tavik::bench::spread_text;
using tavik::bench::timed_request;

constexpr int kProjects = 30;
constexpr int kFilesPerProject = 10;
constexpr uint64_t kBytesPerFile = 1'000'000;
constexpr int kCodexFiles = 60;
constexpr int64_t kDayMs = 86'400'000;
constexpr int kEngineRuns = 9;
constexpr int kPeerRuns = 5;

// One session file of about kBytesPerFile bytes; its records span a few hours of day `day_ago`.
// A resumed session's file starts with `copied`, the earlier session's lines as they were.
void write_session(const fs::path& path, const std::string& cwd, const std::string& session,
                   int64_t start, std::mt19937_64& rng, const std::string& copied = {}) {
  std::ofstream out(path, std::ios::binary);
  out << copied;
  uint64_t written = copied.size();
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
  const int torn_turn = 2 + static_cast<int>(rng() % 40);
  while (written < kBytesPerFile) {
    ++turn;
    if (turn == torn_turn) {  // an interrupted write: half a record, then the log goes on
      tavik::Json torn = base("assistant");
      torn["message"] = {{"id", "torn"}, {"model", "claude-sonnet-4-5"}, {"usage", {{"input_tokens", 999999}}}};
      torn["timestamp"] = iso(t);
      std::string line = tavik::to_compact(torn);
      line.resize(line.size() / 2);
      line.push_back('\n');
      out << line;
      written += line.size();
    }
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

// One Codex rollout of about kBytesPerFile bytes: turns with reasoning, tool calls and token
// reports (each report written twice now and then, as Codex does).
void write_rollout(const fs::path& path, const std::string& id, int64_t start, std::mt19937_64& rng) {
  std::ofstream out(path, std::ios::binary);
  uint64_t written = 0;
  int64_t t = start;
  auto emit = [&](const char* type, tavik::Json payload) {
    std::string line = tavik::to_compact(tavik::Json{{"timestamp", iso(t += 900)}, {"type", type}, {"payload", std::move(payload)}});
    line.push_back('\n');
    out << line;
    written += line.size();
  };
  const std::string cwd = "/Users/dev/svc/service-" + std::to_string(rng() % 9);
  emit("session_meta", {{"id", id}, {"cwd", cwd}, {"cli_version", "0.171.0"}});
  double total_in = 0, total_out = 0;
  for (int turn = 0; written < kBytesPerFile; ++turn) {
    emit("turn_context", {{"cwd", cwd}, {"model", "gpt-5-codex"}});
    emit("event_msg", {{"type", "user_message"}, {"message", "Step " + std::to_string(turn) + ": " + filler(rng, 150)}});
    for (int step = 0; step < 3; ++step) {
      emit("response_item", {{"type", "reasoning"}, {"summary", tavik::Json::array({{{"type", "summary_text"}, {"text", filler(rng, 200)}}})}});
      emit("response_item", {{"type", "function_call_output"}, {"call_id", "c"}, {"output", filler(rng, 1000 + rng() % 6000)}});
      const double in = 5000 + static_cast<double>(rng() % 20000), cached = static_cast<double>(rng() % 6000);
      const double outp = 100 + static_cast<double>(rng() % 2000), reasoning = static_cast<double>(rng() % 500);
      total_in += in;
      total_out += outp;
      tavik::Json report = {{"type", "token_count"},
                            {"info", {{"total_token_usage", {{"input_tokens", total_in}, {"output_tokens", total_out}}},
                                      {"last_token_usage", {{"input_tokens", in}, {"cached_input_tokens", cached}, {"output_tokens", outp}, {"reasoning_output_tokens", reasoning}}}}}};
      emit("event_msg", report);
      if (rng() % 4 == 0) emit("event_msg", report);  // the same report again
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
  std::vector<fs::path> claude_files;
  uint64_t bytes = 0, codex_bytes = 0;
  int resumed = 0;
  int64_t last_end = 0;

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
        // One session in five is a resumed one: its file begins with a copy of the first half of
        // the project's previous session, whose messages must count once.
        std::string copied;
        if (f > 0 && rng() % 5 == 0) {
          copied = tavik::test::read_file(claude_files.back());
          copied.resize(copied.find('\n', copied.size() / 2) + 1);
          start = std::max(start, last_end + 60'000);
          ++resumed;
        }
        write_session(path, cwd, session, start, rng, copied);
        last_end = static_cast<int64_t>(tavik::history::mtime(path));
        bytes += fs::file_size(path);
        claude_files.push_back(path);
      }
    }
    for (int f = 0; f < kCodexFiles; ++f) {
      char id[64];
      std::snprintf(id, sizeof id, "0199%04x-bbbb-4ccc-8ddd-eeeeffff%04x", f, f);
      const int64_t start = now - static_cast<int64_t>(rng() % 29) * kDayMs - static_cast<int64_t>(rng() % (kDayMs / 2)) - 6 * 3'600'000;
      fs::path path = dir.path() / "home/.codex/sessions/2025/03" / std::to_string(1 + f % 28) /
                      (std::string("rollout-2025-03-01T10-00-00-") + id + ".jsonl");
      fs::create_directories(path.parent_path());
      write_rollout(path, id, start, rng);
      codex_bytes += fs::file_size(path);
    }
  }
};

// Every file read once from start to end, in 1 MiB reads, by `threads` threads.
double read_floor_ms(const std::vector<fs::path>& files, unsigned threads) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (unsigned k = 0; k < threads; ++k) {
    pool.emplace_back([&, k] {
      std::vector<char> buf(1 << 20);
      for (size_t i = k; i < files.size(); i += threads) {
        FILE* f = std::fopen(files[i].c_str(), "rb");
        if (!f) std::exit(1);
        const int fd = ::fileno(f);
        while (::read(fd, buf.data(), buf.size()) > 0) {
        }
        std::fclose(f);
      }
    });
  }
  for (auto& t : pool) t.join();
  return millis_since(start);
}

long peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// One fresh engine: its first usage.stats (an empty parse cache) and its second, as the host
// sees them, and the processor time the first took (all its threads).
struct EngineRun {
  double first = 0, second = 0, first_cpu = 0;
  long peak_kib = 0;
  Json stats;
};

void remove_index(const Tree& tree) { fs::remove_all(fs::path(tree.profile) / "usage-index"); }

EngineRun run_engine(Tree& tree, const char* engine_name) {
  EngineRun out;
  remove_index(tree);  // a fresh engine with nothing read yet
  tavik::test::EngineProcess engine({"--home", tree.home, "--profile", tree.profile});
  timed_request(engine, 1, "engine.hello", Json::object());
  Json reply;
  const double cpu_before = usage_of(engine.pid()).cpu_seconds * 1000;
  out.first = timed_request(engine, 2, "usage.stats", Json{{"engine", engine_name}}, &reply);
  out.first_cpu = usage_of(engine.pid()).cpu_seconds * 1000 - cpu_before;
  out.second = timed_request(engine, 3, "usage.stats", Json{{"engine", engine_name}});
  out.peak_kib = peak_rss_kib(engine.pid());
  out.stats = std::move(reply["result"]);
  return out;
}

// The peer's native executable (the npm package's launcher only finds and runs it).
std::string peer_binary() {
  if (const char* bin = std::getenv("TAVIK_CCUSAGE_BIN")) return bin;
  const char* home = std::getenv("HOME");
  const char* cache = std::getenv("TAVIK_PEER_CACHE");
  const fs::path base = cache ? fs::path(cache) : fs::path(home ? home : "/") / ".cache/tavik-peers";
  std::error_code ec;
  const fs::path launcher = fs::canonical(base / "bin/ccusage", ec);
  if (ec) return {};
  // .../node_modules/.bin/ccusage -> .../node_modules/ccusage/...; the native build sits beside it.
  for (fs::path dir = launcher.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    const fs::path native = dir / "node_modules/@ccusage/ccusage-linux-x64/bin/ccusage";
    if (fs::exists(native, ec)) return native.string();
    if (dir.filename() == "node_modules") {
      const fs::path beside = dir / "@ccusage/ccusage-linux-x64/bin/ccusage";
      if (fs::exists(beside, ec)) return beside.string();
    }
  }
  return launcher.string();
}

struct PeerRun {
  double ms = 0, cpu = 0;
  Json totals;
};

// One run of the peer as a user runs it, with the processor time it took; none when it failed.
std::optional<PeerRun> run_peer(const std::string& bin, Tree& tree) {
  const std::map<std::string, std::string> env = {{"HOME", tree.home},
                                                   {"CLAUDE_CONFIG_DIR", tree.home + "/.claude"},
                                                   {"NO_COLOR", "1"}};
  PeerRun out;
  const double cpu_before = rusage_cpu_ms(RUSAGE_CHILDREN);
  const auto start = std::chrono::steady_clock::now();
  auto result = tavik::test::run_command({bin, "claude", "daily", "--json", "--offline"}, "", tree.home, env);
  out.ms = millis_since(start);
  out.cpu = rusage_cpu_ms(RUSAGE_CHILDREN) - cpu_before;
  if (!result || result->status != 0) {
    std::printf("  peer: ccusage failed (%s)\n", result ? result->err.c_str() : "time-out");
    return std::nullopt;
  }
  if (auto parsed = tavik::try_parse_json(result->out)) out.totals = (*parsed)["totals"];
  return out;
}

Json without_generated_at(Json stats) {
  stats.erase("generatedAt");
  return stats;
}

// The statistics of another engine binary on the same home, for `engine_name`.
std::optional<Json> other_engine_stats(const std::string& binary, Tree& tree, const char* engine_name) {
  const std::string input = tavik::to_compact(Json{{"id", 1}, {"method", "usage.stats"}, {"params", {{"engine", engine_name}}}}) + "\n";
  auto result = tavik::test::run_command({binary, "--home", tree.home, "--profile", tree.profile}, input, tree.home);
  if (!result) return std::nullopt;
  std::istringstream lines(result->out);
  std::string line;
  while (std::getline(lines, line))
    if (auto frame = tavik::try_parse_json(line); frame && frame->contains("result")) return (*frame)["result"];
  return std::nullopt;
}

bool compare_with(const std::string& binary, Tree& tree) {
  bool same = true;
  for (const char* engine_name : {"claude", "codex"}) {
    auto theirs = other_engine_stats(binary, tree, engine_name);
    tavik::test::EngineProcess engine({"--home", tree.home, "--profile", tree.profile});
    Json ours;
    timed_request(engine, 1, "usage.stats", Json{{"engine", engine_name}}, &ours);
    const bool equal = theirs && without_generated_at(*theirs) == without_generated_at(ours["result"]);
    std::printf("  %s statistics of %s: %s\n", engine_name, binary.c_str(), equal ? "identical" : "DIFFERENT");
    same = same && equal;
  }
  return same;
}

// The processor time the engine's threads have spent so far, in milliseconds (their own
// nanosecond counts; threads that already ended are left out).
double thread_cpu_ms(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns / 1e6;
  }
  return total;
}

// The first request of an engine started on the tree, as the host sees it, in milliseconds; the
// engine then ends (its index written before it exits). `cpu`, when given, gets the processor
// time the engine spent on the request.
double first_request(Tree& tree, const char* method, const Json& params, Json* reply = nullptr,
                     std::vector<double>* cpu = nullptr) {
  tavik::test::EngineProcess engine({"--home", tree.home, "--profile", tree.profile});
  timed_request(engine, 1, "engine.hello", Json::object());
  const double cpu_before = thread_cpu_ms(engine.pid());
  const double ms = timed_request(engine, 2, method, params, reply);
  if (cpu) cpu->push_back(thread_cpu_ms(engine.pid()) - cpu_before);
  engine.close_input();
  engine.wait_exit(std::chrono::seconds(60));
  return ms;
}

// About 1 MB of a session going on, appended to one of the logs.
void append_megabyte(Tree& tree, std::mt19937_64& rng, int round) {
  const fs::path scratch = fs::path(tree.profile).parent_path() / "appended.jsonl";
  const std::string session = "a99" + std::to_string(100000 + round) + "-1111-4222-8333-000000000000";
  write_session(scratch, "/Users/dev/work/project-0", session, static_cast<int64_t>(tavik::now_ms()) - 3'600'000, rng);
  const std::string lines = tavik::test::read_file(scratch);
  fs::remove(scratch);
  const fs::path& log = tree.claude_files[static_cast<size_t>(round) * 37 % tree.claude_files.size()];
  std::ofstream(log, std::ios::app | std::ios::binary) << lines;
}

// False when the figures read through the index differ from a fresh reading of the same logs.
bool index_figures(Tree& tree) {
  std::printf("usage index (profile folder), load before: %.2f\n", load_average());
  std::mt19937_64 rng(99);
  Json stats;
  first_request(tree, "usage.stats", Json::object(), &stats);  // reads every log, writes the index
  const std::string index = (fs::path(tree.profile) / "usage-index/claude.idx").string();
  std::error_code ec;
  std::printf("  index: %.1f MB for %.1f MB of logs\n", static_cast<double>(fs::file_size(index, ec)) / 1e6,
              static_cast<double>(tree.bytes) / 1e6);
  std::vector<double> unchanged, unchanged_without, appended, appended_without, status, report;
  std::vector<double> unchanged_cpu, appended_cpu;
  bool same = true;
  for (int run = 0; run < kEngineRuns; ++run) {
    unchanged.push_back(first_request(tree, "usage.stats", Json::object(), nullptr, &unchanged_cpu));
    status.push_back(first_request(tree, "usage.status", Json{{"sessionId", "00000000-1111-4222-8333-000000000000"}}));
    report.push_back(first_request(tree, "usage.report", Json{{"groupBy", "day"}}));
    append_megabyte(tree, rng, 2 * run);
    Json through_index, fresh;
    appended.push_back(first_request(tree, "usage.stats", Json::object(), &through_index, &appended_cpu));
    if (run < 3) {
      remove_index(tree);
      unchanged_without.push_back(first_request(tree, "usage.stats", Json::object(), &fresh));
      if (without_generated_at(through_index["result"]) != without_generated_at(fresh["result"])) same = false;
      append_megabyte(tree, rng, 2 * run + 1);
      remove_index(tree);
      appended_without.push_back(first_request(tree, "usage.stats", Json::object()));
    }
  }
  std::printf("  first usage.stats after restart, unchanged, with index    %s\n", spread_text(spread(unchanged)).c_str());
  std::printf("  first usage.stats after restart, unchanged, without index %s\n", spread_text(spread(unchanged_without)).c_str());
  std::printf("  first usage.stats after a 1 MB append, with index         %s\n", spread_text(spread(appended)).c_str());
  std::printf("  first usage.stats after a 1 MB append, without index      %s\n", spread_text(spread(appended_without)).c_str());
  std::printf("  engine processor time, medians: unchanged %.1f ms, after an append %.1f ms\n",
              spread(unchanged_cpu).median, spread(appended_cpu).median);
  std::printf("  first usage.status after restart, with index              %s\n", spread_text(spread(status)).c_str());
  std::printf("  first usage.report (every day) after restart, with index  %s\n", spread_text(spread(report)).c_str());
  std::printf("  figures through the index and from a fresh reading: %s\n", same ? "identical" : "DIFFERENT");
  std::printf("  load after: %.2f\n", load_average());
  return same;
}

}  // namespace

double median_of(std::vector<double> v) { return spread(std::move(v)).median; }

int main() {
  Tree tree;
  std::printf("usage.stats: %zu Claude logs (%d resumed, copying half of an earlier log), %.1f MB; %d Codex rollouts, %.1f MB\n",
              tree.claude_files.size(), tree.resumed, static_cast<double>(tree.bytes) / 1e6, kCodexFiles,
              static_cast<double>(tree.codex_bytes) / 1e6);
  std::printf("load before: %.2f\n", load_average());
  const std::string peer_bin = peer_binary();
  if (peer_bin.empty()) std::printf("  peer: ccusage is not installed (scripts/install-usage-peer); skipped\n");

  // The sides take turns, so each ratio compares runs made under the same load.
  std::vector<double> floor1, floor2, floor_cpu, first, first_cpu, second, peer_ms, peer_cpu;
  std::vector<double> floor_ratio, peer_ratio, tenfold_room;
  long peak_kib = 0;
  Json stats, peer_totals;
  for (int run = 0; run < kEngineRuns; ++run) {
    const double cpu_before = rusage_cpu_ms(RUSAGE_SELF);
    floor1.push_back(read_floor_ms(tree.claude_files, 1));
    floor_cpu.push_back(rusage_cpu_ms(RUSAGE_SELF) - cpu_before);
    floor2.push_back(read_floor_ms(tree.claude_files, 2));
    EngineRun engine = run_engine(tree, "claude");
    first.push_back(engine.first);
    first_cpu.push_back(engine.first_cpu);
    second.push_back(engine.second);
    peak_kib = std::max(peak_kib, engine.peak_kib);
    floor_ratio.push_back(engine.first / floor1.back());
    stats = std::move(engine.stats);
    if (!peer_bin.empty() && run < kPeerRuns) {
      if (auto peer = run_peer(peer_bin, tree)) {
        peer_ms.push_back(peer->ms);
        peer_cpu.push_back(peer->cpu);
        peer_ratio.push_back(peer->ms / engine.first);
        tenfold_room.push_back(peer->ms / 10 - floor2.back());
        peer_totals = std::move(peer->totals);
      }
    }
  }
  std::printf("  read floor, one thread                   %s\n", spread_text(spread(floor1)).c_str());
  std::printf("  read floor, two threads                  %s\n", spread_text(spread(floor2)).c_str());
  std::printf("  usage.stats first call (fresh engine)    %s\n", spread_text(spread(first)).c_str());
  std::printf("  usage.stats second call                  %s\n", spread_text(spread(second)).c_str());
  if (!peer_ms.empty())
    std::printf("  peer ccusage claude daily --offline      %s\n", spread_text(spread(peer_ms)).c_str());
  std::printf("  first call / one-thread floor, same run  %s\n", spread_text(spread(floor_ratio), "x").c_str());
  if (!peer_ratio.empty())
    std::printf("  peer / first call, same run              %s\n", spread_text(spread(peer_ratio), "x").c_str());
  // What a first call 10 times faster than the peer would have left for the walk, the parse and
  // the reply once the files are read with every core of this machine.
  if (!tenfold_room.empty())
    std::printf("  peer / 10 less the two-thread floor      %s\n", spread_text(spread(tenfold_room)).c_str());
  std::printf("  processor time, medians: read floor %.0f ms, first call %.0f ms (all threads, 10 ms ticks)",
              median_of(floor_cpu), median_of(first_cpu));
  if (!peer_cpu.empty()) std::printf(", peer %.0f ms", median_of(peer_cpu));
  std::printf("\n  engine peak resident memory              %.1f MiB\n", static_cast<double>(peak_kib) / 1024);
  const Json& d30 = stats["windows"]["d30"];
  std::printf("  totals  engine d30: input %.0f output %.0f cache write %.0f cache read %.0f cost %.2f\n",
              d30["input"].get<double>(), d30["output"].get<double>(), d30["cacheWrite"].get<double>(),
              d30["cacheRead"].get<double>(), d30["cost"].get<double>());
  if (peer_totals.is_object())
    std::printf("          peer all days: input %.0f output %.0f cache write %.0f cache read %.0f cost %.2f\n",
                peer_totals.value("inputTokens", 0.0), peer_totals.value("outputTokens", 0.0),
                peer_totals.value("cacheCreationTokens", 0.0), peer_totals.value("cacheReadTokens", 0.0),
                peer_totals.value("totalCost", 0.0));
  std::printf("  load after: %.2f\n", load_average());

  std::vector<double> codex_first, codex_second;
  for (int run = 0; run < 3; ++run) {
    EngineRun engine = run_engine(tree, "codex");
    codex_first.push_back(engine.first);
    codex_second.push_back(engine.second);
  }
  std::printf("  codex: usage.stats first call            %s\n", spread_text(spread(codex_first)).c_str());
  std::printf("  codex: usage.stats second call           %s\n", spread_text(spread(codex_second)).c_str());

  if (!index_figures(tree)) return 1;

  if (const char* other = std::getenv("TAVIK_COMPARE_ENGINE"))
    if (!compare_with(other, tree)) return 1;
  return 0;
}
