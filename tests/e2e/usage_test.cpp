// usage.stats and usage.cached through the real engine binary: statistics from a fixture home,
// the per-host cache picking up a grown log, account usage from a rate-limit cache, bad
// parameters answered as a service error, malformed lines, title cuts, a deep cache file and a
// request that runs out of memory.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdlib>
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

// `checked` false sends a request that breaks the protocol schema on purpose.
Json result_of(EngineProcess& engine, uint64_t id, const char* method, const Json& params, bool checked = true) {
  EXPECT_TRUE(checked ? engine.request(id, method, params) : engine.request_unchecked(id, method, params));
  auto reply = engine.read_reply(id);
  EXPECT_TRUE(reply);
  return reply ? *reply : Json();
}

// The agents' logs where the agents keep them: the homes services.configure names (the
// transcripts too, which another worker serves), else CLAUDE_CONFIG_DIR and CODEX_HOME of the
// engine's environment, else below the home path.
TEST(UsageRoutes, LogsAreReadFromTheAgentsOwnFolders) {
  TempDir dir;
  const int64_t now = static_cast<int64_t>(now_ms());
  const std::string claude_home = (dir.path() / "moved/claude").string();
  const std::string codex_home = (dir.path() / "moved/codex").string();
  dir.write("moved/claude/projects/-work-app/s1.jsonl", assistant_line(now - 60'000, 2e6, "m1"));
  const std::string rollout_id = "0199aaaa-bbbb-4ccc-8ddd-eeeeffff0000";
  dir.write("moved/codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-" + rollout_id + ".jsonl",
            to_compact(Json{{"timestamp", "2025-03-01T10:00:00Z"}, {"type", "session_meta"}, {"payload", {{"id", rollout_id}, {"cwd", "/work/app"}}}}) +
                "\n" +
                to_compact(Json{{"timestamp", "2025-03-01T10:00:01Z"}, {"type", "event_msg"}, {"payload", {{"type", "user_message"}, {"message", "Hello"}}}}) +
                "\n");
  auto check = [&](EngineProcess& engine, uint64_t id) {
    Json reply = result_of(engine, id, "usage.stats", Json{{"engine", "claude"}});
    EXPECT_EQ(reply["result"]["windows"]["d30"]["input"], 2e6);
    reply = result_of(engine, id + 1, "history.list", Json::object());
    ASSERT_EQ(reply["result"].size(), 2u) << to_compact(reply);
    reply = result_of(engine, id + 2, "history.load", Json{{"engine", "codex"}, {"cwd", "/work/app"}, {"sessionId", rollout_id}});
    ASSERT_EQ(reply["result"].size(), 1u) << to_compact(reply);
    EXPECT_EQ(reply["result"][0]["text"], "Hello");
  };
  {
    auto engine = EngineProcess::with_temp_home(dir);
    Json reply = result_of(engine, 1, "history.list", Json::object());
    EXPECT_EQ(reply["result"], Json::array());  // nothing below the home path
    reply = result_of(engine, 2, "services.configure",
                      Json{{"projectDirs", Json::array()}, {"claudeHome", claude_home}, {"codexHome", codex_home}});
    EXPECT_EQ(reply["result"], (Json{{"ok", true}}));
    check(engine, 3);
  }
  {
    auto engine = EngineProcess::with_temp_home(dir, {{"CLAUDE_CONFIG_DIR", claude_home}, {"CODEX_HOME", codex_home}});
    check(engine, 1);
    // What the host configures wins over the environment.
    Json reply = result_of(engine, 4, "services.configure",
                           Json{{"projectDirs", Json::array()}, {"claudeHome", (dir.path() / "home/.claude").string()}});
    EXPECT_EQ(reply["result"], (Json{{"ok", true}}));
    reply = result_of(engine, 5, "usage.stats", Json{{"engine", "claude"}});
    EXPECT_EQ(reply["result"]["fileCount"], 0);
  }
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
  EXPECT_DOUBLE_EQ(stats["windows"]["d30"]["cost"].get<double>(), 30.0);  // 2M Opus 4.1 input at its $15
  EXPECT_EQ(stats["windows"]["d30"]["bySession"][0]["id"], "s1");
  EXPECT_EQ(stats["windows"]["d30"]["byProject"][0]["label"], "work/app");

  // The log grows: the host's cache notices the new size.
  {
    std::ofstream out(log, std::ios::app);
    out << assistant_line(now - 30'000, 4e6, "m2");
  }
  reply = result_of(engine, 2, "usage.stats", Json{{"engine", "claude"}});
  EXPECT_DOUBLE_EQ(reply["result"]["windows"]["d30"]["cost"].get<double>(), 90.0);
  EXPECT_EQ(reply["result"]["windows"]["d30"]["msgs"], 2);

  reply = result_of(engine, 3, "usage.stats", Json{{"engine", "codex"}});
  EXPECT_EQ(reply["result"]["fileCount"], 0);

  reply = result_of(engine, 4, "usage.stats", Json{{"engine", "bard"}}, false);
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

std::string iso(int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char stamp[40];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return stamp;
}

// A Claude assistant record as one compact object text, without its closing brace.
std::string assistant_open(int64_t ms, const std::string& id, const std::string& text) {
  std::string line = to_compact(Json{{"cwd", "/work/app"},
                                     {"message", {{"model", "claude-opus-4-1"}, {"id", id}, {"usage", {{"input_tokens", 1e6}}},
                                                  {"content", {{{"type", "text"}, {"text", text}}}}}},
                                     {"type", "assistant"},
                                     {"timestamp", iso(ms)}});
  line.pop_back();
  return line;
}

// Lines that are not valid JSON objects count for neither panel: the statistics skip them as
// the transcript does.
TEST(UsageRoutes, LinesThatAreNotJsonObjectsCountForNothing) {
  TempDir dir;
  const int64_t now = static_cast<int64_t>(now_ms());
  const std::string log = assistant_open(now - 60'000, "m1", "valid") + "}\n" +
                          assistant_open(now - 50'000, "m2", "junk") + R"(,"junk":tru})" "\n" +
                          assistant_open(now - 40'000, "m3", "first") + "}" + assistant_open(now - 40'000, "m4", "second") + "}\n" +
                          assistant_open(now - 30'000, "m5", "escape") + R"(,"note":"\q"})" "\n" +
                          assistant_open(now - 20'000, "m6", "nan") + R"(,"x":NaN})" "\n";
  dir.write("home/.claude/projects/-work-app/s1.jsonl", log);
  auto engine = EngineProcess::with_temp_home(dir);

  const Json d30 = result_of(engine, 1, "usage.stats", Json::object())["result"]["windows"]["d30"];
  EXPECT_EQ(d30["input"], 1e6);
  EXPECT_EQ(d30["msgs"], 1);
  const Json blocks = result_of(engine, 2, "history.load", {{"engine", "claude"}, {"cwd", "/work/app"}, {"sessionId", "s1"}})["result"];
  ASSERT_EQ(blocks.size(), 1u) << blocks.dump();
  EXPECT_EQ(blocks[0]["text"], "valid");
}

// Both panels cut a long first prompt to the same 80 UTF-16 units, never through a surrogate
// pair: an emoji that would not fit whole is left out.
TEST(UsageRoutes, TitlesAreCutAtWholeCharactersInBothPanels) {
  TempDir dir;
  const int64_t now = static_cast<int64_t>(now_ms());
  const std::string prompt = std::string(79, 'a') + "\U0001F600 and more";
  dir.write("home/.claude/projects/-work-app/s1.jsonl",
            to_compact(Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", prompt}}}, {"cwd", "/work/app"},
                            {"timestamp", iso(now - 70'000)}}) + "\n" +
                assistant_open(now - 60'000, "m1", "ok") + "}\n");
  auto engine = EngineProcess::with_temp_home(dir);
  const Json usage = result_of(engine, 1, "usage.stats", Json::object())["result"];
  EXPECT_EQ(usage["windows"]["d30"]["bySession"][0]["title"], std::string(79, 'a'));
  const Json listed = result_of(engine, 2, "history.list", {{"engine", "claude"}})["result"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["title"], std::string(79, 'a'));
  EXPECT_EQ(listed[0]["firstPrompt"], prompt);
}

// A rate-limit cache nested absurdly deep is not read: the value is as if it were absent.
TEST(UsageRoutes, ADeepRateLimitCacheIsIgnored) {
  TempDir dir;
  dir.write("home/.claude/plugins/oh-my-claudecode/.usage-cache-anthropic.json",
            R"({"timestamp":1700000000,"data":{"fiveHourPercent":12,"extra":)" + std::string(100'000, '[') +
                std::string(100'000, ']') + "}}");
  auto engine = EngineProcess::with_temp_home(dir);
  EXPECT_EQ(to_compact(result_of(engine, 1, "usage.cached", Json::object())), R"({"id":1,"result":null})");
  EXPECT_EQ(result_of(engine, 2, "usage.stats", Json::object())["result"]["fileCount"], 0);
}

uint64_t vm_size_bytes(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmSize:");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 7, nullptr, 10) * 1024;
}

// A request that needs more memory than the engine may have fails alone: its reply is the
// service error and the engine goes on serving.
TEST(UsageRoutes, AnAllocationFailureFailsTheRequestNotTheEngine) {
  if (engine_sanitized()) GTEST_SKIP() << "sanitizer allocators abort instead of failing an allocation";
  TempDir dir;
  auto engine = EngineProcess::with_temp_home(dir);
  ASSERT_EQ(result_of(engine, 1, "usage.stats", Json::object())["result"]["fileCount"], 0);
  // One 40 MB line: reading it needs a line buffer of 64 MiB.
  dir.write("home/.claude/projects/-work-app/huge.jsonl",
            R"({"type":"user","message":{"content":")" + std::string(40'000'000, 'x') + "\"}}\n");
  const uint64_t vm = vm_size_bytes(engine.pid());
  ASSERT_GT(vm, 0u);
  const struct rlimit limit = {vm + (16u << 20), vm + (16u << 20)};
  ASSERT_EQ(::prlimit(engine.pid(), RLIMIT_AS, &limit, nullptr), 0);

  EXPECT_EQ(to_compact(result_of(engine, 2, "usage.stats", Json::object())),
            R"({"id":2,"error":{"code":"service_error","message":"Service operation failed"}})");
  EXPECT_EQ(result_of(engine, 3, "engine.hello", Json::object())["result"]["protocolVersion"], 1);
  EXPECT_EQ(result_of(engine, 4, "usage.cached", Json::object())["result"], nullptr);
}

}  // namespace
}  // namespace tavik::test
