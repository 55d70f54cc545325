// Usage statistics over small fixture homes whose expected figures are worked out by hand here.
// Date-sensitive tests run under several time zones (one of them crosses a daylight-saving change
// inside the 30-day window).
#include "services/usage.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/json_depth.hpp"
#include "core/json_line.hpp"
#include "support/scoped_tz.hpp"
#include "support/temp_dir.hpp"
#include "support/usage_home.hpp"

namespace tavik::usage {
namespace {

namespace fs = std::filesystem;
using test::local_ms;
using test::ScopedTz;
using test::TempDir;

constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kMinuteMs = 60'000;



std::string local_date(int y, int mo, int d) {
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  mktime(&tm);  // normalises day overflow and underflow
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string iso(int64_t ms) {
  time_t s = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&s, &tm);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf) + "." + std::to_string(1000 + ms % 1000).substr(1) + "Z";
}

void set_mtime(const fs::path& path, int64_t ms) {
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(ms / 1000);
  tv[0].tv_usec = tv[1].tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

// An assistant record with its usage, as Claude Code writes it.
std::string claude_assistant(int64_t ms, const std::string& model, const Json& usage,
                             const std::string& msg_id = "", const std::string& request_id = "",
                             const std::string& cwd = "/work/alpha") {
  Json message = {{"model", model}};
  if (!msg_id.empty()) message["id"] = msg_id;
  message["role"] = "assistant";
  message["content"] = Json::array({{{"type", "text"}, {"text", "ok"}}});
  message["usage"] = usage;
  Json r = {{"cwd", cwd}, {"message", message}};
  if (!request_id.empty()) r["requestId"] = request_id;
  r["type"] = "assistant";
  r["timestamp"] = iso(ms);
  return to_compact(r) + "\n";
}

std::string claude_user(int64_t ms, const Json& content, const std::string& cwd = "/work/alpha") {
  Json r = {{"cwd", cwd}, {"message", {{"role", "user"}, {"content", content}}}, {"type", "user"},
            {"timestamp", iso(ms)}};
  return to_compact(r) + "\n";
}

struct Home {
  TempDir dir;
  history::HistoryRoots roots;
  std::string profile;
  Home() : roots(*history::HistoryRoots::from_home((dir.path() / "home").string())) {
    profile = (dir.path() / "profile").string();
    fs::create_directories(profile);
    fs::create_directories(roots.claude);
    fs::create_directories(roots.codex);
  }
  fs::path claude_file(const std::string& folder, const std::string& session,
                       const std::string& body, int64_t mtime) const {
    auto p = dir.write("home/.claude/projects/" + folder + "/" + session + ".jsonl", body);
    set_mtime(p, mtime);
    return p;
  }
};

const Json& window(const Json& stats, const char* name) { return stats["windows"][name]; }

// ---- Windows, days and hours ----

class UsageWindows : public ::testing::TestWithParam<const char*> {};

TEST_P(UsageWindows, EntriesFallIntoWindowsDaysAndHoursByLocalCalendar) {
  ScopedTz tz(GetParam());
  Home home;
  const int64_t now = local_ms(2025, 3, 20, 12, 7);
  // Sonnet 3.7 input costs $3 per million tokens (it has no long-context rate), so each entry's
  // cost is 3 × its millions.
  struct Case {
    int64_t stamp;
    double millions;
  };
  const Case cases[] = {
      {local_ms(2025, 3, 20, 9, 0), 1},     // today, hour 9
      {local_ms(2025, 3, 20, 12, 1), 2},    // today, hour 12, before now
      {local_ms(2025, 3, 20, 12, 10), 4},   // same 15-minute bucket, after now: not hourly
      {local_ms(2025, 3, 20, 13, 30), 8},   // later today (clock skew): not hourly
      {local_ms(2025, 3, 18, 10, 0), 16},   // 2 days ago: d3
      {local_ms(2025, 3, 14, 10, 0), 32},   // 6 days ago: d7
      {local_ms(2025, 3, 13, 10, 0), 64},   // 7 days ago: d30 only
      {local_ms(2025, 2, 19, 0, 30), 128},  // 29 days ago: d30 and the first daily point
      {local_ms(2025, 2, 18, 23, 30), 256}, // 30 days ago: nowhere
  };
  std::string body;
  int id = 0;
  for (const auto& c : cases)
    body += claude_assistant(c.stamp, "claude-3-7-sonnet-20250219", {{"input_tokens", c.millions * 1e6}},
                             "msg_" + std::to_string(id++));
  home.claude_file("-work-alpha", "s1", body, now - kHourMs);

  UsageCache cache;
  auto stats = compute_usage_stats_cached(cache, home.roots, home.profile, "claude", now);
  ASSERT_TRUE(stats) << stats.error().display();

  struct Expect {
    const char* name;
    double millions;
    int msgs;
  };
  for (const auto& e : {Expect{"today", 15, 4}, Expect{"d3", 31, 5}, Expect{"d7", 63, 6},
                        Expect{"d30", 255, 8}}) {
    SCOPED_TRACE(e.name);
    const Json& w = window(*stats, e.name);
    EXPECT_DOUBLE_EQ(w["input"].get<double>(), e.millions * 1e6);
    EXPECT_DOUBLE_EQ(w["cost"].get<double>(), e.millions * 3);
    EXPECT_EQ(w["msgs"], e.msgs);
    EXPECT_EQ(w["sessions"], 1);
  }

  const Json& daily = (*stats)["daily"];
  ASSERT_EQ(daily.size(), 30u);
  EXPECT_EQ(daily[0]["date"], local_date(2025, 2, 19));
  EXPECT_EQ(daily[29]["date"], local_date(2025, 3, 20));
  EXPECT_EQ(daily[0]["input"].get<double>(), 128e6);
  EXPECT_EQ(daily[22]["input"].get<double>(), 64e6);
  EXPECT_EQ(daily[23]["input"].get<double>(), 32e6);
  EXPECT_EQ(daily[27]["input"].get<double>(), 16e6);
  EXPECT_EQ(daily[29]["input"].get<double>(), 15e6);

  const Json& hourly = (*stats)["hourly"];
  ASSERT_EQ(hourly.size(), 24u);
  double hourly_total = 0;
  for (const auto& h : hourly) hourly_total += h["input"].get<double>();
  EXPECT_EQ(hourly[9]["input"].get<double>(), 1e6);
  EXPECT_EQ(hourly[12]["input"].get<double>(), 2e6);  // the straddling bucket, split at now
  EXPECT_EQ(hourly_total, 3e6);
  EXPECT_EQ(hourly[7]["label"], "07");
  EXPECT_EQ(hourly[7]["hour"], 7);

  EXPECT_EQ((*stats)["engine"], "claude");
  EXPECT_EQ((*stats)["generatedAt"], now);
  EXPECT_EQ((*stats)["fileCount"], 1);

  // The cached (merged) form must give the same figures on a second call.
  auto again = compute_usage_stats_cached(cache, home.roots, home.profile, "claude", now);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *stats);
}

INSTANTIATE_TEST_SUITE_P(TimeZones, UsageWindows,
                         ::testing::Values("UTC", "America/New_York", "Asia/Kolkata"));

// ---- Claude parsing ----

TEST(UsageClaude, TokensCacheWritesTiersAndStreamedMessagesCountedOnce) {
  ScopedTz tz("UTC");
  Home home;
  const int64_t now = local_ms(2025, 3, 20, 12, 0);
  const int64_t t = now - 2 * kHourMs;
  std::string body;
  body += to_compact(Json{{"type", "ai-title"}, {"title", "Parser work"}}) + "\n";
  body += claude_user(t, "Fix the parser");
  // One streamed message: three records, the last one carrying the final usage.
  body += claude_assistant(t + 1000, "claude-sonnet-4-5", {{"input_tokens", 10}, {"output_tokens", 1}}, "msg_a", "req_a");
  body += claude_assistant(t + 2000, "claude-sonnet-4-5", {{"input_tokens", 10}, {"output_tokens", 5}}, "msg_a", "req_a");
  body += claude_assistant(t + 3000, "claude-sonnet-4-5",
                           {{"input_tokens", 10}, {"output_tokens", 20}, {"cache_read_input_tokens", 1000},
                            {"cache_creation_input_tokens", 50},
                            {"cache_creation", {{"ephemeral_1h_input_tokens", 80}}}},
                           "msg_a", "req_a");
  // Same message id, another request: a separate message.
  body += claude_assistant(t + 4000, "Claude-OPUS-4-1",
                           {{"input_tokens", 100}, {"output_tokens", 10}, {"cache_creation_input_tokens", 200},
                            {"cache_creation", {{"ephemeral_5m_input_tokens", 150}, {"ephemeral_1h_input_tokens", 50}}}},
                           "msg_a", "req_b");
  // Without a message id each record counts alone; a missing model is the sonnet tier.
  Json no_model_usage = {{"input_tokens", 1000}};
  for (int i = 0; i < 2; ++i) {
    Json r = {{"type", "assistant"}, {"message", {{"usage", no_model_usage}}}, {"timestamp", iso(t + 5000 + i)}};
    body += to_compact(r) + "\n";
  }
  // Lines that give nothing: no time, broken JSON, not an object, a blank line, a cut-off tail.
  body += claude_assistant(0, "claude-sonnet-4-5", {{"input_tokens", 777}});
  body += "{\"type\":\"assistant\",\"message\":{\"usage\":{\"input_tokens\":5}},\"timestamp\":\"2025-03-20T10:00:00Z\"\n";
  body += "[1,2,3]\n\n";
  body += "{\"type\":\"assistant\",\"message\":{\"usage\":{\"input_tokens\":9";

  home.claude_file("-work-alpha", "sess-1", body, now - kHourMs);
  UsageCache cache;
  auto stats = compute_usage_stats_cached(cache, home.roots, home.profile, "claude", now);
  ASSERT_TRUE(stats) << stats.error().display();
  const Json& d = window(*stats, "today");

  // sonnet msg_a: in 10, out 20, read 1000, 1h write 80, 5m write max(50 − 80, 0) = 0
  // opus msg_a/req_b: in 100, out 10, 5m write 150 (given), 1h write 50
  // two sonnet records without id: in 1000 each
  EXPECT_EQ(d["input"].get<double>(), 10 + 100 + 2000);
  EXPECT_EQ(d["output"].get<double>(), 30);
  EXPECT_EQ(d["cacheRead"].get<double>(), 1000);
  EXPECT_EQ(d["cacheWrite"].get<double>(), 80 + 150 + 50);
  EXPECT_EQ(d["msgs"], 4);
  const double sonnet = (10 * 3 + 20 * 15 + 80 * 6 + 1000 * 0.3 + 2000 * 3) / 1e6;
  const double opus = (100 * 15 + 10 * 75 + 150 * 18.75 + 50 * 30) / 1e6;  // Opus 4.1's list prices
  EXPECT_DOUBLE_EQ(d["cost"].get<double>(), sonnet + opus);

  ASSERT_EQ(d["byModel"].size(), 2u);
  EXPECT_EQ(d["byModel"][0]["tier"], "sonnet");  // the larger cost first
  EXPECT_DOUBLE_EQ(d["byModel"][0]["cost"].get<double>(), sonnet);
  EXPECT_EQ(d["byModel"][1]["tier"], "opus");

  const Json& s = d["bySession"][0];
  EXPECT_EQ(s["id"], "sess-1");
  EXPECT_EQ(s["title"], "Parser work");
  EXPECT_EQ(s["project"], "work/alpha");
  EXPECT_EQ(s["lastTs"], t + 5001);
  EXPECT_FALSE(s.contains("sessions"));
  EXPECT_EQ(d["byProject"][0]["key"], "work/alpha");
  EXPECT_EQ(d["byProject"][0]["label"], "work/alpha");
}

TEST(UsageClaude, TitleFallsBackToFirstUserTextThenUntitled) {
  ScopedTz tz("UTC");
  Home home;
  const int64_t now = local_ms(2025, 3, 20, 12, 0);
  const int64_t t = now - kHourMs;
  const Json usage = {{"input_tokens", 1}};
  const std::string long_text(100, 'x');
  home.claude_file("-p", "a", claude_user(t, Json::array({{{"type", "image"}}, {{"type", "text"}, {"text", ""}},
                                                          {{"type", "text"}, {"text", long_text}}}), "/p") +
                                  claude_user(t, "second prompt", "/p") + claude_assistant(t, "", usage, "", "", "/p"),
                   now - 3 * kMinuteMs);
  home.claude_file("-p", "b", claude_assistant(t, "", usage, "", "", "/"), now - 2 * kMinuteMs);
  UsageCache cache;
  auto stats = compute_usage_stats_cached(cache, home.roots, home.profile, "claude", now);
  ASSERT_TRUE(stats);
  const Json& sessions = window(*stats, "today")["bySession"];
  ASSERT_EQ(sessions.size(), 2u);
  // Equal costs and tokens: first seen first (the folder's files newest first).
  EXPECT_EQ(sessions[0]["id"], "b");
  EXPECT_EQ(sessions[0]["title"], "(untitled)");
  EXPECT_EQ(sessions[0]["project"], "unknown");  // "/" has no pieces
  EXPECT_EQ(sessions[1]["id"], "a");
  EXPECT_EQ(sessions[1]["title"], std::string(80, 'x'));
  EXPECT_EQ(sessions[1]["project"], "p");
}

TEST(UsageTier, ModelNamesMapToTiers) {
  const std::pair<const char*, const char*> cases[] = {
      {"claude-OPUS-4-1", "opus"},     {"claude-sonnet-4-5", "sonnet"}, {"", "sonnet"},
      {"claude-3-5-haiku", "haiku"},   {"gemini-2.5-pro", "gemini"},   {"gemma-3", "gemini"},
      {"gpt-5", "codex"},              {"o3-mini", "codex"},           {"OpenAI/any", "codex"},
      {"gpt-5-codex", "codex"},        {"fable-opus", "fable"},        {"mystery", "sonnet"},
  };
  for (const auto& [model, expected] : cases) EXPECT_EQ(tier(model), expected) << model;
}

TEST(UsageProject, LastTwoPathPieces) {
  EXPECT_EQ(project("/Users/me/work/app/"), "work/app");
  EXPECT_EQ(project("/app"), "app");
  EXPECT_EQ(project("//"), "");
}

// ---- Rankings ----

TEST(UsageRanking, CostThenTokensThenFirstSeenAndTwelveEntryCuts) {
  ScopedTz tz("UTC");
  Home home;
  const int64_t now = local_ms(2025, 3, 20, 12, 0);
  const int64_t t = now - kHourMs;
  // Thirteen sessions in one folder with equal figures, newest file first, each its own project;
  // then one dearer session that must lead although it is seen last.
  for (int i = 0; i < 13; ++i) {
    std::string cwd = "/w/p" + std::to_string(i);
    home.claude_file("-w", "s" + std::to_string(i),
                     claude_assistant(t, "claude-sonnet-4-5", {{"input_tokens", 1000}}, "", "", cwd),
                     now - (i + 2) * kMinuteMs);
  }
  home.claude_file("-w", "dear", claude_assistant(t, "claude-sonnet-4-5", {{"input_tokens", 2000}}, "", "", "/w/dear"),
                   now - 60 * kMinuteMs);
  // Same cost, more tokens (cache reads are cheap): ranks above equal-cost peers by tokens.
  home.claude_file("-w", "cheap",
                   claude_assistant(t, "claude-sonnet-4-5", {{"input_tokens", 900}, {"cache_read_input_tokens", 1000}}, "", "", "/w/cheap"),
                   now - 61 * kMinuteMs);
  UsageCache cache;
  auto stats = compute_usage_stats_cached(cache, home.roots, home.profile, "claude", now);
  ASSERT_TRUE(stats);
  const Json& w = window(*stats, "today");
  for (const char* key : {"byProject", "bySession"}) {
    SCOPED_TRACE(key);
    const Json& rows = w[key];
    ASSERT_EQ(rows.size(), 12u);
    EXPECT_DOUBLE_EQ(rows[0]["cost"].get<double>(), 0.006);
    EXPECT_DOUBLE_EQ(rows[1]["cost"].get<double>(), 0.003);
    EXPECT_EQ(rows[1]["tokens"].get<double>(), 1900);
    for (size_t i = 2; i < rows.size(); ++i) EXPECT_EQ(rows[i]["tokens"].get<double>(), 1000);
  }
  EXPECT_EQ(w["byProject"][0]["key"], "w/dear");
  EXPECT_EQ(w["byProject"][1]["key"], "w/cheap");
  for (size_t i = 2; i < 12; ++i) EXPECT_EQ(w["byProject"][i]["key"], "w/p" + std::to_string(i - 2));
  EXPECT_EQ(w["bySession"][2]["id"], "s0");
  EXPECT_EQ(w["byModel"].size(), 1u);
  EXPECT_EQ(w["byModel"][0]["sessions"], 15);
  EXPECT_EQ(w["sessions"], 15);
}

// ---- Codex ----

std::string codex_line(int64_t ms, const std::string& type, const Json& payload) {
  return to_compact(Json{{"timestamp", iso(ms)}, {"type", type}, {"payload", payload}}) + "\n";
}

Json token_count(double in, double cached, double out, double reasoning, double total_in, const Json& limits = nullptr) {
  Json p = {{"type", "token_count"},
            {"info", {{"total_token_usage", {{"input_tokens", total_in}, {"output_tokens", 1}}},
                      {"last_token_usage", {{"input_tokens", in}, {"cached_input_tokens", cached},
                                            {"output_tokens", out}, {"reasoning_output_tokens", reasoning}}}}}};
  if (!limits.is_null()) p["rate_limits"] = limits;
  return p;
}

TEST(UsageCodex, CachedInputAboveInputRepeatsSkippedTokensRankedWithoutCost) {
  ScopedTz tz("UTC");
  Home home;
  const int64_t now = local_ms(2025, 3, 20, 12, 0);
  const int64_t t = now - 3 * kHourMs;
  const std::string uuid = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  std::string body;
  body += codex_line(t, "session_meta", {{"id", uuid}, {"cwd", "/work/beta"}});
  body += codex_line(t, "event_msg", {{"type", "user_message"}, {"message", "<environment_context>\n<cwd>/x</cwd>\n</environment_context>"}});
  body += codex_line(t, "response_item", {{"type", "message"}, {"role", "user"},
                                          {"content", Json::array({{{"type", "input_text"}, {"text", "Add   a\n cache"}}})}});
  body += codex_line(t + 1000, "event_msg", token_count(100, 150, 50, 20, 100));
  body += codex_line(t + 2000, "event_msg", token_count(100, 150, 50, 20, 100));  // the same report again
  body += codex_line(t + 3000, "event_msg", token_count(1000, 200, 10, 0, 1100));
  body += codex_line(t + 4000, "event_msg", {{"type", "token_count"}, {"info", nullptr}});
  auto p = home.dir.write("home/.codex/sessions/2025/03/20/rollout-2025-03-20T09-00-00-" + uuid + ".jsonl", body);
  set_mtime(p, now - kHourMs);
  // A second session with more tokens but the same engine: ranked first by tokens.
  std::string other = codex_line(t, "turn_context", {{"cwd", "/work/gamma"}, {"model", "gpt-5"}}) +
                      codex_line(t + 500, "event_msg", token_count(5000, 0, 0, 0, 5000));
  auto q = home.dir.write("home/.codex/sessions/2025/03/19/rollout-2025-03-19T09-00-00-plain.jsonl", other);
  set_mtime(q, now - 2 * kHourMs);

  UsageCache cache;
  auto stats = compute_usage_stats_cached(cache, home.roots, home.profile, "codex", now);
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ((*stats)["fileCount"], 2);
  const Json& w = window(*stats, "today");
  // beta: (in 0, read 100, out 30, reasoning 20) + (in 800, read 200, out 10); gamma: in 5000
  EXPECT_EQ(w["input"].get<double>(), 5800);
  EXPECT_EQ(w["cacheRead"].get<double>(), 300);
  EXPECT_EQ(w["output"].get<double>(), 40);
  EXPECT_EQ(w["reasoning"].get<double>(), 20);
  EXPECT_EQ(w["msgs"], 3);
  EXPECT_EQ(w["cost"].get<double>(), 0);
  const Json& sessions = w["bySession"];
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]["id"], "2025-03-19T09-00-00-plain");
  EXPECT_EQ(sessions[0]["title"], "2025-03-19T09-00-00-plain.js");  // no prompt: the file name
  EXPECT_EQ(sessions[0]["project"], "work/gamma");
  EXPECT_EQ(sessions[1]["id"], uuid);
  EXPECT_EQ(sessions[1]["title"], "Add a cache");
  EXPECT_EQ(sessions[1]["project"], "work/beta");
  EXPECT_EQ(sessions[1]["tokens"].get<double>(), 1160);
  // Each model its own row, named as the turn context names it; a rollout that names none is
  // just Codex.
  ASSERT_EQ(w["byModel"].size(), 2u);
  EXPECT_EQ(w["byModel"][0]["tier"], "gpt-5");
  EXPECT_EQ(w["byModel"][0]["tokens"].get<double>(), 5000);
  EXPECT_EQ(w["byModel"][1]["tier"], "codex");
  EXPECT_EQ(w["byModel"][1]["tokens"].get<double>(), 1160);
}

