// The history methods through the engine binary: routing, parameters and the combined listing.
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

  Json call(std::string_view method, const Json& params) {
    const uint64_t id = next_id++;
    EXPECT_TRUE(engine->request(id, method, params));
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
    EXPECT_EQ(call("history.list", params)["error"]["code"], "service_error") << params.dump();
}

TEST_F(HistoryEngine, PageAndLoad) {
  const Json base = {{"engine", "claude"}, {"cwd", "/Users/me/my.app"}, {"sessionId", "newer"}};
  auto load = call("history.load", base);
  ASSERT_TRUE(load["result"].is_array());
  EXPECT_EQ(load["result"].size(), 7u);

  // A string cursor counts as absent: the last page, with no earlier page.
  Json with_string = base;
  with_string["before"] = "123";
  auto page = call("history.page", with_string);
  ASSERT_EQ(page["result"]["blocks"].size(), 7u);
  EXPECT_EQ(page["result"]["before"], nullptr);
  EXPECT_EQ(page["result"]["blocks"][0].begin().key(), "id");

  Json at_zero = base;
  at_zero["before"] = 0;
  EXPECT_EQ(call("history.page", at_zero)["result"], (Json{{"blocks", Json::array()}, {"before", nullptr}}));

  for (const Json& params : {Json{{"cwd", "/p"}, {"sessionId", "s"}},                           // no engine
                             Json{{"engine", "claude"}, {"sessionId", "s"}},                     // no cwd
                             Json{{"engine", "claude"}, {"cwd", "/p"}},                          // no session
                             Json{{"engine", "claude"}, {"cwd", "/p"}, {"sessionId", "../x"}}})  // unsafe id
    EXPECT_EQ(call("history.page", params)["error"]["code"], "service_error") << params.dump();
}

}  // namespace
}  // namespace tavik::test
