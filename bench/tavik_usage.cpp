// The whole `tavik` commands a person runs, timed from start to exit through the real binaries,
// beside the peer usage tool (ccusage 20.0.24, installed by scripts/install-usage-peer) on the
// same generated 30-day Claude Code log tree (about 300 MB in 300 session files, as in the
// usage_stats benchmark), plus one session going on now, so that there is an active block:
//   - `tavik statusline` with the recorded input of Claude Code 2.1.346 naming that session,
//     against `ccusage statusline --offline` (uncached, and repeated while its cache holds);
//   - `tavik usage` (today, 7 and 30 days) and `tavik usage daily` (every day on disk), against
//     `ccusage claude daily --offline`.
// Each tavik command is timed first, on a fresh profile folder (no usage index: the engine reads
// every log), then repeated on the same profile (the index the first run left, when the engine
// keeps one), and repeated after the running session appended about 1 MB. The sides take turns,
// run by run, so the figures compare runs made under the same load. Target: `tavik statusline`
// repeated with the index, p50 under 30 ms.
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "agent_logs.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "engine_timing.hpp"
#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using tavik::bench::filler;
using tavik::bench::iso;
using tavik::bench::load_average;
using tavik::bench::millis_since;
using tavik::bench::spread;
using tavik::bench::spread_text;

namespace fs = std::filesystem;

constexpr int kProjects = 30;
constexpr int kFilesPerProject = 10;
constexpr uint64_t kBytesPerFile = 1'000'000;
constexpr int64_t kDayMs = 86'400'000;
constexpr int kRounds = 5;       // fresh profiles per command
constexpr int kRepeats = 4;      // repeated status lines per fresh profile
constexpr int kPeerRounds = 3;   // the peer is slow; fewer rounds of it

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
  std::string home;
  fs::path current;        // the session going on now
  std::string current_id;
  uint64_t bytes = 0;
  std::mt19937_64 rng{7};

  Tree() {
    home = (dir.path() / "home").string();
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
    // The session Claude Code is in: started an hour ago, its last record some minutes old.
    current_id = "c0ffee00-1111-4222-8333-000000000001";
    const fs::path folder = dir.path() / "home/.claude/projects/-Users-dev-work-now";
    fs::create_directories(folder);
    current = folder / (current_id + ".jsonl");
    write_session(current, "/Users/dev/work/now", current_id, now - 3'600'000, rng);
    bytes += fs::file_size(current);
  }

  // About 1 MB more of the running session, as a few more turns write it.
  void append_to_current() {
    const fs::path more = dir.path() / "more.jsonl";
    write_session(more, "/Users/dev/work/now", current_id, static_cast<int64_t>(tavik::now_ms()) - 600'000, rng);
    std::ofstream out(current, std::ios::binary | std::ios::app);
    std::ifstream in(more, std::ios::binary);
    out << in.rdbuf();
  }

  // A profile folder no engine has used yet.
  std::string fresh_profile() {
    static int n = 0;
    const fs::path p = dir.path() / ("profile-" + std::to_string(++n));
    fs::create_directories(p);
    return p.string();
  }
};

using Clock = std::chrono::steady_clock;

std::string statusline_input(const Tree& t) {
  tavik::Json input = tavik::Json::parse(
      tavik::test::read_file(std::string(TAVIK_BENCH_SOURCE_DIR) + "/../tests/fixtures/statusline/claude-code-2.1.346.json"),
      nullptr, false);
  if (input.is_discarded()) input = tavik::Json::object();
  input["session_id"] = t.current_id;
  input["transcript_path"] = t.current.string();
  input["cwd"] = "/Users/dev/work/now";
  return tavik::to_compact(input) + "\n";
}

struct Timed {
  double ms = 0;
  std::string out;
};

// One whole command: from its start to its exit, its output drained; none when it failed.
std::optional<Timed> run_timed(const std::vector<std::string>& argv, const std::string& input,
                               const std::map<std::string, std::string>& env) {
  const auto start = Clock::now();
  auto result = tavik::test::run_command(argv, input, "/", env, {}, std::chrono::seconds(300));
  const double ms = millis_since(start);
  if (!result || result->status != 0) {
    std::printf("  failed: %s: %s\n", argv[0].c_str(), result ? result->err.c_str() : "time-out");
    return std::nullopt;
  }
  return Timed{ms, result->out};
}

std::vector<std::string> tavik_args(const Tree& t, const std::string& profile, std::vector<std::string> command) {
  std::vector<std::string> args = {TAVIK_CLI_BINARY};
  args.insert(args.end(), command.begin(), command.end());
  args.insert(args.end(), {"--home", t.home, "--profile", profile});
  return args;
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
  for (fs::path dir = launcher.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (dir.filename() == "node_modules") {
      const fs::path native = dir / "@ccusage/ccusage-linux-x64/bin/ccusage";
      if (fs::exists(native, ec)) return native.string();
    }
  }
  return launcher.string();
}