TEST(UsageCodex, ModelsGetRowsOfTheirOwnAndReasoningAddsUpToTheTokens) {
  ScopedTz tz("UTC");
  Home home;
  const int64_t now = local_ms(2025, 3, 20, 12, 0);
  const int64_t t = now - 3 * kHourMs;
  const std::string body = codex_line(t, "session_meta", {{"id", "s"}, {"cwd", "/work/m"}}) +
                           codex_line(t, "turn_context", {{"cwd", "/work/m"}, {"model", "gpt-5.5"}}) +
                           codex_line(t + 1, "event_msg", token_count(1000, 400, 300, 200, 1000)) +
                           codex_line(t + 2, "turn_context", {{"cwd", "/work/m"}, {"model", "gpt-5.1-codex-mini"}}) +
                           codex_line(t + 3, "event_msg", token_count(100, 0, 50, 10, 1100)) +
                           codex_line(t + 4, "turn_context", {{"cwd", "/work/m"}, {"model", "gpt-5.5"}}) +
                           codex_line(t + 5, "event_msg", token_count(10, 0, 5, 0, 1110));
  // A report that says its output leaves the reasoning out: both count whole.
  Json apart = token_count(0, 0, 7, 3, 1111);
  apart["info"]["last_usage_includes_reasoning"] = false;
  set_mtime(home.dir.write("home/.codex/sessions/2025/03/20/rollout-2025-03-20T09-00-00-s.jsonl",
                           body + codex_line(t + 6, "event_msg", apart)),
            now - kHourMs);
  UsageCache cache;
  auto stats = compute_usage_stats_cached(cache, home.roots, home.profile, "codex", now);
  ASSERT_TRUE(stats);
  const Json& w = window(*stats, "today");
  ASSERT_EQ(w["byModel"].size(), 2u);
  EXPECT_EQ(w["byModel"][0]["tier"], "gpt-5.5");
  EXPECT_EQ(w["byModel"][0]["tokens"].get<double>(), 1315 + 10);
  EXPECT_EQ(w["byModel"][0]["msgs"], 3);
  EXPECT_EQ(w["byModel"][1]["tier"], "gpt-5.1-codex-mini");
  EXPECT_EQ(w["byModel"][1]["tokens"].get<double>(), 150);
  EXPECT_EQ(w["reasoning"].get<double>(), 210 + 3);
  EXPECT_EQ(w["output"].get<double>(), 145 + 7);
  EXPECT_EQ(w["input"].get<double>() + w["cacheRead"].get<double>() + w["output"].get<double>() +
                w["reasoning"].get<double>() + w["cacheWrite"].get<double>(),
            1110 + 355 + 10);
}

