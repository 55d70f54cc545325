// The history methods through the engine binary: routing, parameters, the combined listing and
// tool inputs nested deep.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"

namespace tavik::test {
namespace {

constexpr int64_t kMarch1At10 = 1740823200000;  // 2025-03-01T10:00:00Z
const char* kCodexId = "0199aaaa-bbbb-4ccc-8ddd-eeeeffff0000";

void set_mtime(const std::filesystem::path& p, int64_t ms) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

struct HistoryEngine : ::testing::Test {
  TempDir dir;
  std::optional<EngineProcess> engine;
  uint64_t next_id = 1;

  void SetUp() override {
    const std::string claude = read_file(fixture_source("history/claude-session.jsonl"));
    // Two Claude sessions around the Codex one (whose newest record is 10:05:02).
    set_mtime(dir.write("home/.claude/projects/-Users-me-my-app/newer.jsonl", claude), kMarch1At10 + 600'000);
    set_mtime(dir.write("home/.claude/projects/-Users-me-my-app/older.jsonl", claude), kMarch1At10);
    dir.write(std::string("home/.codex/sessions/2025/rollout-2025-03-01T10-00-00-") + kCodexId + ".jsonl",
              read_file(fixture_source("history/codex-rollout.jsonl")));
    engine.emplace(EngineProcess::with_temp_home(dir));
  }

  // `checked` false sends a request that breaks the protocol schema on purpose.
  Json call(std::string_view method, const Json& params, bool checked = true) {
    const uint64_t id = next_id++;
    EXPECT_TRUE(checked ? engine->request(id, method, params) : engine->request_unchecked(id, method, params));
    auto reply = engine->read_reply(id, std::chrono::seconds(30));
    EXPECT_TRUE(reply.has_value()) << method;
    return reply.value_or(Json());
  }
};

std::vector<std::string> ids(const Json& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s["engine"].get<std::string>() + ":" + s["sessionId"].get<std::string>());
  return out;
}

TEST_F(HistoryEngine, ListMixesBothEnginesNewestFirst) {
  auto all = call("history.list", Json::object());
  EXPECT_EQ(ids(all["result"]), (std::vector<std::string>{"claude:newer", std::string("codex:") + kCodexId, "claude:older"}));

  auto codex = call("history.list", {{"engine", "codex"}, {"cwd", "/work/proj"}});
  EXPECT_EQ(ids(codex["result"]), (std::vector<std::string>{std::string("codex:") + kCodexId}));
  // Codex rollouts of another project are left out.
  EXPECT_EQ(call("history.list", {{"engine", "codex"}, {"cwd", "/work/other"}})["result"], Json::array());
  // A null engine is the same as none.
  EXPECT_EQ(call("history.list", {{"engine", nullptr}})["result"].size(), 3u);

  for (const Json& params : {Json{{"engine", "gemini"}}, Json{{"cwd", "relative"}}, Json{{"cwd", 5}}})
    EXPECT_EQ(call("history.list", params, false)["error"]["code"], "service_error") << params.dump();
}

TEST_F(HistoryEngine, PageAndLoad) {
  const Json base = {{"engine", "claude"}, {"cwd", "/Users/me/my.app"}, {"sessionId", "newer"}};
  auto load = call("history.load", base);
  ASSERT_TRUE(load["result"].is_array());
  EXPECT_EQ(load["result"].size(), 8u);  // the tool's result among them

  // A string cursor counts as absent: the last page, with no earlier page.
  Json with_string = base;
  with_string["before"] = "123";
  auto page = call("history.page", with_string, false);
  ASSERT_EQ(page["result"]["blocks"].size(), 8u);
  EXPECT_EQ(page["result"]["before"], nullptr);
  EXPECT_EQ(page["result"]["blocks"][0].begin().key(), "id");

  Json at_zero = base;
  at_zero["before"] = 0;
  EXPECT_EQ(call("history.page", at_zero)["result"], (Json{{"blocks", Json::array()}, {"before", nullptr}}));

  for (const Json& params : {Json{{"cwd", "/p"}, {"sessionId", "s"}},                           // no engine
                             Json{{"engine", "claude"}, {"sessionId", "s"}},                     // no cwd
                             Json{{"engine", "claude"}, {"cwd", "/p"}},                          // no session
                             Json{{"engine", "claude"}, {"cwd", "/p"}, {"sessionId", "../x"}}})  // unsafe id
    EXPECT_EQ(call("history.page", params, false)["error"]["code"], "service_error") << params.dump();
}

std::string tool_use_line(const std::string& input) {
  return R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"Deep","input":)" + input +
         R"(}]},"timestamp":"2025-03-01T10:00:06Z"})" + "\n";
}

std::string nested(size_t depth) { return std::string(depth, '[') + "0" + std::string(depth, ']'); }

// A tool input nested a thousand deep is shown to a bounded depth with a visible mark, and the
// reply stays small; a record nested deeper than any log holds is skipped like a malformed one.
// Either way the engine lives on.
TEST(HistoryDeep, ToolInputsAreShownToABoundedDepth) {
  TempDir dir;
  const size_t depths[] = {1'000, 4'000, 100'000};
  for (size_t depth : depths)
    dir.write("home/.claude/projects/-work-app/deep" + std::to_string(depth) + ".jsonl",
              R"({"type":"user","message":{"role":"user","content":"go"},"timestamp":"2025-03-01T10:00:05Z"})"
              "\n" + tool_use_line(R"({"a":)" + nested(depth) + R"(,"b":1,"c":2})"));
  auto engine = EngineProcess::with_temp_home(dir);
  uint64_t id = 1;
  for (size_t depth : depths)
    for (const char* method : {"history.page", "history.load"}) {
      ASSERT_TRUE(engine.request(id, method, {{"engine", "claude"}, {"cwd", "/work/app"}, {"sessionId", "deep" + std::to_string(depth)}}));
      auto line = engine.read_line(std::chrono::seconds(30));
      ASSERT_TRUE(line) << method << " " << depth << ": no reply";
      EXPECT_LT(line->size(), 64u * 1024) << method << " " << depth;
      auto reply = try_parse_json(*line);
      ASSERT_TRUE(reply);
      EXPECT_EQ((*reply)["id"], id);
      const Json& result = (*reply)["result"];
      const Json& blocks = result.is_array() ? result : result["blocks"];
      ++id;
      EXPECT_EQ(blocks[0]["text"], "go");
      if (depth > 1'024) {
        EXPECT_EQ(blocks.size(), 1u) << method << " " << depth;
        continue;
      }
      ASSERT_EQ(blocks.size(), 2u) << method << " " << depth;
      const std::string text = blocks[1]["text"].get<std::string>();
      EXPECT_TRUE(text.starts_with("{\n  \"a\": [\n    [\n      [")) << text.substr(0, 40);
      EXPECT_NE(text.find("[…]"), std::string::npos);
      EXPECT_TRUE(text.ends_with("]\n  ],\n  \"b\": 1,\n  \"c\": 2\n}")) << text.substr(text.size() - 40);
    }
}

}  // namespace
}  // namespace tavik::test
