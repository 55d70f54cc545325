// `tavik usage` run as a user runs it, on a small fixture home: the figures of the three
// windows, the rankings, the rate limits and the daily chart, in a pipe (plain text) and on a
// terminal (styled, fitted to its width); --json gives the engine's own object.
#include <gtest/gtest.h>

#include <ctime>
#include <cmath>
#include <set>
#include <sstream>

#include "cli/cli_process.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "support/engine_process.hpp"

namespace tavik::test {
namespace {

constexpr int64_t kDayMs = 86'400'000;

std::string iso(int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char stamp[40];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return stamp;
}

std::string assistant(int64_t ms, const std::string& cwd, const std::string& model, const std::string& id, Json usage) {
  return to_compact(Json{{"cwd", cwd},
                         {"message", {{"model", model}, {"id", id}, {"usage", std::move(usage)}}},
                         {"type", "assistant"},
                         {"timestamp", iso(ms)}}) +
         "\n";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

// Columns a line takes, escape sequences left out (every character of this output is one column).
int columns(const std::string& line) {
  int n = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b') {
      while (i < line.size() && line[i] != 'm') ++i;
      continue;
    }
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

size_t count(const std::string& text, std::string_view piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

struct UsageHome : ::testing::Test {
  TempDir dir;
  std::string home, profile;
  int64_t now = static_cast<int64_t>(now_ms());

  void SetUp() override {
    home = (dir.path() / "home").string();
    profile = (dir.path() / "profile").string();
    // Today: 2M Opus 4.5 input tokens ($10). Three days ago: 1M Sonnet output tokens ($15).
    dir.write("home/.claude/projects/-work-app/s1.jsonl",
              assistant(now - 60'000, "/work/app", "claude-opus-4-5-20251101", "m1", Json{{"input_tokens", 2'000'000}}));
    dir.write("home/.claude/projects/-work-site/s2.jsonl",
              assistant(now - 3 * kDayMs, "/work/site", "claude-sonnet-4-5", "m2", Json{{"output_tokens", 1'000'000}}));
    dir.write("home/.claude/hud/cache/limits.json",
              to_compact(Json{{"rate_limits",
                               {{"five_hour", {{"used_percentage", 42}, {"resets_at", (now + 2 * 3'600'000) / 1000}}},
                                {"seven_day", {{"used_percentage", 7}}}}}}));
    // Codex's own account is nearly spent; its rollout reports reasoning tokens.
    auto line = [&](int64_t ms, const char* type, Json payload) {
      return to_compact(Json{{"timestamp", iso(ms)}, {"type", type}, {"payload", std::move(payload)}}) + "\n";
    };
    dir.write("home/.codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-0199aaaa-bbbb-4ccc-8ddd-eeeeffff0000.jsonl",
              line(now - 120'000, "turn_context", {{"cwd", "/work/app"}, {"model", "gpt-5.5"}}) +
                  line(now - 60'000, "event_msg",
                       {{"type", "token_count"},
                        {"info", {{"last_token_usage", {{"input_tokens", 3000}, {"cached_input_tokens", 1000},
                                                        {"output_tokens", 500}, {"reasoning_output_tokens", 400}}}}},
                        {"rate_limits", {{"primary", {{"used_percent", 90}, {"window_minutes", 300},
                                                      {"resets_at", (now + 3'600'000) / 1000}}}}}}));
  }
  std::vector<std::string> args(std::vector<std::string> more) const {
    more.insert(more.end(), {"--home", home, "--profile", profile});
    return more;
  }
};

TEST_F(UsageHome, FiguresRankingsRateLimitsAndChartInPlainText) {
  const CliRun r = run_cli(args({"usage"}), {{"COLUMNS", "100"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no styles outside a terminal";
  const auto lines = lines_of(r.out);
  auto line_with = [&](std::string_view start) {
    for (const auto& l : lines)
      if (l.find(start) != std::string::npos) return l;
    return std::string();
  };
  EXPECT_EQ(lines[0], "Claude Code usage  2 log files");
  // The windows: cost, tokens, input, output, cache write, cache read, messages, sessions.
  EXPECT_EQ(line_with("Today"), "  Today         $10.00    2.0M   2.0M       0            0           0     1         1");
  EXPECT_EQ(line_with("Last 7 days"), "  Last 7 days   $25.00    3.0M   2.0M    1.0M            0           0     2         2");
  EXPECT_EQ(line_with("Last 30 days"), "  Last 30 days  $25.00    3.0M   2.0M    1.0M            0           0     2         2");
  // Rankings by cost, with their shares.
  EXPECT_EQ(line_with("sonnet"), "  sonnet  $15.00    60%    1.0M     1");
  EXPECT_EQ(line_with("opus"), "  opus    $10.00    40%    2.0M     1");
  EXPECT_EQ(line_with("work/site"), "  work/site  $15.00    60%    1.0M         1");
  EXPECT_EQ(line_with("work/app"), "  work/app   $10.00    40%    2.0M         1");
  // The account's windows from the rate-limit cache.
  EXPECT_NE(line_with("5-hour").find("42%  resets in 1h 5"), std::string::npos) << line_with("5-hour");
  EXPECT_NE(line_with("Weekly").find("7%"), std::string::npos);

  // The chart: 30 days, oldest first, each line exactly as wide as the output; the dearest day
  // has the full bar, today two thirds of it.
  auto chart = std::find(lines.begin(), lines.end(), "Daily cost, last 30 days");
  ASSERT_NE(chart, lines.end());
  std::vector<std::string> days(chart + 1, lines.end());
  ASSERT_EQ(days.size(), 30u);
  for (const auto& d : days) EXPECT_EQ(columns(d), 100) << d;
  const std::string full = days[26], today = days[29];
  EXPECT_TRUE(full.ends_with("$15.00")) << full;
  EXPECT_TRUE(today.ends_with("$10.00")) << today;
  const size_t full_blocks = count(full, "█"), today_blocks = count(today, "█");
  EXPECT_EQ(full_blocks, 100u - 2 - 10 - 2 - 2 - 6);
  EXPECT_NEAR(static_cast<double>(today_blocks) / static_cast<double>(full_blocks), 2.0 / 3, 0.05);
  for (size_t i = 0; i < 29; ++i)
    if (i != 26) {
      EXPECT_TRUE(days[i].ends_with("-")) << days[i];
    }
}

TEST_F(UsageHome, OnATerminalTheOutputIsStyledAndFitsItsWidth) {
  for (int cols : {50, 72, 130}) {
    const CliRun r = run_cli_on_terminal(args({"usage"}), cols);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\x1b[1m"), std::string::npos) << "bold headings";
    EXPECT_NE(r.out.find("\x1b[36m"), std::string::npos) << "coloured bars";
    bool chart = false;
    for (const auto& l : lines_of(r.out)) {
      EXPECT_LE(columns(l), cols) << cols << ": " << l;
      if (l.find("$15.00") != std::string::npos && l.find("█") != std::string::npos) {
        chart = true;
        EXPECT_EQ(columns(l), cols) << "the chart fills the line: " << l;
      }
    }
    EXPECT_TRUE(chart) << r.out;
  }
}

// The printed JSON is the engine's object in tavik's stable form: "version" first, every token
// count an integer, every instant ISO text.
void expect_stable(const Json& printed, const Json& engine, const std::string& where) {
  static const std::set<std::string> tokens = {"input", "output", "cacheWrite", "cacheRead", "reasoning", "tokens"};
  if (engine.is_object()) {
    ASSERT_TRUE(printed.is_object()) << where;
    ASSERT_EQ(printed.size(), engine.size()) << where;
    for (auto it = engine.begin(); it != engine.end(); ++it) {
      const Json& p = printed[it.key()];
      if (tokens.count(it.key()) && it->is_number()) {
        EXPECT_TRUE(p.is_number_integer()) << where << "." << it.key();
        EXPECT_EQ(p.get<int64_t>(), std::llround(it->get<double>())) << where << "." << it.key();
      } else if (it.key() == "lastTs") {
        ASSERT_TRUE(p.is_string()) << where;
        EXPECT_EQ(p.get<std::string>(), iso(it->get<int64_t>()).insert(19, "." + std::to_string(1000 + it->get<int64_t>() % 1000).substr(1)))
            << where;
      } else {
        expect_stable(p, *it, where + "." + it.key());
      }
    }
  } else if (engine.is_array()) {
    ASSERT_TRUE(printed.is_array() && printed.size() == engine.size()) << where;
    for (size_t i = 0; i < engine.size(); ++i) expect_stable(printed[i], engine[i], where + "[" + std::to_string(i) + "]");
  } else {
    EXPECT_EQ(printed, engine) << where;
  }
}

TEST_F(UsageHome, JsonIsTheEnginesObjectInAStableFormAndOtherAgentsAreAsked) {
  const CliRun r = run_cli(args({"usage", "--json"}));
  ASSERT_EQ(r.status, 0) << r.err;
  auto printed = try_parse_json(r.out);
  ASSERT_TRUE(printed) << r.out;
  EXPECT_TRUE(r.out.starts_with(R"({"version":1,"engine":"claude",)")) << r.out.substr(0, 100);
  EXPECT_NE(r.out.find(R"("input":2000000,)"), std::string::npos) << "integers, not 2000000.0";

  auto engine = EngineProcess({"--home", home, "--profile", profile});
  ASSERT_TRUE(engine.request(1, "usage.stats", Json{{"engine", "claude"}}));
  auto reply = engine.read_reply(1, std::chrono::seconds(30));
  ASSERT_TRUE(reply);
  Json expected = (*reply)["result"];
  // Computed a moment apart: only the stamp of the computation may differ.
  expected["generatedAt"] = (*printed)["generatedAt"];
  printed->erase("version");
  expect_stable(*printed, expected, "");

  // Codex has no prices: its figures are tokens.
  const CliRun codex = run_cli(args({"usage", "--agent", "codex"}));
  ASSERT_EQ(codex.status, 0) << codex.err;
  EXPECT_TRUE(codex.out.starts_with("Codex usage  1 log file\n")) << codex.out;
  EXPECT_NE(codex.out.find("Daily tokens, last 30 days"), std::string::npos);
  EXPECT_EQ(codex.out.find("Cost"), std::string::npos);
}

// Each agent is shown its own account limits and its own figures: Claude's page never shows
// Codex's limits, Codex's models have rows of their own and its reasoning tokens a column, so
// the columns add up to the tokens.
TEST_F(UsageHome, EachAgentItsOwnLimitsModelsAndReasoning) {
  const CliRun claude = run_cli(args({"usage"}), {{"COLUMNS", "100"}});
  ASSERT_EQ(claude.status, 0) << claude.err;
  EXPECT_EQ(claude.out.find("codex"), std::string::npos) << claude.out;
  EXPECT_EQ(claude.out.find("90%"), std::string::npos) << claude.out;
  EXPECT_EQ(claude.out.find("Reasoning"), std::string::npos) << "no column that is always empty";

  const CliRun codex = run_cli(args({"usage", "--agent", "codex"}), {{"COLUMNS", "120"}});
  ASSERT_EQ(codex.status, 0) << codex.err;
  const auto lines = lines_of(codex.out);
  auto line_with = [&](std::string_view start) {
    for (const auto& l : lines)
      if (l.find(start) != std::string::npos) return l;
    return std::string();
  };
  EXPECT_NE(line_with("Rate limits").find("codex-session"), std::string::npos) << codex.out;
  EXPECT_NE(line_with("5-hour").find("90%"), std::string::npos) << codex.out;
  // Tokens 3.5K: input 2K + output 100 + reasoning 400 + cache read 1K.
  EXPECT_NE(line_with("Reasoning").find("Output"), std::string::npos) << codex.out;
  EXPECT_EQ(line_with("Today"), "  Today           3.5K   2.0K     100        400            0        1.0K     1         1") << codex.out;
  EXPECT_TRUE(line_with("gpt-5.5").starts_with("  gpt-5.5")) << codex.out;
}

// Claude Code moved (CLAUDE_CONFIG_DIR): tavik tells the engine, which reads the logs there.
TEST_F(UsageHome, TheAgentsMovedFoldersAreRead) {
  std::filesystem::rename(dir.path() / "home/.claude", dir.path() / "claude-config");
  const CliRun moved = run_cli(args({"usage", "--json"}), {{"CLAUDE_CONFIG_DIR", (dir.path() / "claude-config").string()}});
  ASSERT_EQ(moved.status, 0) << moved.err;
  auto stats = try_parse_json(moved.out);
  ASSERT_TRUE(stats) << moved.out;
  EXPECT_EQ((*stats)["fileCount"], 2);
  const CliRun listed = run_cli(args({"history", "--json"}), {{"CLAUDE_CONFIG_DIR", (dir.path() / "claude-config").string()}});
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto printed = try_parse_json(listed.out);
  ASSERT_TRUE(printed) << listed.out;
  EXPECT_EQ((*printed)["sessions"].size(), 3u);  // both Claude sessions and the Codex one
}

}  // namespace
}  // namespace tavik::test
