// usage.report and usage.status through the real engine binary on a generated home (months of
// both agents' logs with streamed records, sub-agents, resumed sessions and torn lines, and a
// Claude session going on now): every grouping, range, time zone, project and breakdown gives
// the figures the generator worked out on its own; the status line's session, today and active
// block too; refused parameters answer invalid_request naming the parameter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>

#include "core/clock.hpp"
#include "support/engine_process.hpp"
#include "support/scoped_tz.hpp"
#include "support/temp_dir.hpp"
#include "support/usage_home.hpp"

namespace tavik::test {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kDayMs = 86'400'000;
constexpr const char* kZone = "Europe/Berlin";


// Members initialise in declaration order: the zone is set before `now` is read and the home is
// generated, and `dir` exists before the home is written below its path. `now` is captured once
// and handed to the generator as `shape.now_ms`, so the expected figures, the active session and
// the active block all refer to the same instant the tests compare against.
struct Fixture {
  ScopedTz tz{kZone};
  TempDir dir;
  int64_t now = static_cast<int64_t>(now_ms());
  UsageHome home;
  Fixture() {
    UsageHomeShape shape;
    shape.now_ms = now;
    shape.seed = 31;
    shape.days = 75;
    shape.active_session = true;
    home = generate_usage_home(dir.path() / "home", shape);
    fs::create_directories(dir.path() / "profile");
  }
  // `env` is taken by value and moved in; the default starts the engine with no extra variables.
  EngineProcess start(std::map<std::string, std::string> env = {}) const { return EngineProcess::with_temp_home(dir, std::move(env)); }
};

// Sends the request, then waits up to 60 seconds for the reply carrying the same id. A missing
// reply, or one with an error instead of a result, is recorded as a failure with the reply text.
// No reply returns a null Json, and an error reply yields a null result, so callers go on and fail
// on their own checks.
Json result_of(EngineProcess& engine, uint64_t id, const char* method, const Json& params) {
  EXPECT_TRUE(engine.request(id, method, params));
  auto reply = engine.read_reply(id, std::chrono::seconds(60));
  EXPECT_TRUE(reply && reply->contains("result")) << (reply ? to_compact(*reply) : "no reply");
  return reply ? (*reply)["result"] : Json();
}

// With `priced` false every cost is expected to be 0, so unpriced Codex rows are still checked.
// The cost tolerance is relative plus absolute: a cost of 2.5 allows 3.5e-9, and a cost of 0
// allows 1e-9.
void expect_counts(const Json& got, const DayFigures& want, bool priced) {
  EXPECT_EQ(got["inputTokens"], static_cast<int64_t>(want.input));
  EXPECT_EQ(got["outputTokens"], static_cast<int64_t>(want.output));
  EXPECT_EQ(got["cacheCreationTokens"], static_cast<int64_t>(want.cache_write));
  EXPECT_EQ(got["cacheReadTokens"], static_cast<int64_t>(want.cache_read));
  EXPECT_EQ(got["reasoningTokens"], static_cast<int64_t>(want.reasoning));
  EXPECT_EQ(got["totalTokens"],
            static_cast<int64_t>(want.input + want.output + want.cache_write + want.cache_read + want.reasoning));
  const double cost = priced ? want.cost : 0;
  EXPECT_NEAR(got["costUsd"].get<double>(), cost, 1e-9 * (1 + cost));
}

// The report's rows are the expected ones, in order, with their figures, models and extras.
void expect_rows(const Json& report, const std::vector<ExpectedRow>& want, const std::string& group, bool priced,
                 bool breakdown, int64_t now) {
  const Json& rows = report["rows"];
  // Asserting the count first keeps `rows[i]` in range for the loop below.
  ASSERT_EQ(rows.size(), want.size()) << to_compact(report).substr(0, 2000);
  DayFigures totals;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].key);
    const Json& row = rows[i];
    EXPECT_EQ(row["key"], want[i].key);
    expect_counts(row, want[i].figures, priced);
    // Models are compared as sets, so the order of `models` is unchecked except for its first
    // entry below.
    std::set<std::string> models;
    for (const auto& [name, f] : want[i].models) models.insert(name);
    std::set<std::string> got_models;
    for (const Json& m : row["models"]) got_models.insert(m.get<std::string>());
    EXPECT_EQ(got_models, models);
    if (breakdown) {
      ASSERT_EQ(row["breakdown"].size(), models.size());
      // Starting at INFINITY lets the first breakdown entry pass; after that, priced costs must
      // not rise.
      double previous = INFINITY;
      for (const Json& m : row["breakdown"]) {
        SCOPED_TRACE(m["model"].get<std::string>());
        expect_counts(m, want[i].models.at(m["model"]), priced);
        if (priced) {
          EXPECT_LE(m["costUsd"].get<double>(), previous);  // most expensive first
        }
        previous = m["costUsd"].get<double>();
      }
      // The first name in `models` must be the model that leads the breakdown.
      EXPECT_EQ(row["breakdown"][0]["model"], row["models"][0]);
    } else {
      EXPECT_FALSE(row.contains("breakdown"));
    }
    if (group == "session") {
      EXPECT_EQ(row["project"], want[i].project);
      EXPECT_EQ(row["lastActivity"], iso_of(want[i].last));
    }
    if (group == "block") {
      EXPECT_EQ(row["startsAt"], iso_of(want[i].start));
      EXPECT_EQ(row["endsAt"], iso_of(want[i].end));
      EXPECT_EQ(row["lastActivity"], iso_of(want[i].last));
      EXPECT_EQ(row["active"], want[i].active);
      // `burnRate` is present exactly when the block is active.
      EXPECT_EQ(row.contains("burnRate"), want[i].active);
      if (want[i].active) {
        // Rate is the block's tokens over the minutes from its first to its last message: 600,000
        // tokens over 30 minutes gives 20,000 per minute.
        const double minutes = static_cast<double>(want[i].last - want[i].first) / 60'000;
        const double tokens = want[i].figures.input + want[i].figures.output + want[i].figures.cache_write +
                              want[i].figures.cache_read + want[i].figures.reasoning;
        EXPECT_NEAR(row["burnRate"]["tokensPerMinute"].get<double>(), tokens / minutes, 1e-6 * tokens / minutes);
        // `remaining` must lie between the whole minutes left at the fixture's `now` and five
        // fewer. A block ending 125 minutes after `now` allows 120 to 125.
        const int64_t remaining = row["projection"]["remainingMinutes"];
        EXPECT_LE(remaining, (want[i].end - now) / 60'000);
        EXPECT_GE(remaining, (want[i].end - now) / 60'000 - 5);  // the request came a little later
        // The projection is the tokens so far plus the rate times the remaining minutes, to within
        // one token.
        EXPECT_NEAR(row["projection"]["totalTokens"].get<double>(), tokens + tokens / minutes * static_cast<double>(remaining), 1);
      }
    }
    // Totals are summed from the expected rows, so the report's totals must equal the sum of its
    // rows.
    DayFigures& t = totals;
    const DayFigures& f = want[i].figures;
    t.input += f.input, t.output += f.output, t.cache_write += f.cache_write, t.cache_read += f.cache_read;
    t.reasoning += f.reasoning, t.cost += f.cost;
  }
  expect_counts(report["totals"], totals, priced);
}

