// agent.title and agent.slashCommands through the engine binary: answered from a session of
// their own that sends no event frames and counts toward the session limit only until it has
// answered; the real Claude Code without a login gives no title, in time, and leaves nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "e2e/agent_frames.hpp"
#include "support/real_agents.hpp"

namespace tavik::test {
namespace {

// Every title request carries the same prompt; only the engine name and executable vary.
Json title_params(const AgentEngine& e, std::string_view engine, const std::string& executable) {
  return Json{{"cwd", e.project()},
              {"executable", executable},
              {"engine", engine},
              {"prompt", "the login test fails about half the time on CI, can you look?"}};
}

// Looks only at frames from index `from` on, so frames sent before the mark are ignored.
bool has_event(const AgentEngine& e, size_t from) {
  for (size_t i = from; i < e.frames().size(); ++i)
    if (e.frames()[i].contains("event")) return true;
  return false;
}

TEST(TitleEndToEnd, TitlesAndSlashCommandsAreRepliesWithoutEvents) {
  AgentEngine e;
  // The expected title below has the quotes, the asterisks and the trailing period removed.
  e.write("title.json", R"({"answer":"\"Fix flaky *login* test\"."})");
  e.write("home/.claude/commands/deploy.md", "# Ship it\n");
  e.write("project/.claude/commands/git/commit.md", "Commit the work\n");
  // Records where the frames stand now, so `has_event` checks only what these calls produce.
  const size_t from = e.mark();

  EXPECT_EQ(e.call("agent.title", title_params(e, "claude", kFakeTitleBin)), "Fix flaky login test");
  // Antigravity answers in stream-JSON deltas.
  EXPECT_EQ(e.call("agent.title", title_params(e, "antigravity", kFakeTitleBin)), "Fix flaky login test");
  const Json commands =
      e.call("agent.slashCommands", Json{{"cwd", e.project()}, {"executable", kFakeTitleBin}});
  std::vector<std::string> names;
  for (const auto& c : commands) names.push_back(c["name"].get<std::string>());
  // The built-in names come first, then the global command, then the project one. A command in a
  // subfolder is named folder:file, so git/commit.md becomes "git:commit".
  EXPECT_EQ(names, (std::vector<std::string>{"compact", "context", "goal", "usage", "deploy", "git:commit"}));
  // The description is the heading text without '#', and a command from the home folder has scope
  // "global".
  EXPECT_EQ(commands[4], (Json{{"name", "deploy"}, {"description", "Ship it"}, {"scope", "global"}}));

  EXPECT_FALSE(has_event(e, from));
  // Once the replies are in, no child process of the engine is left.
  EXPECT_TRUE(wait_until([&] { return e.engine_children().empty(); }));
}

TEST(TitleEndToEnd, ATitlesSessionCountsTowardTheLimitUntilItHasAnswered) {
  AgentEngine e;
  e.write("title.json", R"({"answer":"Slow title","sleepMs":500})");
  // 63 sessions (Antigravity launches nothing until a turn).
  std::vector<uint64_t> starts;
  // All 63 starts are sent before any reply is read, then each must succeed.
  for (int i = 0; i < 63; ++i)
    starts.push_back(e.send("agent.start", Json{{"panelId", "p" + std::to_string(i)},
                                                {"engine", "antigravity"},
                                                {"cwd", e.project()},
                                                {"executable", kFakeAgyBin},
                                                {"mode", "plan"}}));
  for (uint64_t id : starts) ASSERT_EQ(e.result(id, 60s), (Json{{"ok", true}}));

  const Json last_start{{"panelId", "p63"},
                        {"engine", "antigravity"},
                        {"cwd", e.project()},
                        {"executable", kFakeAgyBin},
                        {"mode", "plan"}};
  // The title request is sent without waiting for its reply, so it is still in flight when the
  // next start arrives.
  const uint64_t title = e.send("agent.title", title_params(e, "claude", kFakeTitleBin));
  auto refused = e.reply(e.send("agent.start", last_start));
  ASSERT_TRUE(refused);
  // While the title session is running, the 64th start is refused.
  EXPECT_EQ((*refused)["error"], (Json{{"code", "invalid_request"}, {"message", "Too many sessions"}}));
  EXPECT_EQ(e.result(title), "Slow title");
  // Once the title has answered, the same start is accepted.
  EXPECT_EQ(e.call("agent.start", last_start), (Json{{"ok", true}}));
}

// Processes whose working directory is a title run's throw-away folder.
size_t title_runs_alive() {
  // Entries whose cwd link cannot be read, such as files or processes that went away, set `ec` and
  // are not counted.
  size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", ec);
    if (!ec && cwd.filename().string().starts_with("tavik-title-")) ++n;
  }
  return n;
}

TEST(TitleEndToEnd, TheRealClaudeCodeWithoutALoginGivesNoTitleInTimeAndLeavesNothing) {
  const auto claude = real_claude();
  // The test is skipped when no real Claude Code binary is found.
  if (!claude) GTEST_SKIP() << kRealAgentMissing;
  AgentEngine e;
  const auto started = std::chrono::steady_clock::now();
  // Without a login there is no title, and the result is null.
  EXPECT_EQ(e.call("agent.title", title_params(e, "claude", *claude), 60s), Json(nullptr));
  // The run's own limit is 25 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // Neither an engine child nor any process in a title run's folder may remain.
  EXPECT_TRUE(wait_until([&] { return e.engine_children().empty() && title_runs_alive() == 0; }));
}

}  // namespace
}  // namespace tavik::test
