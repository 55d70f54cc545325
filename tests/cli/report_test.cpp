// `tavik usage daily|weekly|monthly|session|blocks` through the real tavik and engine: on a
// generated home of months of realistic logs every day, week and month of a range equals what the
// generator counted for a fixed time zone; on small exact fixtures the sessions, the per-model
// breakdown, the projects and a known active block with its burn rate come out as worked out by
// hand; tables and JSON agree.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <map>
#include <sstream>

#include "cli/cli_process.hpp"
#include "core/json.hpp"
#include "support/scoped_tz.hpp"
#include "support/usage_home.hpp"

namespace tavik::test {
namespace {

// Millisecond spans used to place the fixtures' messages relative to a fixed instant or to now.
constexpr int64_t kMinuteMs = 60'000;
constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kDayMs = 86'400'000;



// Formats a UTC instant as ISO 8601 with milliseconds, the shape the tests expect the CLI to echo
// in JSON; for example 1500 ms gives 1970-01-01T00:00:01.500Z.
std::string iso(int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char stamp[48];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  char full[64];
  std::snprintf(full, sizeof full, "%s.%03dZ", stamp, static_cast<int>(ms % 1000));
  return full;
}

// Days since 1970-01-01 of "YYYY-MM-DD", and the weekday (0 = Monday).
int64_t day_number(const std::string& date) {
  // Only year, month and day are set; the rest stays zero, so the result is midnight of that date.
  struct tm tm = {};
  tm.tm_year = std::stoi(date.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(date.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(date.substr(8, 2));
  // timegm reads the fields as UTC, so the process time zone cannot shift the day number.
  return static_cast<int64_t>(timegm(&tm)) / 86'400;
}

// Inverse of day_number: turns a day count back into "YYYY-MM-DD" in UTC.
std::string date_of_day(int64_t day) {
  const time_t secs = static_cast<time_t>(day * 86'400);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string monday_of(const std::string& date) {
  const int64_t day = day_number(date);
  // Day 0 gives (0 + 10) % 7 = 3, Thursday's offset from Monday; day 4 (1970-01-05) gives 0, so
  // subtracting the offset always lands on a Monday.
  const int64_t weekday = ((day % 7) + 7 + 3) % 7;  // 1970-01-01 was a Thursday
  return date_of_day(day - weekday);
}

// Builds one JSONL log line of an assistant message with the given usage object; the request id is
// derived from the message id, and the trailing newline lets calls be concatenated into a file.
std::string assistant(int64_t ms, const std::string& cwd, const std::string& session, const std::string& model,
                      const std::string& id, Json usage) {
  return to_compact(Json{{"cwd", cwd},
                         {"sessionId", session},
                         {"message", {{"model", model}, {"id", id}, {"usage", std::move(usage)}}},
                         {"requestId", "req_" + id},
                         {"type", "assistant"},
                         {"timestamp", iso(ms)}}) +
         "\n";
}

// Inserts a comma before each group of three digits counted from the right: "1234567" gets commas
// before index 1 and index 4, giving "1,234,567".
std::string with_commas(int64_t v) {
  std::string digits = std::to_string(v), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string money(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "$%.2f", v);
  std::string s = buf;
  const size_t dot = s.find('.');
  // The value is first rounded to cents by snprintf, then only the integer part is regrouped, so
  // 11.9 becomes "$11.90" and 1234.5 becomes "$1,234.50".
  return "$" + with_commas(std::stoll(s.substr(1, dot - 1))) + s.substr(dot);
}

// The figures of a report row or totals, for comparison.
struct Counts {
  int64_t input = 0, output = 0, cache_write = 0, cache_read = 0, reasoning = 0;
  double cost = 0;
};

// Each token field must be a JSON integer before its value is compared, so a token count written
// as a float fails even when it is numerically equal.
void expect_counts(const Json& row, const Counts& want, bool costs, const std::string& where) {
  for (const char* key : {"inputTokens", "outputTokens", "cacheCreationTokens", "cacheReadTokens", "reasoningTokens",
                          "totalTokens"})
    EXPECT_TRUE(row[key].is_number_integer()) << where << " " << key << " " << row;
  EXPECT_EQ(row["inputTokens"], want.input) << where;
  EXPECT_EQ(row["outputTokens"], want.output) << where;
  EXPECT_EQ(row["cacheCreationTokens"], want.cache_write) << where;
  EXPECT_EQ(row["cacheReadTokens"], want.cache_read) << where;
  EXPECT_EQ(row["reasoningTokens"], want.reasoning) << where;
  // totalTokens must be the sum of all five token kinds, reasoning included.
  EXPECT_EQ(row["totalTokens"], want.input + want.output + want.cache_write + want.cache_read + want.reasoning) << where;
  if (costs) {
    // Tolerance scales with the amount, so large summed costs are allowed proportionally more
    // rounding drift than small ones.
    EXPECT_NEAR(row["costUsd"].get<double>(), want.cost, 1e-6 * (1 + want.cost)) << where;
  }
}

// Accumulates a generator day into the expected figures, widening each token count to int64_t.
Counts& operator+=(Counts& a, const DayFigures& d) {
  a.input += static_cast<int64_t>(d.input);
  a.output += static_cast<int64_t>(d.output);
  a.cache_write += static_cast<int64_t>(d.cache_write);
  a.cache_read += static_cast<int64_t>(d.cache_read);
  a.reasoning += static_cast<int64_t>(d.reasoning);
  a.cost += d.cost;
  return a;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  // getline drops the newline, and a final newline does not produce an extra empty line.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The text with every run of spaces made one.
std::string squeezed(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != ' ' || out.empty() || out.back() != ' ') out += c;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  // After the loop at most one leading space can remain, so removing a single character is enough;
  // "  a   b  " becomes "a b".
  if (!out.empty() && out.front() == ' ') out.erase(0, 1);
  return out;
}

// ---- Months of realistic logs ----

struct GeneratedHome : ::testing::Test {
  // Passed with --timezone while the CLI itself runs under Tokyo time, so day keys depend only on
  // the option.
  static constexpr const char* kZone = "America/New_York";  // its clocks change inside the range
  // Heap-allocated so the generated files outlive every test of the suite; TearDownTestSuite
  // deletes it.
  static inline TempDir* dir = nullptr;
  // Per-day figures the generator counted while writing the logs; they are the expected values for
  // the comparisons.
  static inline UsageHome generated;
  static inline std::string home, profile;

  static void SetUpTestSuite() {
    dir = new TempDir();
    // Keeps the process in kZone while the home is generated, so local_ms and the generator's day
    // boundaries use the zone the reports are asked for.
    ScopedTz tz(kZone);
    UsageHomeShape shape;
    shape.now_ms = local_ms(2025, 3, 20, 12, 7);
    shape.seed = 25;
    shape.days = 100;
    home = (dir->path() / "home").string();
    profile = (dir->path() / "profile").string();
    // Writes 100 days of logs ending at the chosen instant, seeded so every run produces the same
    // files.
    generated = generate_usage_home(home, shape);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  // The report's JSON, tavik running in another zone than the one asked for.
  Json report(std::vector<std::string> words) {
    words.insert(words.end(), {"--timezone", kZone, "--json", "--home", home, "--profile", profile});
    // TZ differs from kZone on purpose: a report that used the process zone instead of the option
    // would put messages near midnight on the wrong day.
    const CliRun r = run_cli(words, {{"TZ", "Asia/Tokyo"}});
    EXPECT_EQ(r.status, 0) << r.err;
    auto parsed = try_parse_json(r.out);
    EXPECT_TRUE(parsed && parsed->is_object()) << r.out.substr(0, 500);
    // A failed parse still returns an object, so the caller's lookups report mismatches instead of
    // reading a missing value.
    return parsed ? *parsed : Json::object();
  }
};

// Every day of a range reaching back past 30 days equals the generator's own totals, for both
// agents; weeks (from Monday) and months are the sums of their days; the totals are the sum of
// the rows.
TEST_F(GeneratedHome, DaysWeeksAndMonthsEqualTheGeneratorsFigures) {
  const std::string since = "2025-01-06", until = "2025-03-16";  // Monday to Sunday, over the clock change
  for (const char* agent : {"claude", "codex"}) {
    SCOPED_TRACE(agent);
    const bool costs = std::string_view(agent) == "claude";
    const auto& days = costs ? generated.claude_days : generated.codex_days;
    std::map<std::string, Counts> by_day, by_week, by_month;
    Counts total;
    for (const auto& [date, figures] : days) {
      // ISO dates compare correctly as strings; days without messages are skipped because the
      // report shows no row for them.
      if (date < since || date > until || figures.messages == 0) continue;
      by_day[date] += figures;
      // Weeks are keyed by their Monday; since is a Monday, so the first week is complete.
      by_week[monday_of(date)] += figures;
      by_month[date.substr(0, 7)] += figures;
      total += figures;
    }
    // Guards against the comparisons passing on an almost empty range.
    ASSERT_GT(by_day.size(), 20u);
    const std::vector<std::pair<std::string, const std::map<std::string, Counts>*>> reports = {
        {"daily", &by_day}, {"weekly", &by_week}, {"monthly", &by_month}};
    for (const auto& [name, expected] : reports) {
      SCOPED_TRACE(name);
      // until is given in compact form; the echoed until checked below must come back as
      // "2025-03-16".
      const Json r = report({"usage", name, "--agent", agent, "--since", since, "--until", "20250316"});
      EXPECT_EQ(r["version"], 1);
      EXPECT_EQ(r["engine"], agent);
      EXPECT_EQ(r["timezone"], kZone);
      EXPECT_EQ(r["since"], since);
      EXPECT_EQ(r["until"], until);
      ASSERT_EQ(r["rows"].size(), expected->size()) << r["rows"];
      size_t i = 0;
      // std::map iterates keys in sorted order, so the report must list rows oldest first.
      for (const auto& [key, want] : *expected) {
        const Json& row = r["rows"][i++];
        EXPECT_EQ(row["key"], key);
        expect_counts(row, want, costs, key);
        EXPECT_FALSE(row["models"].empty()) << key;
      }
      expect_counts(r["totals"], total, costs, "totals");
    }
  }
}

// The table says what the JSON says: a row per day with the full model names, then the total.
TEST_F(GeneratedHome, TheTableShowsTheRowsAndTheTotal) {
  const std::string since = "2025-02-01", until = "2025-02-28";
  const Json r = report({"usage", "daily", "--since", since, "--until", until});
  // Same range as a table; the wide COLUMNS gives room for the full model names this test expects.
  const CliRun text = run_cli({"usage", "daily", "--since", since, "--until", until, "--timezone", kZone, "--home", home,
                               "--profile", profile},
                              {{"COLUMNS", "250"}});
  ASSERT_EQ(text.status, 0) << text.err;
  const auto lines = lines_of(text.out);
  ASSERT_GE(lines.size(), 4u) << text.out;
  EXPECT_EQ(lines[0], "Claude Code usage by day  2025-02-01 to 2025-02-28 · America/New_York");
  EXPECT_EQ(squeezed(lines[2]), "Date Models Input Output Cache write Cache read Total tokens Cost");
  // Title, an unchecked second line and the header come before the rows, and one total line
  // follows them.
  ASSERT_EQ(lines.size(), 3 + r["rows"].size() + 1) << text.out;
  // Reasoning tokens are not formatted because the table header shown above has no column for
  // them.
  auto figures = [](const Json& c) {
    return with_commas(c["inputTokens"]) + " " + with_commas(c["outputTokens"]) + " " +
           with_commas(c["cacheCreationTokens"]) + " " + with_commas(c["cacheReadTokens"]) + " " +
           with_commas(c["totalTokens"]) + " " + money(c["costUsd"]);
  };
  for (size_t i = 0; i < r["rows"].size(); ++i) {
    const Json& row = r["rows"][i];
    std::string models;
    for (const auto& m : row["models"]) models += (models.empty() ? "" : ", ") + m.get<std::string>();
    EXPECT_EQ(squeezed(lines[3 + i]), row["key"].get<std::string>() + " " + models + " " + figures(row));
    // Full model ids ("claude-sonnet-4-5-20250929", "glm-4.6"), never a family ("sonnet").
    for (const auto& m : row["models"]) EXPECT_NE(m.get<std::string>().find_first_of("0123456789"), std::string::npos) << m;
  }
  EXPECT_EQ(squeezed(lines.back()), "Total " + figures(r["totals"]));
}

// ---- Small exact fixtures ----

struct ReportHome : ::testing::Test {
  // A fresh directory per test, so writes made inside one test do not reach the others.
  TempDir dir;
  std::string home, profile;
  const std::string a = "aaaa1111-1111-4111-8111-111111111111", b = "bbbb2222-2222-4222-8222-222222222222";

  void SetUp() override {
    home = (dir.path() / "home").string();
    profile = (dir.path() / "profile").string();
    // Session A in /work/app: Opus 4.5 on 3 March ($5 + $2.50) and Sonnet 4.5 on 4 March
    // ($0.30 + $3), both in the morning UTC. Session B in /work/site: Haiku 4.5 late on 10 March
    // UTC, already 11 March in Tokyo ($1 + $0.10).
    const int64_t march3 = 1740996000000;  // 2025-03-03T10:00:00Z
    // The second message comes one day minus one hour after the first, at 09:00 UTC on 4 March,
    // the lastActivity expected for session A.
    dir.write("home/.claude/projects/-work-app/" + a + ".jsonl",
              assistant(march3, "/work/app", a, "claude-opus-4-5-20251101", "m1",
                        Json{{"input_tokens", 1'000'000}, {"output_tokens", 100'000}}) +
                  assistant(march3 + kDayMs - kHourMs, "/work/app", a, "claude-sonnet-4-5-20250929", "m2",
                            Json{{"input_tokens", 100'000}, {"output_tokens", 200'000}}));
    // 7 days, 13 hours and 30 minutes after the first message is 23:30 UTC on 10 March; at nine
    // hours ahead, Tokyo has already reached 08:30 on 11 March.
    dir.write("home/.claude/projects/-work-site/" + b + ".jsonl",
              assistant(march3 + 7 * kDayMs + 13 * kHourMs + 30 * kMinuteMs, "/work/site", b, "claude-haiku-4-5-20251001",
                        "m3", Json{{"input_tokens", 1'000'000}, {"cache_read_input_tokens", 1'000'000}}));
  }
  CliRun run(std::vector<std::string> words, std::map<std::string, std::string> env = {}) const {
    words.insert(words.end(), {"--home", home, "--profile", profile});
    // emplace leaves a COLUMNS the caller passed untouched.
    env.emplace("COLUMNS", "200");
    return run_cli(words, env);
  }
  Json json(std::vector<std::string> words) const {
    words.push_back("--json");
    const CliRun r = run(words);
    EXPECT_EQ(r.status, 0) << r.err;
    auto parsed = try_parse_json(r.out);
    EXPECT_TRUE(parsed) << r.out;
    return parsed ? *parsed : Json::object();
  }
};

TEST_F(ReportHome, DaysFollowTheZoneAskedForAndTheModelsBreakDown) {
  const Json utc = json({"usage", "daily", "--timezone", "UTC"});
  ASSERT_EQ(utc["rows"].size(), 3u) << utc;
  EXPECT_EQ(utc["rows"][0]["key"], "2025-03-03");
  EXPECT_EQ(utc["rows"][1]["key"], "2025-03-04");
  EXPECT_EQ(utc["rows"][2]["key"], "2025-03-10");
  // With no range given, since and until come back as null.
  EXPECT_EQ(utc["since"], nullptr);
  EXPECT_EQ(utc["until"], nullptr);
  // In Tokyo, m1 falls on 3 March and is excluded, while m2 and m3 remain: inputs 100,000 +
  // 1,000,000, output 200,000, cache read 1,000,000, cost 3.30 + 1.10 = 4.40.
  const Json tokyo = json({"usage", "daily", "--timezone", "Asia/Tokyo", "--since", "2025-03-04"});
  ASSERT_EQ(tokyo["rows"].size(), 2u) << tokyo;
  EXPECT_EQ(tokyo["rows"][1]["key"], "2025-03-11");
  expect_counts(tokyo["totals"], Counts{1'100'000, 200'000, 0, 1'000'000, 0, 4.4}, true, "tokyo totals");

  // One month with two models of session A and Haiku: the most expensive model first.
  const Json month = json({"usage", "monthly", "--timezone", "UTC", "--breakdown"});
  ASSERT_EQ(month["rows"].size(), 1u) << month;
  const Json& row = month["rows"][0];
  EXPECT_EQ(row["key"], "2025-03");
  // Ordered by cost: Opus 7.50, Sonnet 3.30, Haiku 1.10.
  EXPECT_EQ(row["models"], Json({"claude-opus-4-5-20251101", "claude-sonnet-4-5-20250929", "claude-haiku-4-5-20251001"}));
  ASSERT_EQ(row["breakdown"].size(), 3u) << row;
  EXPECT_EQ(row["breakdown"][0]["model"], "claude-opus-4-5-20251101");
  expect_counts(row["breakdown"][0], Counts{1'000'000, 100'000, 0, 0, 0, 7.5}, true, "opus");
  expect_counts(row["breakdown"][1], Counts{100'000, 200'000, 0, 0, 0, 3.3}, true, "sonnet");
  expect_counts(row["breakdown"][2], Counts{1'000'000, 0, 0, 1'000'000, 0, 1.1}, true, "haiku");
  // 7.50 + 3.30 + 1.10 = 11.90.
  expect_counts(row, Counts{2'100'000, 300'000, 0, 1'000'000, 0, 11.9}, true, "month");

  // The table: the month, then a line per model, then the total.
  const CliRun text = run({"usage", "monthly", "--timezone", "UTC", "--breakdown"});
  ASSERT_EQ(text.status, 0) << text.err;
  const auto lines = lines_of(text.out);
  // Title, two heading lines, the month row, three model lines and the total.
  ASSERT_EQ(lines.size(), 8u) << text.out;
  EXPECT_EQ(lines[0], "Claude Code usage by month  UTC");
  EXPECT_EQ(squeezed(lines[3]),
            "2025-03 claude-opus-4-5-20251101, claude-sonnet-4-5-20250929, claude-haiku-4-5-20251001 "
            "2,100,000 300,000 0 1,000,000 3,400,000 $11.90");
  // Model lines have no Models column; their totals are the sums of their own tokens, here
  // 1,000,000 + 100,000.
  EXPECT_EQ(squeezed(lines[4]), "└ claude-opus-4-5-20251101 1,000,000 100,000 0 0 1,100,000 $7.50");
  EXPECT_EQ(squeezed(lines[5]), "└ claude-sonnet-4-5-20250929 100,000 200,000 0 0 300,000 $3.30");
  EXPECT_EQ(squeezed(lines[6]), "└ claude-haiku-4-5-20251001 1,000,000 0 0 1,000,000 2,000,000 $1.10");
  EXPECT_EQ(squeezed(lines[7]), "Total 2,100,000 300,000 0 1,000,000 3,400,000 $11.90");
}

TEST_F(ReportHome, SessionsWithTheirProjectsAndAProjectByNameOrFolder) {
  const Json all = json({"usage", "session", "--timezone", "UTC"});
  ASSERT_EQ(all["rows"].size(), 2u) << all;
  const Json& first = all["rows"][0];
  EXPECT_EQ(first["key"], a);
  // The project name is the working folder without its leading slash.
  EXPECT_EQ(first["project"], "work/app");
  EXPECT_EQ(first["lastActivity"], "2025-03-04T09:00:00.000Z");
  EXPECT_EQ(first["models"], Json({"claude-opus-4-5-20251101", "claude-sonnet-4-5-20250929"}));
  // Session A's cost is Opus 7.50 plus Sonnet 3.30.
  expect_counts(first, Counts{1'100'000, 300'000, 0, 0, 0, 10.8}, true, "session a");
  EXPECT_EQ(all["rows"][1]["key"], b);
  EXPECT_EQ(all["rows"][1]["lastActivity"], "2025-03-10T23:30:00.000Z");

  const Json by_name = json({"usage", "session", "--project", "work/site"});
  ASSERT_EQ(by_name["rows"].size(), 1u) << by_name;
  EXPECT_EQ(by_name["rows"][0]["key"], b);
  // A folder path with a trailing slash selects the same project as the name "work/app" would.
  const Json by_folder = json({"usage", "daily", "--project", "/work/app/", "--timezone", "UTC"});
  ASSERT_EQ(by_folder["rows"].size(), 2u) << by_folder;
  expect_counts(by_folder["totals"], Counts{1'100'000, 300'000, 0, 0, 0, 10.8}, true, "app");

  const CliRun text = run({"usage", "session", "--timezone", "UTC"});
  ASSERT_EQ(text.status, 0) << text.err;
  const auto lines = lines_of(text.out);
  // Title, a second line, the header, one row per session and the total.
  ASSERT_EQ(lines.size(), 6u) << text.out;
  EXPECT_EQ(squeezed(lines[2]), "Session Project Last activity Models Input Output Cache write Cache read Total tokens Cost");
  // The session column shows only the first eight characters of the id.
  EXPECT_EQ(squeezed(lines[3]), "aaaa1111 work/app 2025-03-04 09:00 claude-opus-4-5-20251101, claude-sonnet-4-5-20250929 "
                                "1,100,000 300,000 0 0 1,400,000 $10.80");
  EXPECT_EQ(squeezed(lines[4]),
            "bbbb2222 work/site 2025-03-10 23:30 claude-haiku-4-5-20251001 1,000,000 0 0 1,000,000 2,000,000 $1.10");
}

TEST_F(ReportHome, AnEmptyRangeAndWrongParameters) {
  // The whole of 2024 precedes every fixture message.
  const CliRun empty = run({"usage", "weekly", "--since", "2024-01-01", "--until", "2024-12-31"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_NE(empty.out.find("No usage in this range."), std::string::npos) << empty.out;
  const Json none = json({"usage", "weekly", "--since", "2024-01-01", "--until", "2024-12-31"});
  EXPECT_TRUE(none["rows"].empty());
  expect_counts(none["totals"], Counts{}, true, "none");

  // A zone the engine does not know is the command line's mistake, told by name.
  const CliRun zone = run({"usage", "daily", "--timezone", "Mars/Olympus_Mons"});
  // Exit status 2 marks a command line mistake; nothing is written to stdout.
  EXPECT_EQ(zone.status, 2);
  EXPECT_NE(zone.err.find("timezone"), std::string::npos) << zone.err;
  EXPECT_TRUE(zone.err.starts_with("tavik usage daily: ")) << zone.err;
  EXPECT_EQ(zone.out, "");
}

// Three messages in the last three hours make the active block (from the hour of the first);
// one message two days ago made a block of its own, long over.
TEST_F(ReportHome, BlocksWithTheActiveOnesBurnRateAndProjection) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Flooring to the hour gives a start at most 59 minutes before first, so start plus 5 hours is
  // at least 91 minutes after now and the block is still active.
  const int64_t first = now - 150 * kMinuteMs;
  const int64_t start = first / kHourMs * kHourMs;
  const std::string s = "cccc3333-3333-4333-8333-333333333333";
  dir.write("home/.claude/projects/-work-now/" + s + ".jsonl",
            assistant(now - 2 * kDayMs, "/work/now", s, "claude-sonnet-4-5-20250929", "old", Json{{"input_tokens", 100'000}}) +
                assistant(first, "/work/now", s, "claude-opus-4-5-20251101", "n1", Json{{"input_tokens", 600'000}}) +
                assistant(now - 60 * kMinuteMs, "/work/now", s, "claude-sonnet-4-5-20250929", "n2",
                          Json{{"output_tokens", 100'000}}) +
                assistant(now - 10 * kMinuteMs, "/work/now", s, "claude-haiku-4-5-20251001", "n3",
                          Json{{"input_tokens", 1'000'000}}));
  const Json r = json({"usage", "blocks", "--project", "work/now"});
  ASSERT_EQ(r["rows"].size(), 2u) << r;
  const Json& old_block = r["rows"][0];
  EXPECT_EQ(old_block["active"], false);
  EXPECT_EQ(old_block["startsAt"], iso((now - 2 * kDayMs) / kHourMs * kHourMs));
  EXPECT_EQ(old_block["key"], old_block["startsAt"]);
  const Json& block = r["rows"][1];
  EXPECT_EQ(block["active"], true);
  EXPECT_EQ(block["startsAt"], iso(start));
  EXPECT_EQ(block["endsAt"], iso(start + 5 * kHourMs));
  EXPECT_EQ(block["lastActivity"], iso(now - 10 * kMinuteMs));
  // Following the SetUp prices: Opus 600,000 input is $3, Sonnet 100,000 output is $1.50 and Haiku
  // 1,000,000 input is $1, for $5.50 in total.
  expect_counts(block, Counts{1'600'000, 100'000, 0, 0, 0, 5.5}, true, "active block");
  ASSERT_TRUE(block["burnRate"].is_object()) << block;
  ASSERT_TRUE(block["projection"].is_object()) << block;
  // The pace so far, carried on to the block's end.
  const double minutes_left = static_cast<double>(start + 5 * kHourMs - now) / kMinuteMs;
  // Two minutes of slack because the CLI reads the clock after this test did.
  EXPECT_NEAR(block["projection"]["remainingMinutes"].get<double>(), minutes_left, 2);
  const double per_minute = block["burnRate"]["tokensPerMinute"].get<double>();
  const double per_hour = block["burnRate"]["costPerHour"].get<double>();
  // From the first message to the last: 140 minutes.
  EXPECT_NEAR(per_minute, 1'700'000 / 140.0, 1e-3);
  EXPECT_NEAR(per_hour, 5.5 / 140 * 60, 1e-6);
  // Tolerance covers two minutes of drift at that rate, plus one token.
  EXPECT_NEAR(block["projection"]["totalTokens"].get<double>(), 1'700'000 + per_minute * minutes_left,
              per_minute * 2 + 1);
  EXPECT_NEAR(block["projection"]["costUsd"].get<double>(), 5.5 + per_hour * minutes_left / 60, per_hour / 30 + 0.01);

  const CliRun text = run({"usage", "blocks", "--project", "work/now"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("Active block"), std::string::npos) << text.out;
  std::ostringstream rate;
  // The table rounds tokens a minute to a whole number and formats cost an hour to cents.
  rate << "  Burn rate    " << with_commas(std::llround(per_minute)) << " tokens a minute, " << money(per_hour) << " an hour\n";
  EXPECT_NE(text.out.find(rate.str()), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  Projection   " + with_commas(std::llround(block["projection"]["totalTokens"].get<double>())) +
                          " tokens, " + money(block["projection"]["costUsd"].get<double>()) + " by the block's end\n"),
            std::string::npos)
      << text.out;
  // The row is matched loosely because the time left printed in it depends on when the CLI ran.
  bool active_row = false;
  for (const auto& l : lines_of(text.out))
    if (l.find("active, ") != std::string::npos && l.find(" left") != std::string::npos &&
        l.find("claude-opus-4-5-20251101, claude-sonnet-4-5-20250929, claude-haiku-4-5-20251001") != std::string::npos &&
        l.ends_with("$5.50"))
      active_row = true;
  EXPECT_TRUE(active_row) << text.out;
}

}  // namespace
}  // namespace tavik::test