std::string date_of(int64_t ms) { return local_date_of(ms); }

TEST(UsageReportE2e, EveryGroupingRangeAndProjectEqualsTheGeneratorsFigures) {
  Fixture f;
  // The run is only meaningful if the generator produced resumed sessions and sub-agent files for
  // the engine to merge.
  ASSERT_GT(f.home.resumed, 0);
  ASSERT_GT(f.home.subagent_files, 0);
  auto engine = f.start();
  uint64_t id = 1;
  // Both bounds are whole local dates, 40 and 3 days before `now`.
  const std::string since = date_of(f.now - 40 * kDayMs), until = date_of(f.now - 3 * kDayMs);
  struct Range {
    std::string since, until;
  };
  for (const char* agent : {"claude", "codex"}) {
    SCOPED_TRACE(agent);
    // Only Claude figures carry a cost; Codex rows are expected at 0 USD.
    const bool priced = std::string_view(agent) == "claude";
    const auto& messages = priced ? f.home.claude_messages : f.home.codex_messages;
    for (const char* group : {"day", "week", "month", "session", "block"}) {
      // Three ranges are tried: unbounded, bounded on both ends, and open-ended after `since`.
      for (const Range& range : {Range{"", ""}, Range{since, until}, Range{since, ""}}) {
        SCOPED_TRACE(std::string(group) + " [" + range.since + ", " + range.until + "]");
        Json params = {{"engine", agent}, {"groupBy", group}, {"timezone", kZone}};
        // An empty bound means the parameter is left out, and the report then echoes null for it.
        if (!range.since.empty()) params["since"] = range.since;
        if (!range.until.empty()) params["until"] = range.until;
        const Json report = result_of(engine, id++, "usage.report", params);
        EXPECT_EQ(report["version"], 1);
        EXPECT_EQ(report["engine"], agent);
        EXPECT_EQ(report["groupBy"], group);
        EXPECT_EQ(report["timezone"], kZone);
        EXPECT_EQ(report["since"], range.since.empty() ? Json(nullptr) : Json(range.since));
        EXPECT_EQ(report["until"], range.until.empty() ? Json(nullptr) : Json(range.until));
        expect_rows(report, expected_report(messages, group, range.since, range.until, "", f.now), group, priced, false,
                    f.now);
      }
    }
  }
  // One project, by its name or its folder, each row per model.
  for (const std::string project : {"work/billing-api", "/Users/dev/work/billing-api", "/Users/dev/work/billing-api/"}) {
    for (const char* group : {"day", "session", "block"}) {
      SCOPED_TRACE(project + " " + group);
      const Json report = result_of(engine, id++, "usage.report",
                                    {{"groupBy", group}, {"timezone", kZone}, {"project", project}, {"breakdown", true}});
      expect_rows(report, expected_report(f.home.claude_messages, group, "", "", "work/billing-api", f.now), group, true,
                  true, f.now);
    }
  }
  // A folder above the projects takes them all; one beside them none.
  Json all = result_of(engine, id++, "usage.report", {{"groupBy", "month"}, {"timezone", kZone}, {"project", "/Users/dev/work"}});
  expect_rows(all, expected_report(f.home.claude_messages, "month", "", "", "", f.now), "month", true, false, f.now);
  // "/Users/dev/work/billing" is a string prefix of the project's folder but not a folder of it,
  // so nothing matches.
  Json none = result_of(engine, id++, "usage.report", {{"project", "/Users/dev/work/billing"}});
  EXPECT_EQ(none["rows"], Json::array());
  EXPECT_EQ(none["totals"]["totalTokens"], 0);
}

