// usage.stats and usage.cached through the real engine binary: statistics from a fixture home,
// the per-host cache picking up a grown log, account usage from a rate-limit cache, and bad
// parameters answered as a service error.
#include <gtest/gtest.h>

#include <fstream>

#include "core/clock.hpp"
#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"

namespace tavik::test {
namespace {

std::string assistant_line(int64_t ms, double input, const std::string& id) {
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char stamp[40];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return to_compact(Json{{"cwd", "/work/app"},
                         {"message", {{"model", "claude-opus-4-1"}, {"id", id}, {"usage", {{"input_tokens", input}}}}},
                         {"type", "assistant"},
                         {"timestamp", stamp}}) +
         "\n";
}

Json result_of(EngineProcess& engine, uint64_t id, const char* method, const Json& params) {
  EXPECT_TRUE(engine.request(id, method, params));
  auto reply = engine.read_reply(id);
  EXPECT_TRUE(reply);
  return reply ? *reply : Json();
}

TEST(UsageRoutes, StatsFollowTheLogsAndCachedReportsRateLimits) {
  TempDir dir;
  const int64_t now = static_cast<int64_t>(now_ms());
  auto log = dir.write("home/.claude/projects/-work-app/s1.jsonl", assistant_line(now - 60'000, 2e6, "m1"));
  auto engine = EngineProcess::with_temp_home(dir);

  Json reply = result_of(engine, 1, "usage.stats", Json::object());  // engine defaults to claude
  const Json& stats = reply["result"];
  EXPECT_EQ(stats["engine"], "claude");
  EXPECT_EQ(stats["fileCount"], 1);
  EXPECT_DOUBLE_EQ(stats["windows"]["d30"]["cost"].get<double>(), 10.0);  // 2M opus input at $5
  EXPECT_EQ(stats["windows"]["d30"]["bySession"][0]["id"], "s1");
  EXPECT_EQ(stats["windows"]["d30"]["byProject"][0]["label"], "work/app");

  // The log grows: the host's cache notices the new size.
  {
    std::ofstream out(log, std::ios::app);
    out << assistant_line(now - 30'000, 4e6, "m2");
  }
  reply = result_of(engine, 2, "usage.stats", Json{{"engine", "claude"}});
  EXPECT_DOUBLE_EQ(reply["result"]["windows"]["d30"]["cost"].get<double>(), 30.0);
  EXPECT_EQ(reply["result"]["windows"]["d30"]["msgs"], 2);

  reply = result_of(engine, 3, "usage.stats", Json{{"engine", "codex"}});
  EXPECT_EQ(reply["result"]["fileCount"], 0);

  reply = result_of(engine, 4, "usage.stats", Json{{"engine", "bard"}});
  EXPECT_EQ(to_compact(reply), R"({"id":4,"error":{"code":"service_error","message":"Service operation failed"}})");

  reply = result_of(engine, 5, "usage.cached", Json::object());
  EXPECT_EQ(to_compact(reply), R"({"id":5,"result":null})");

  dir.write("home/.claude/hud/cache/limits.json",
            to_compact(Json{{"rate_limits", {{"five_hour", {{"used_percentage", 42}, {"resets_at", (now + 3'600'000) / 1000}}},
                                             {"seven_day", {{"used_percentage", 7}}}}}}));
  reply = result_of(engine, 6, "usage.cached", Json::object());
  const Json& usage = reply["result"];
  EXPECT_EQ(usage["source"], "claude-hud");
  EXPECT_EQ(usage["fiveHourPercent"], 42.0);
  EXPECT_EQ(usage["fiveHourResetsAt"], (now + 3'600'000) / 1000 * 1000);
  EXPECT_EQ(usage["weeklyPercent"], 7.0);
}

}  // namespace
}  // namespace tavik::test