// ---- Antigravity ----

TEST(UsageAntigravity, ProfileLogsGiveOneEntryPerRecord) {
  ScopedTz tz("UTC");
  Home home;
  const int64_t now = local_ms(2025, 3, 20, 12, 0);
  auto rec = [](Json r) { return to_compact(r) + "\n"; };
  home.dir.write("profile/gemini-usage.jsonl",
                 rec({{"ts", now - kHourMs}, {"sessionId", "g1"}, {"title", "Plan"}, {"project", "proj"},
                      {"model", "gemini-2.5-pro"}, {"input", 1e6}, {"output", 1e6}}) +
                     rec({{"ts", now - 40LL * 24 * kHourMs}, {"sessionId", "old"}, {"input", 5}}) +
                     rec({{"ts", "2025-03-20T10:00:00Z"}, {"sessionId", "str"}, {"input", 5}}) + "not json\n");
  home.dir.write("profile/antigravity-usage.jsonl",
                 rec({{"ts", now - 2 * kHourMs}, {"input", 1e6}, {"model", "claude-opus-4"}}));
  UsageCache cache;
  auto stats = compute_usage_stats_cached(cache, home.roots, home.profile, "antigravity", now);
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ((*stats)["fileCount"], 2);  // distinct sessions: g1 and "unknown"
  const Json& w = window(*stats, "today");
  EXPECT_DOUBLE_EQ(w["cost"].get<double>(), 2 + 12 + 5);  // gemini in+out, opus in
  EXPECT_EQ(w["bySession"][0]["id"], "g1");
  EXPECT_EQ(w["bySession"][0]["title"], "Plan");
  EXPECT_EQ(w["bySession"][0]["lastTs"], now - kHourMs);
  EXPECT_EQ(w["bySession"][1]["id"], "unknown");
  EXPECT_EQ(w["bySession"][1]["project"], "unknown");
}