// Without a zone the engine's own is used, and named in the report; another zone moves the
// messages between dates as its midnight does.
TEST(UsageReportE2e, DatesFollowTheZoneAskedForOrTheEnginesOwn) {
  Fixture f;
  // With no timezone parameter, the engine's TZ decides the dates and is named in the report.
  auto engine = f.start({{"TZ", kZone}});
  const Json local = result_of(engine, 1, "usage.report", Json::object());
  EXPECT_EQ(local["timezone"], kZone);
  expect_rows(local, expected_report(f.home.claude_messages, "day", "", "", "", f.now), "day", true, false, f.now);
  for (const char* zone : {"America/Los_Angeles", "Asia/Kathmandu", "UTC"}) {
    SCOPED_TRACE(zone);
    // Switching the test's own zone makes `expected_report` cut days at the same midnight the
    // engine is asked for.
    ScopedTz tz(zone);
    // Reusing id 2 works because each reply is read before the next request is sent.
    const Json report = result_of(engine, 2, "usage.report", {{"timezone", zone}, {"groupBy", "day"}});
    EXPECT_EQ(report["timezone"], zone);
    expect_rows(report, expected_report(f.home.claude_messages, "day", "", "", "", f.now), "day", true, false, f.now);
  }
}

TEST(UsageReportE2e, StatusGivesTheSessionTodayAndTheActiveBlock) {
  Fixture f;
  ASSERT_FALSE(f.home.active_session.empty());
  auto engine = f.start();
  const Json status = result_of(engine, 1, "usage.status", {{"sessionId", f.home.active_session}, {"timezone", kZone}});
  // Taken after the reply, so it gives the lower bound on the remaining minutes below.
  const int64_t after = static_cast<int64_t>(now_ms());
  double session_cost = 0, today_cost = 0;
  const std::string today = date_of(f.now);
  for (const auto& m : f.home.claude_messages) {
    if (m.session == f.home.active_session) session_cost += m.cost;
    // Today's cost covers every session whose message falls on today's local date, not only the
    // active one.
    if (date_of(m.stamp) == today) today_cost += m.cost;
  }
  EXPECT_EQ(status["version"], 1);
  EXPECT_NEAR(status["sessionCostUsd"].get<double>(), session_cost, 1e-9);
  EXPECT_GT(session_cost, 0);
  EXPECT_NEAR(status["todayCostUsd"].get<double>(), today_cost, 1e-9 * (1 + today_cost));
  const auto blocks = expected_report(f.home.claude_messages, "block", "", "", "", f.now);
  ASSERT_FALSE(blocks.empty());
  // The generator's blocks are in time order, and the active session keeps the last one open.
  const ExpectedRow& active = blocks.back();
  ASSERT_TRUE(active.active);
  const Json& block = status["activeBlock"];
  ASSERT_TRUE(block.is_object()) << to_compact(status);
  EXPECT_NEAR(block["costUsd"].get<double>(), active.figures.cost, 1e-9 * (1 + active.figures.cost));
  EXPECT_EQ(block["startsAt"], iso_of(active.start));
  EXPECT_EQ(block["endsAt"], iso_of(active.end));
  EXPECT_LE(block["remainingMinutes"].get<int64_t>(), (active.end - f.now) / 60'000);
  // The engine's clock lies between `f.now` and `after`, which bounds the remaining minutes from
  // both sides.
  EXPECT_GE(block["remainingMinutes"].get<int64_t>(), (active.end - after) / 60'000);
  const double minutes = static_cast<double>(active.last - active.first) / 60'000;
  // Cost per hour is the block's cost over its active minutes, times 60: $3 over 45 minutes gives
  // $4 per hour.
  EXPECT_NEAR(block["burnRate"]["costPerHour"].get<double>(), active.figures.cost / minutes * 60, 1e-9 * (1 + active.figures.cost));

  // A session with nothing on disk, and Codex, whose blocks are long over.
  const Json unknown = result_of(engine, 2, "usage.status", {{"sessionId", "no-such-session"}});
  // A session with no records gives null, not 0.
  EXPECT_EQ(unknown["sessionCostUsd"], nullptr);
  const Json codex = result_of(engine, 3, "usage.status", {{"engine", "codex"}});
  EXPECT_EQ(codex["sessionCostUsd"], nullptr);
  // Codex carries no price, so its day costs 0, and with no recent activity it has no open block.
  EXPECT_EQ(codex["todayCostUsd"], 0.0);
  EXPECT_EQ(codex["activeBlock"], nullptr);
}

TEST(UsageReportE2e, RefusedParametersAnswerInvalidRequestNamingThem) {
  TempDir dir;
  auto engine = EngineProcess::with_temp_home(dir);
  struct Case {
    const char* method;
    Json params;
    const char* message;
    bool schema_valid;
  };
  // `schema_valid` false marks values the protocol schema itself rejects; those go out through
  // `request_unchecked`. Others, such as the impossible date 2026-02-30 or a known-bad zone name,
  // pass the schema and are refused by the engine.
  const Case cases[] = {
      {"usage.report", {{"timezone", "Mars/Olympus_Mons"}}, "Invalid timezone: unknown time zone name", true},
      {"usage.status", {{"timezone", "Europe/Berlinn"}}, "Invalid timezone: unknown time zone name", true},
      {"usage.report", {{"groupBy", "year"}}, R"(Invalid groupBy: expected "day", "week", "month", "session" or "block")", false},
      {"usage.report", {{"since", "2026-02-30"}}, "Invalid since: expected a date YYYY-MM-DD", true},
      {"usage.report", {{"until", "yesterday"}}, "Invalid until: expected a date YYYY-MM-DD", false},
      {"usage.report", {{"since", "2026-11-02"}, {"until", "2026-11-01"}}, "Invalid until: before since", true},
      {"usage.report", {{"engine", "antigravity"}}, R"(Invalid engine: expected "claude" or "codex")", false},
      {"usage.report", {{"breakdown", "yes"}}, "Invalid breakdown: expected true or false", false},
      {"usage.report", {{"project", "relative/../path"}}, nullptr, true},
      {"usage.status", {{"sessionId", 42}}, "Invalid sessionId: expected a session id", false},
  };
  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(to_compact(c.params));
    ASSERT_TRUE(c.schema_valid ? engine.request(id, c.method, c.params) : engine.request_unchecked(id, c.method, c.params));
    auto reply = engine.read_reply(id++);
    ASSERT_TRUE(reply);
    // A null message marks the relative project text. It is not refused; it is taken as a project
    // name and simply matches no project.
    if (!c.message) {  // a name, not a folder: refused by nothing, it matches no project
      EXPECT_EQ((*reply)["result"]["rows"], Json::array());
      continue;
    }
    EXPECT_EQ((*reply)["error"]["code"], "invalid_request");
    EXPECT_EQ((*reply)["error"]["message"], c.message);
  }
  // The engine goes on serving.
  ASSERT_TRUE(engine.request(id, "usage.status", Json::object()));
  auto reply = engine.read_reply(id);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"]["activeBlock"], nullptr);
}

}  // namespace
}  // namespace tavik::test