struct Series {
  const char* label;
  std::vector<double> ms;
  std::string sample;
};

void print(const Series& s) {
  if (s.ms.empty()) return;
  std::printf("  %-52s %s\n", s.label, spread_text(spread(s.ms)).c_str());
}

}  // namespace

int main() {
  Tree tree;
  std::printf("tavik on %d Claude Code logs, %.1f MB (one session going on now); load before: %.2f\n",
              kProjects * kFilesPerProject + 1, static_cast<double>(tree.bytes) / 1e6, load_average());
  const std::string input = statusline_input(tree);
  const std::string peer = peer_binary();
  if (peer.empty()) std::printf("  peer: ccusage is not installed (scripts/install-usage-peer); skipped\n");
  const std::map<std::string, std::string> env = {{"NO_COLOR", "1"}};
  const std::map<std::string, std::string> peer_env = {
      {"HOME", tree.home}, {"CLAUDE_CONFIG_DIR", tree.home + "/.claude"}, {"NO_COLOR", "1"}};

  Series status_first{"tavik statusline, first (no index)"}, status_again{"tavik statusline, repeated (index)"},
      status_append{"tavik statusline, repeated after a 1 MB append"}, usage_first{"tavik usage, first (no index)"},
      usage_again{"tavik usage, repeated (index)"}, daily_first{"tavik usage daily, first (no index)"},
      daily_again{"tavik usage daily, repeated (index)"}, peer_status{"ccusage statusline --offline --no-cache"},
      peer_status_cached{"ccusage statusline --offline, repeated (its cache)"},
      peer_daily{"ccusage claude daily --offline"};
  auto add = [](Series& s, const std::optional<Timed>& t) {
    if (!t) return false;
    s.ms.push_back(t->ms);
    s.sample = t->out;
    return true;
  };
  // Both read the same files: one untimed round brings them into the page cache for all.
  (void)run_timed(tavik_args(tree, tree.fresh_profile(), {"statusline"}), input, env);
  if (!peer.empty()) (void)run_timed({peer, "claude", "daily", "--offline"}, "", peer_env);

  for (int run = 0; run < kRounds; ++run) {
    const std::string profile = tree.fresh_profile();
    if (!add(status_first, run_timed(tavik_args(tree, profile, {"statusline"}), input, env))) return 1;
    for (int i = 0; i < kRepeats; ++i) add(status_again, run_timed(tavik_args(tree, profile, {"statusline"}), input, env));
    tree.append_to_current();
    add(status_append, run_timed(tavik_args(tree, profile, {"statusline"}), input, env));

    const std::string usage_profile = tree.fresh_profile();
    add(usage_first, run_timed(tavik_args(tree, usage_profile, {"usage"}), "", env));
    add(usage_again, run_timed(tavik_args(tree, usage_profile, {"usage"}), "", env));
    const std::string daily_profile = tree.fresh_profile();
    add(daily_first, run_timed(tavik_args(tree, daily_profile, {"usage", "daily"}), "", env));
    add(daily_again, run_timed(tavik_args(tree, daily_profile, {"usage", "daily"}), "", env));

    if (!peer.empty() && run < kPeerRounds) {
      add(peer_status, run_timed({peer, "statusline", "--offline", "--no-cache"}, input, peer_env));
      (void)run_timed({peer, "statusline", "--offline"}, input, peer_env);
      add(peer_status_cached, run_timed({peer, "statusline", "--offline"}, input, peer_env));
      add(peer_daily, run_timed({peer, "claude", "daily", "--offline"}, "", peer_env));
    }
  }
  for (const Series* s : {&status_first, &status_again, &status_append, &peer_status, &peer_status_cached, &usage_first,
                          &usage_again, &daily_first, &daily_again, &peer_daily})
    print(*s);
  std::printf("  tavik statusline printed: %s", status_again.sample.c_str());
  if (!peer_status.sample.empty()) std::printf("  ccusage statusline printed: %s", peer_status.sample.c_str());
  if (!status_again.ms.empty() && !peer_status.ms.empty())
    std::printf("  ccusage statusline (uncached) / tavik statusline repeated, medians: %.1fx\n",
                spread(peer_status.ms).median / spread(status_again.ms).median);
  if (!daily_again.ms.empty() && !peer_daily.ms.empty())
    std::printf("  ccusage daily / tavik usage daily repeated, medians: %.1fx\n",
                spread(peer_daily.ms).median / spread(daily_again.ms).median);
  std::printf("  load after: %.2f\n", load_average());
  return 0;
}