// ---- Cache and file selection ----

TEST(UsageCache, UnchangedFilesAreNotReadAgainChangedOnesAre) {
  ScopedTz tz("UTC");
  Home home;
  const int64_t now = local_ms(2025, 3, 20, 12, 0);
  const int64_t t = now - kHourMs;
  auto one = claude_assistant(t, "claude-sonnet-4-5", {{"input_tokens", 100}});
  auto other = claude_assistant(t, "claude-sonnet-4-5", {{"input_tokens", 900}});
  ASSERT_EQ(one.size(), other.size());
  auto path = home.claude_file("-a", "s", one, now - kHourMs);
  home.claude_file("-a", "gone", one, now - kHourMs);
  home.claude_file("-a", "stale", one, now - 34LL * 24 * kHourMs);  // older than 33 days
  auto input = [&](UsageCache& cache) {
    auto stats = compute_usage_stats_cached(cache, home.roots, home.profile, "claude", now);
    EXPECT_TRUE(stats);
    return stats ? (*stats)["windows"]["today"]["input"].get<double>() : -1.0;
  };
  UsageCache cache;
  EXPECT_EQ(input(cache), 200);
  EXPECT_EQ(cache.claude.files.size(), 2u);

  // Same size and modification time: the cached figures stand.
  home.claude_file("-a", "s", other, now - kHourMs);
  EXPECT_EQ(input(cache), 200);
  // A new modification time: read again.
  set_mtime(path, now - kHourMs + 1);
  EXPECT_EQ(input(cache), 1000);
  // A removed file leaves the cache.
  fs::remove(home.roots.claude / "-a" / "gone.jsonl");
  EXPECT_EQ(input(cache), 900);
  EXPECT_EQ(cache.claude.files.size(), 1u);
}

// A session going on: its current 15-minute bucket holds entries before and after now (a clock
// ahead of ours). Only those up to now count in the hour, on the first call, from the cache, and
// when the bucket comes to straddle now only after the file was read.
TEST(UsageCache, ABucketStraddlingNowCountsTheSameOnEveryCall) {
  ScopedTz tz("UTC");
  Home home;
  const int64_t noon = local_ms(2025, 3, 20, 12, 0);
  std::string body;
  for (auto [minute, input] : {std::pair{1, 1}, {5, 10}, {12, 100}})
    body += claude_assistant(noon + minute * kMinuteMs, "claude-sonnet-4-5", {{"input_tokens", input}});
  home.claude_file("-a", "s", body, noon);
  auto figures = [&](UsageCache& cache, int64_t now) {
    auto stats = compute_usage_stats_cached(cache, home.roots, home.profile, "claude", now);
    EXPECT_TRUE(stats);
    return std::pair{(*stats)["windows"]["today"]["input"].get<double>(), (*stats)["hourly"][12]["input"].get<double>()};
  };
  const int64_t during = noon + 7 * kMinuteMs;
  UsageCache cache;
  EXPECT_EQ(figures(cache, during), std::pair(111.0, 11.0));
  EXPECT_EQ(figures(cache, during), std::pair(111.0, 11.0));
  EXPECT_EQ(figures(cache, noon + 30 * kMinuteMs), std::pair(111.0, 111.0));
  UsageCache early;  // read before the bucket began
  EXPECT_EQ(figures(early, noon - kHourMs), std::pair(111.0, 0.0));
  EXPECT_EQ(figures(early, during), std::pair(111.0, 11.0));
}

TEST(UsageStats, Errors) {
  Home home;
  UsageCache cache;
  const int64_t now = 1'742'472'000'000;
  EXPECT_EQ(compute_usage_stats_cached(cache, home.roots, "relative/profile", "claude", now).error().display(),
            "Unsafe absolute file path");
  EXPECT_EQ(compute_usage_stats_cached(cache, home.roots, home.profile, "gemini", now).error().display(),
            "Invalid provider");
  // No logs at all: a complete, empty result.
  auto empty = compute_usage_stats_cached(cache, home.roots, home.profile, "codex", now);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["fileCount"], 0);
  EXPECT_EQ((*empty)["windows"]["d30"]["msgs"], 0);
  EXPECT_EQ((*empty)["daily"].size(), 30u);
}

TEST(UsageParse, WorkerThreadsGiveTheSequentialResult) {
  ScopedTz tz("UTC");
  Home home;
  const int64_t now = local_ms(2025, 3, 20, 12, 0);
  std::vector<fs::path> paths;
  for (int i = 0; i < 20; ++i) {
    std::string body;
    for (int j = 0; j <= i; ++j)
      body += claude_assistant(now - j * 20 * kMinuteMs, "claude-sonnet-4-5", {{"input_tokens", i * 100 + j}});
    paths.push_back(home.claude_file("-p", "s" + std::to_string(i), body, now));
  }
  auto sequential = parse_files(paths, "claude", 1);
  auto parallel = parse_files(paths, "claude", 3);
  ASSERT_EQ(parallel.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    ASSERT_EQ(parallel[i].entries.size(), i + 1);
    EXPECT_EQ(parallel[i].session.id, sequential[i].session.id);
    for (size_t j = 0; j < parallel[i].entries.size(); ++j)
      EXPECT_EQ(parallel[i].entries[j].input, sequential[i].entries[j].input);
  }
}

// A line counts exactly when the transcript reader takes it as one JSON object, so the two
// panels always agree on which records exist.
TEST(UsageParse, LinesCountExactlyWhenTheTranscriptReaderTakesThem) {
  TempDir dir;
  const std::string head =
      R"({"type":"assistant","message":{"id":"m","usage":{"input_tokens":7}},"timestamp":"2025-03-20T10:00:00Z","x":)";
  const std::string values[] = {
      "tru", "true", "false", "null", "nul", "NaN", "-Infinity", R"("\q")", R"("\/\b\f\n\r\t\"\\")", R"("\u00e9")",
      R"("\u00")", R"("\ud800")", R"("\udc00x")", R"("\ud83d\ude00")", R"("\ud83d\u0041")", "123456789012345678901234567890",
      "18446744073709551616", "-123456789012345678901234567890", "1" + std::string(400, '0'), "-0", "1E3", "1e-400",
      "1E400", "-1E400", "01", "1.", ".5", "-", "+1", "1.5e", "1.5e+7", "[1,2,]", "[1 2]", "[]", "{}", R"({"a" 1})",
      R"({"a":1,})", R"({"a":[{"b":null}],"c":-2.5E-3})", R"({"\q":1})", R"("a"b)", "0x10",
      std::string(1'023, '[') + std::string(1'023, ']'),  // the whole line 1,024 deep
      std::string(1'024, '[') + std::string(1'024, ']'),
      std::string(100'000, '[') + std::string(100'000, ']'),
  };
  std::vector<std::string> lines;
  for (const auto& v : values) lines.push_back(head + v + "}");
  // Escapes at every position around the 64-byte blocks the escape check reads at a time.
  for (size_t pad = 0; pad < 70; ++pad)
    for (const char* escape : {R"(\ud83d\ude00\\)", R"(\\\q)", R"(\\\ud800x)"})
      lines.push_back(head + "\"" + std::string(pad, 'a') + escape + std::string(150, 'b') + "\"}");
  const std::string whole = head + "1}";
  for (const std::string& line : {whole + whole, whole + "]", whole + " ", "  " + whole, whole + "\r", whole + ",",
                                  std::string("[") + whole + "]"})
    lines.push_back(line);
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto path = dir.write("line" + std::to_string(i) + ".jsonl", lines[i] + "\n");
    // As the transcript reader takes a record: not deeper than logs hold, one JSON object.
    const auto parsed = json_nesting_within(lines[i], kMaxLogRecordDepth) ? parse_json_line(lines[i]) : std::nullopt;
    const bool taken = parsed && parsed->is_object();
    EXPECT_EQ(parse_file(path, "claude").entries.size(), taken ? 1u : 0u) << lines[i].substr(0, 200);
  }
}

// A line that is not valid JSON gives neither the title, the project nor the session's end, also
// when it is the latest line of the log (those lines are checked only when they would count).
TEST(UsageParse, InvalidLinesGiveNoTitleProjectOrSessionEnd) {
  TempDir dir;
  const int64_t t = 1'742'464'800'000;  // 2025-03-20T10:00:00Z
  auto broken = [](std::string line, std::string_view tail) {
    line.resize(line.size() - 2);  // the closing brace and the newline
    return line + std::string(tail) + "\n";
  };
  const std::string head = broken(claude_user(t, "bad title", "/work/bad"), R"(,"x":tru})") +
                           claude_user(t + 1000, "good title") +
                           claude_assistant(t + 2000, "claude-sonnet-4-5", {{"input_tokens", 10}});
  const std::string tail = broken(claude_user(t + 6000, "late"), R"(,"x":NaN})") +
                           claude_user(t + 7000, "later").substr(0, 40) + claude_user(t + 7000, "later") +
                           broken(claude_user(t + 8000, "latest"), R"(,"x":"\q"})");
  struct Case {
    std::string body;
    int64_t end;
  };
  const Case cases[] = {
      {head + claude_user(t + 5000, "result") + tail, t + 5000},  // the last valid line is a user line
      {head + tail, t + 2000},
      {head + claude_user(t + 5000, "result") + claude_user(t + 3000, "older"), t + 5000},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto path = dir.write("s" + std::to_string(i) + ".jsonl", cases[i].body);
    const ParsedFile parsed = parse_file(path, "claude");
    EXPECT_EQ(parsed.entries.size(), 1u) << i;
    EXPECT_EQ(parsed.session.title, "good title") << i;
    EXPECT_EQ(parsed.session.project, "work/alpha") << i;
    EXPECT_EQ(parsed.session.end_stamp, cases[i].end) << i;
  }
}

// Records without a usage report are not parsed once the session's first facts are known; the
// session still ends at the latest time of a valid record, whatever the records' order, the
// time's form (an escape, an integer), nested or repeated "timestamp" keys, or broken records.
TEST(UsageParse, SessionEndFromRecordsThatAreNotParsed) {
  TempDir dir;
  const int64_t t = 1'742'464'800'000;  // 2025-03-20T10:00:00Z
  const std::string head = claude_user(t, "first") + claude_assistant(t + 1000, "claude-sonnet-4-5", {{"input_tokens", 1}});
  auto user = [&](const std::string& members) {
    return R"({"type":"user","cwd":"/work/alpha","message":{"role":"user","content":[{"type":"tool_result","content":"out"}]},)" +
           members + "}\n";
  };
  auto at = [&](int64_t ms) { return "\"" + iso(ms) + "\""; };
  const std::string last = claude_assistant(t + 2000, "claude-sonnet-4-5", {{"input_tokens", 1}});
  struct Case {
    std::string body;
    int64_t end;
  };
  const Case cases[] = {
      // Out of order: the latest record sits in the middle.
      {user(R"("timestamp":)" + at(t + 9000)) + user(R"("timestamp":)" + at(t + 5000)) + last, t + 9000},
      // A nested, later "timestamp" is not the record's time.
      {user(R"("timestamp":)" + at(t + 6000) + R"(,"toolUseResult":{"timestamp":)" + at(t + 20'000) + "}") + last,
       t + 6000},
      // An escape inside the time, an integer time with blanks around its colon.
      {user(R"("timestamp":"2025-03-20T10:00:1\u0030.000Z")") + last, t + 10'000},
      {user(R"("timestamp" : )" + std::to_string(t + 11'000)) + last, t + 11'000},
      // The last of two top-level times counts.
      {user(R"("timestamp":)" + at(t + 30'000) + R"(,"timestamp":)" + at(t + 12'000)) + last, t + 12'000},
      // A broken record with the latest time counts for nothing; a time that is no time neither.
      {user(R"("timestamp":)" + at(t + 40'000) + ",\"x\":tru") + user(R"("timestamp":true)") + last, t + 2000},
      {user(R"("timestamp":)" + at(t + 4000)) + user(R"("timestamp":)" + at(t + 3000)), t + 4000},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto path = dir.write("s" + std::to_string(i) + ".jsonl", head + cases[i].body);
    const ParsedFile parsed = parse_file(path, "claude");
    EXPECT_EQ(parsed.entries.size(), cases[i].body.find("assistant") == std::string::npos ? 1u : 2u) << i;
    EXPECT_EQ(parsed.session.end_stamp, cases[i].end) << i;
  }
}

TEST(UsageMerge, FifteenMinuteBucketsPerTier) {
  auto entry = [](int64_t stamp, const char* tier, double input) {
    Entry e;
    e.stamp = e.earliest = stamp;
    e.tier = tier;
    e.input = input;
    return e;
  };
  const int64_t b = 900'000 * 1000;
  auto merged = merge({entry(b + 5, "sonnet", 1), entry(b + 10, "opus", 2), entry(b + 1, "sonnet", 4),
                       entry(b + 899'999, "sonnet", 8), entry(b + 900'000, "sonnet", 16)});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].input, 13);
  EXPECT_EQ(merged[0].messages, 3);
  EXPECT_EQ(merged[0].earliest, b + 1);
  EXPECT_EQ(merged[0].stamp, b + 899'999);
  EXPECT_EQ(merged[1].tier, "opus");
  EXPECT_EQ(merged[2].input, 16);
}

// ---- Messages in several files ----

TEST(UsageClaude, AMessageCountsOnceWhicheverFilesHoldIt) {
  ScopedTz tz("UTC");
  Home home;
  const int64_t now = local_ms(2025, 3, 20, 12, 0);
  const int64_t t = now - 5 * kHourMs;
  // The first session, streamed: two records of one message, the last with the final figures.
  const std::string first =
      claude_user(t, "Start") +
      claude_assistant(t + 1000, "claude-3-7-sonnet-20250219", {{"input_tokens", 1e6}, {"output_tokens", 1}}, "msg_1", "req_1") +
      claude_assistant(t + 2000, "claude-3-7-sonnet-20250219", {{"input_tokens", 1e6}, {"output_tokens", 100}}, "msg_1", "req_1");
  home.claude_file("-work-alpha", "first", first, t + 3000);
  // Resumed later: the new log starts with the earlier lines, copied, then goes on.
  const std::string resumed =
      first + claude_user(t + kHourMs, "Go on") +
      claude_assistant(t + kHourMs + 1000, "claude-3-7-sonnet-20250219", {{"input_tokens", 2e6}, {"output_tokens", 10}}, "msg_2", "req_2");
  home.claude_file("-work-alpha", "resumed", resumed, t + kHourMs + 2000);
  // Resumed once more in another folder, both earlier messages copied again.
  home.claude_file("-work-beta", "again", resumed, t + 2 * kHourMs);

  UsageCache cache;
  for (int call = 0; call < 2; ++call) {  // the cached form gives the same figures
    SCOPED_TRACE(call);
    auto stats = compute_usage_stats_cached(cache, home.roots, home.profile, "claude", now);
    ASSERT_TRUE(stats);
    const Json& d = window(*stats, "today");
    EXPECT_EQ(d["input"].get<double>(), 3e6);  // was 7e6: each copy counted again
    EXPECT_EQ(d["output"].get<double>(), 110);
    EXPECT_EQ(d["msgs"], 2);
    EXPECT_DOUBLE_EQ(d["cost"].get<double>(), (3e6 * 3 + 110 * 15) / 1e6);
    // Each message stays with the session whose log held it first.
    ASSERT_EQ(d["bySession"].size(), 2u);
    EXPECT_EQ(d["bySession"][0]["id"], "resumed");
    EXPECT_EQ(d["bySession"][0]["msgs"], 1);
    EXPECT_EQ(d["bySession"][1]["id"], "first");
    EXPECT_EQ(d["sessions"], 2);
    EXPECT_EQ((*stats)["fileCount"], 3);
  }
  // The original log goes away: its message now counts in the oldest copy left.
  fs::remove(home.roots.claude / "-work-alpha/first.jsonl");
  auto stats = compute_usage_stats_cached(cache, home.roots, home.profile, "claude", now);
  ASSERT_TRUE(stats);
  EXPECT_EQ(window(*stats, "today")["input"].get<double>(), 3e6);
  EXPECT_EQ(window(*stats, "today")["bySession"][0]["id"], "resumed");
  EXPECT_EQ(window(*stats, "today")["bySession"].size(), 1u);
}

TEST(UsageClaude, SubAgentLogsCountForTheSessionThatStartedThem) {
  ScopedTz tz("UTC");
  Home home;
  const int64_t now = local_ms(2025, 3, 20, 12, 0);
  const int64_t t = now - 2 * kHourMs;
  home.claude_file("-work-alpha", "parent",
                   to_compact(Json{{"type", "ai-title"}, {"title", "Delegating"}}) + "\n" +
                       claude_user(t, "Find the bug") +
                       claude_assistant(t + 1000, "claude-sonnet-4-5", {{"input_tokens", 100}}, "msg_p", "req_p"),
                   t + 60'000);
  // The sub-agent's own log, as Claude Code keeps it beside the session's.
  auto agent = home.dir.write("home/.claude/projects/-work-alpha/parent/subagents/agent-a1b2.jsonl",
                              claude_user(t + 2000, "Search for the bug") +
                                  claude_assistant(t + 3000, "claude-haiku-4-5-20251001",
                                                   {{"input_tokens", 5082}, {"output_tokens", 600},
                                                    {"cache_read_input_tokens", 7000}, {"cache_creation_input_tokens", 300}},
                                                   "msg_s", "req_s"));
  set_mtime(agent, t + 30'000);
  // Files beside it that are no sub-agent logs are left alone.
  set_mtime(home.dir.write("home/.claude/projects/-work-alpha/parent/tool-results/out.jsonl",
                           claude_assistant(t, "claude-sonnet-4-5", {{"input_tokens", 9e6}}, "msg_x", "req_x")),
            t);
  UsageCache cache;
  auto stats = compute_usage_stats_cached(cache, home.roots, home.profile, "claude", now);
  ASSERT_TRUE(stats);
  const Json& d = window(*stats, "today");
  EXPECT_EQ(d["input"].get<double>(), 100 + 5082);
  EXPECT_EQ(d["output"].get<double>(), 600);
  EXPECT_EQ(d["cacheRead"].get<double>(), 7000);
  EXPECT_EQ(d["cacheWrite"].get<double>(), 300);
  EXPECT_EQ(d["msgs"], 2);
  EXPECT_EQ(d["sessions"], 1);
  ASSERT_EQ(d["bySession"].size(), 1u);
  EXPECT_EQ(d["bySession"][0]["id"], "parent");
  EXPECT_EQ(d["bySession"][0]["title"], "Delegating");
  EXPECT_EQ((*stats)["fileCount"], 2);
  EXPECT_EQ(d["byModel"].size(), 2u);
}

TEST(UsageClaude, TheEnginesOwnTitleRunsCountForNothing) {
  ScopedTz tz("UTC");
  Home home;
  const int64_t now = local_ms(2025, 3, 20, 12, 0);
  const int64_t t = now - kHourMs;
  home.claude_file("-tmp-tavik-title-4242-1742470000000000000-3", "title",
                   claude_assistant(t, "claude-haiku-4-5", {{"input_tokens", 500}}, "m1", "r1", "/tmp/tavik-title-4242-1742470000000000000-3"),
                   t);
  home.claude_file("-private-var-folders-x-T-tavik-title-1-2-3", "title2",
                   claude_assistant(t, "claude-haiku-4-5", {{"input_tokens", 500}}, "m2", "r2"), t);
  home.claude_file("-work-tavik-title-notes", "real", claude_assistant(t, "claude-haiku-4-5", {{"input_tokens", 7}}, "m3", "r3"), t);
  UsageCache cache;
  auto stats = compute_usage_stats_cached(cache, home.roots, home.profile, "claude", now);
  ASSERT_TRUE(stats);
  EXPECT_EQ(window(*stats, "today")["input"].get<double>(), 7);
  EXPECT_EQ((*stats)["fileCount"], 1);
}

// ---- A realistic home ----

// Months of both agents' logs with every complication the real agents write (streamed records,
// sidechains, sub-agent logs, resumed sessions copying earlier lines, torn lines, long-context
// requests, repeated Codex reports): every one of the 30 days equals what the generator counted.
TEST(UsageRealisticHome, EveryDayEqualsTheGeneratorsOwnTotals) {
  for (const char* zone : {"UTC", "America/New_York"}) {  // New York changes its clocks in the window
    SCOPED_TRACE(zone);
    ScopedTz tz(zone);
    TempDir dir;
    test::UsageHomeShape shape;
    shape.now_ms = local_ms(2025, 3, 20, 12, 7);
    shape.seed = 23;
    const test::UsageHome generated = test::generate_usage_home(dir.path() / "home", shape);
    ASSERT_GT(generated.resumed, 0);
    ASSERT_GT(generated.subagent_files, 0);
    ASSERT_GT(generated.torn_lines, 0);
    ASSERT_GT(generated.long_context_requests, 0);
    const auto roots = *history::HistoryRoots::from_home((dir.path() / "home").string());
    fs::create_directories(dir.path() / "profile");
    UsageCache cache;
    for (const char* engine : {"claude", "codex"}) {
      SCOPED_TRACE(engine);
      const auto& expected = std::string_view(engine) == "claude" ? generated.claude_days : generated.codex_days;
      auto stats = compute_usage_stats_cached(cache, roots, (dir.path() / "profile").string(), engine, shape.now_ms);
      ASSERT_TRUE(stats);
      int busy_days = 0;
      for (const Json& day : (*stats)["daily"]) {
        const std::string date = day["date"];
        SCOPED_TRACE(date);
        const auto it = expected.find(date);
        const test::DayFigures none;
        const test::DayFigures& want = it == expected.end() ? none : it->second;
        busy_days += want.messages > 0;
        EXPECT_EQ(day["input"].get<double>(), want.input);
        EXPECT_EQ(day["output"].get<double>(), want.output);
        EXPECT_EQ(day["cacheWrite"].get<double>(), want.cache_write);
        EXPECT_EQ(day["cacheRead"].get<double>(), want.cache_read);
        EXPECT_EQ(day["reasoning"].get<double>(), want.reasoning);
        EXPECT_EQ(day["msgs"], want.messages);
        EXPECT_EQ(day["sessions"], want.sessions.size());
        EXPECT_NEAR(day["cost"].get<double>(), std::string_view(engine) == "codex" ? 0 : want.cost, 1e-9 * (1 + want.cost));
      }
      EXPECT_GT(busy_days, 12);
    }
  }
}

// ---- Prices ----

TEST(UsagePrices, ListPricesByModelThenTheFamily) {
  struct Case {
    const char* model;
    double input, output, write_5m, read;
    double dollars;
  };
  const Case cases[] = {
      // One million tokens of each kind: input, output, 5-minute cache write, cache read.
      {"claude-opus-4-1-20250805", 1e6, 1e6, 1e6, 1e6, 110.25},
      {"claude-opus-4-20250514", 1e6, 1e6, 1e6, 1e6, 110.25},
      {"claude-3-opus-20240229", 1e6, 1e6, 1e6, 1e6, 110.25},
      {"claude-opus-4-5-20251101", 1e6, 1e6, 1e6, 1e6, 36.75},
      {"claude-3-5-haiku-20241022", 1e6, 1e6, 1e6, 1e6, 5.88},
      {"claude-3-haiku-20240307", 1e6, 1e6, 1e6, 1e6, 1.83},
      {"claude-haiku-4-5-20251001", 1e6, 1e6, 1e6, 1e6, 7.35},
      {"claude-3-7-sonnet-20250219", 1e6, 1e6, 1e6, 1e6, 22.05},
      {"us.anthropic.claude-opus-4-1-20250805-v1:0", 1e6, 1e6, 1e6, 1e6, 110.25},
      {"claude-opus-4-1@20250805", 1e6, 1e6, 1e6, 1e6, 110.25},
      {"claude-3-5-haiku-latest", 1e6, 1e6, 1e6, 1e6, 5.88},
      // Sonnet 4 and 4.5 above 200K prompt tokens: the whole request at the long-context rates.
      {"claude-sonnet-4-5-20250929", 100'000, 10'000, 0, 100'000, (100'000 * 3 + 10'000 * 15 + 100'000 * 0.3) / 1e6},
      {"claude-sonnet-4-5-20250929", 100'000, 10'000, 1, 100'000, (100'000 * 6 + 10'000 * 22.5 + 7.5 + 100'000 * 0.6) / 1e6},
      {"claude-sonnet-4-20250514[1m]", 300'000, 0, 0, 0, 300'000 * 6 / 1e6},
      {"claude-opus-4-1", 300'000, 0, 0, 0, 300'000 * 15 / 1e6},  // no long-context rate
      // Third-party models run through the agent.
      {"glm-4.6", 1e6, 1e6, 0, 1e6, 0.6 + 2.2 + 0.11},
      {"kimi-k2-0905-preview", 1e6, 1e6, 0, 1e6, 0.6 + 2.5 + 0.15},
      {"deepseek-chat", 1e6, 1e6, 0, 1e6, 0.28 + 0.42 + 0.028},
      // Unknown models keep their family's rates.
      {"claude-opus-5-20270101", 1e6, 1e6, 1e6, 1e6, 36.75},
      {"mystery-model", 1e6, 1e6, 1e6, 1e6, 22.05},
  };
  for (const auto& c : cases) {
    const Pricing pricing(c.model, tier(c.model));
    EXPECT_NEAR(pricing.cost(c.input, c.output, c.write_5m, 0, c.read, 0), c.dollars, 1e-9) << c.model << " " << c.input;
  }
  EXPECT_EQ(listed_rates("claude-opus-4-1-20250805")->cache_write_1h, 30);
  EXPECT_EQ(listed_rates("mystery-model"), nullptr);
}

TEST(UsagePrices, EachMessageIsPricedAtItsModelsListPrice) {
  ScopedTz tz("UTC");
  Home home;
  const int64_t now = local_ms(2025, 3, 20, 12, 0);
  const int64_t t = now - kHourMs;
  const Json each = {{"input_tokens", 1e6}, {"output_tokens", 1e6}, {"cache_read_input_tokens", 1e6},
                     {"cache_creation_input_tokens", 1e6}};
  home.claude_file("-work-alpha", "s",
                   claude_assistant(t, "claude-opus-4-1-20250805", each, "m1", "r1") +
                       claude_assistant(t + 1, "claude-opus-4-5-20251101", each, "m2", "r2") +
                       claude_assistant(t + 2, "claude-3-5-haiku-20241022", each, "m3", "r3") +
                       // 150K read and 60K written: above 200K, all at the long-context rates.
                       claude_assistant(t + 3, "claude-sonnet-4-5-20250929",
                                        {{"input_tokens", 10}, {"cache_read_input_tokens", 150'000},
                                         {"cache_creation_input_tokens", 60'000}, {"output_tokens", 1000}},
                                        "m4", "r4"),
                   now - 10 * kMinuteMs);
  UsageCache cache;
  auto stats = compute_usage_stats_cached(cache, home.roots, home.profile, "claude", now);
  ASSERT_TRUE(stats);
  const double sonnet_long = (10 * 6 + 150'000 * 0.6 + 60'000 * 7.5 + 1000 * 22.5) / 1e6;
  const Json& d = window(*stats, "today");
  EXPECT_NEAR(d["cost"].get<double>(), 110.25 + 36.75 + 5.88 + sonnet_long, 1e-9);
  // The rankings stay by family: the two Opus models share one row at their own prices.
  EXPECT_EQ(d["byModel"][0]["tier"], "opus");
  EXPECT_NEAR(d["byModel"][0]["cost"].get<double>(), 147, 1e-9);
}

// ---- Account usage ----

TEST(UsageAccount, AWindowWhoseResetHasPassedIsBackAtZeroUntilANewerReport) {
  const int64_t now = 1'742'472'000'000;
  Json n = normalize_cache({{"fiveHourPercent", 95}, {"fiveHourResetsAt", now - 2 * kHourMs},
                            {"weeklyPercent", 150}, {"weeklyResetsAt", (now + kHourMs) / 1000},
                            {"extra", true}},
                           now);
  EXPECT_EQ(n["fiveHourPercent"], 0.0);  // was shown as 95 % with the reset moved forward
  EXPECT_TRUE(n["fiveHourResetsAt"].is_null());
  EXPECT_EQ(n["weeklyPercent"], 100.0);
  EXPECT_EQ(n["weeklyResetsAt"], now + kHourMs);  // seconds taken as such, in the future
  EXPECT_EQ(n["extra"], true);
  n = normalize_cache({{"fiveHourPercent", "x"}}, now);
  EXPECT_EQ(n["fiveHourPercent"], 0.0);
  EXPECT_EQ(n["fiveHourResetsAt"], 0);  // no reset time known: nothing to settle

  // Codex, three days later: a report whose window has reset since says nothing of today. The
  // older reports give the time left ("resets_in_seconds"), counted from the report's own time.
  const int64_t reported = now - 3 * 24 * kHourMs;
  Json old_report = {{"primary", {{"used_percent", 95}, {"window_minutes", 300}, {"resets_at", (reported + kHourMs) / 1000}}},
                     {"secondary", {{"used_percent", 88}, {"window_minutes", 10080}, {"resets_in_seconds", 2 * 24 * 3600}}}};
  Json u = codex_usage_from_rate_limits(old_report, reported, "codex-session", now);
  EXPECT_EQ(u["fiveHourPercent"], 0.0);
  EXPECT_TRUE(u["fiveHourResetsAt"].is_null());
  EXPECT_EQ(u["weeklyPercent"], 0.0);  // reset a day ago
  EXPECT_TRUE(u["weeklyResetsAt"].is_null());
  Json recent = {{"primary", {{"used_percent", 40}, {"window_minutes", 300}, {"resets_in_seconds", 600}}}};
  u = codex_usage_from_rate_limits(recent, now - kMinuteMs, "codex-session", now);
  EXPECT_EQ(u["fiveHourPercent"], 40.0);
  EXPECT_EQ(u["fiveHourResetsAt"], now - kMinuteMs + 600'000);
}

TEST(UsageAccount, CodexWindowsChosenByDuration) {
  const int64_t now = 1'742'472'000'000;
  Json swapped = {{"primary", {{"used_percent", 12.5}, {"window_minutes", 10080}, {"resets_at", (now + kHourMs) / 1000}}},
                  {"secondary", {{"usedPercent", 55}, {"windowDurationMins", 300}, {"resetsAt", now - kHourMs}}}};
  Json u = codex_usage_from_rate_limits(swapped, 7, "codex-session", now);
  EXPECT_EQ(u["fiveHourPercent"], 0.0);  // its reset time has passed
  EXPECT_TRUE(u["fiveHourResetsAt"].is_null());
  EXPECT_EQ(u["weeklyPercent"], 12.5);
  EXPECT_EQ(u["weeklyResetsAt"], now + kHourMs);
  EXPECT_EQ(u["source"], "codex-session");
  EXPECT_EQ(u["fetchedAt"], 7);

  Json plain = {{"primary", {{"used_percent", 30}}}, {"secondary", {{"used_percent", 40}}}};
  u = codex_usage_from_rate_limits(plain, 7, "s", now);
  EXPECT_EQ(u["fiveHourPercent"], 30.0);
  EXPECT_EQ(u["weeklyPercent"], 40.0);
  Json only_weekly = {{"primary", {{"used_percent", 30}, {"window_minutes", 10080}}}};
  u = codex_usage_from_rate_limits(only_weekly, 7, "s", now);
  EXPECT_EQ(u["fiveHourPercent"], 0);
  EXPECT_EQ(u["fiveHourResetsAt"], 0);
  EXPECT_EQ(u["weeklyPercent"], 30.0);
  EXPECT_TRUE(codex_usage_from_rate_limits({{"primary", 3}}, 7, "s", now).is_null());

  // A window length no integer holds is no known window (found by fuzzing: the conversion was
  // undefined, which the sanitizer build reports).
  Json huge = {{"primary", {{"used_percent", 30}, {"window_minutes", 9223372036854775807ull}}},
               {"secondary", {{"used_percent", 40}, {"window_minutes", 300}}}};
  u = codex_usage_from_rate_limits(huge, 7, "s", now);
  EXPECT_EQ(u["fiveHourPercent"], 40.0);
  EXPECT_EQ(u["weeklyPercent"], 0);
}

TEST(UsageAccount, PluginAndHudCachesLaterWinsHudOnTieThenCombinedWithCodex) {
  Home home;
  const int64_t now = static_cast<int64_t>(1'742'472'000) * 1000;
  EXPECT_TRUE(account_usage(home.roots, now).is_null());

  const int64_t fetched = now - 10 * kMinuteMs;
  home.dir.write("home/.claude/plugins/oh-my-claudecode/.usage-cache-anthropic.json",
                 to_compact(Json{{"timestamp", fetched / 1000},
                                 {"data", {{"fiveHourPercent", 40}, {"fiveHourResetsAt", now + kHourMs},
                                           {"weeklyPercent", 10}, {"weeklyResetsAt", now + 50 * kHourMs},
                                           {"extraUsagePercent", 3}}}}));
  auto hud = home.dir.write("home/.claude/hud/cache/state.json",
                            to_compact(Json{{"rate_limits", {{"five_hour", {{"used_percentage", 20}, {"resets_at", "2025-03-20T14:00:00Z"}}},
                                                             {"seven_day", {{"used_percentage", 5}}}}}}));
  set_mtime(hud, fetched - 1000);
  Json u = account_usage(home.roots, now);
  EXPECT_EQ(u["source"], "omc");
  EXPECT_EQ(u["fiveHourPercent"], 40.0);
  EXPECT_EQ(u["fetchedAt"], fetched);
  EXPECT_EQ(u["extraUsagePercent"], 3);
  EXPECT_TRUE(u["extraUsageLimitUsd"].is_null());

  set_mtime(hud, fetched);  // equal fetch times: the HUD cache wins
  u = account_usage(home.roots, now);
  EXPECT_EQ(u["source"], "claude-hud");
  EXPECT_EQ(u["fiveHourPercent"], 20.0);
  EXPECT_EQ(u["fiveHourResetsAt"], 1'742'479'200'000);

  // Codex reports 70 % of its five-hour window: the combined value takes Codex's pair.
  Json limits = {{"primary", {{"used_percent", 70}, {"window_minutes", 300}, {"resets_at", (now + 2 * kHourMs) / 1000}}},
                 {"secondary", {{"used_percent", 1}, {"window_minutes", 10080}, {"resets_at", (now + 90 * kHourMs) / 1000}}}};
  auto rollout = home.dir.write("home/.codex/sessions/2025/03/20/rollout-x.jsonl",
                                codex_line(now - kMinuteMs, "event_msg", token_count(1, 0, 1, 0, 1, limits)) +
                                    codex_line(now, "event_msg", token_count(1, 0, 1, 0, 2)));
  u = account_usage(home.roots, now);
  EXPECT_EQ(u["source"], "combined");
  EXPECT_EQ(u["fetchedAt"], now - kMinuteMs);
  EXPECT_EQ(u["fiveHourPercent"], 70.0);
  EXPECT_EQ(u["fiveHourResetsAt"], now + 2 * kHourMs);
  EXPECT_EQ(u["weeklyPercent"], 5.0);  // Claude's weekly share is higher
  EXPECT_EQ(u["weeklyResetsAt"], 0);
  EXPECT_TRUE(u.contains("extraUsagePercent"));
  const std::vector<std::string> keys = {"source", "fetchedAt", "fiveHourPercent", "fiveHourResetsAt", "weeklyPercent",
                                         "weeklyResetsAt", "extraUsagePercent", "extraUsageSpentUsd", "extraUsageLimitUsd"};
  std::vector<std::string> got;
  for (const auto& [k, v] : u.items()) got.push_back(k);
  EXPECT_EQ(got, keys);

  // Each agent's own limits when one is asked for: Claude's never show Codex's.
  u = account_usage(home.roots, now, "claude");
  EXPECT_EQ(u["source"], "claude-hud");
  EXPECT_EQ(u["fiveHourPercent"], 20.0);
  u = account_usage(home.roots, now, "codex");
  EXPECT_EQ(u["source"], "codex-session");
  EXPECT_EQ(u["fiveHourPercent"], 70.0);
  EXPECT_TRUE(account_usage(home.roots, now, "antigravity").is_null());

  // Claude Code moved elsewhere (CLAUDE_CONFIG_DIR): its caches are read there.
  auto moved = *history::HistoryRoots::for_agents(home.roots.home.string(), (home.dir.path() / "claude-config").string(),
                                                  std::nullopt);
  EXPECT_TRUE(account_usage(moved, now, "claude").is_null());
  fs::create_directories(home.dir.path() / "claude-config");
  fs::rename(home.roots.home / ".claude/hud", home.dir.path() / "claude-config/hud");
  EXPECT_EQ(account_usage(moved, now, "claude")["source"], "claude-hud");

  // Codex alone: its own source, no extra-usage members.
  fs::remove_all(home.roots.home / ".claude");
  u = account_usage(home.roots, now);
  EXPECT_EQ(u["source"], "codex-session");
  EXPECT_EQ(u["fetchedAt"], now - kMinuteMs);
  EXPECT_FALSE(u.contains("extraUsagePercent"));
  (void)rollout;
}

}  // namespace
}  // namespace tavik::usage
