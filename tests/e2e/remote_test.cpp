// agent.remote through the engine binary: Claude Code panels with the scripted fake (answers,
// the agent's refusal, a panel stopped or an agent gone with a request open), an Antigravity
// panel, and the real Claude Code without a login.
#include <gtest/gtest.h>

#include "e2e/agent_frames.hpp"
#include "support/real_agents.hpp"

namespace tavik::test {
namespace {

constexpr std::string_view kNoSubscription =
    "Remote Control requires a claude.ai subscription. Run `claude auth login` to sign in with your "
    "claude.ai account.";

Json start_params(std::string_view panel, std::string_view engine, const std::string& cwd, const std::string& executable,
                  std::string_view mode) {
  return Json{{"panelId", panel}, {"engine", engine}, {"cwd", cwd}, {"executable", executable}, {"mode", mode}};
}

Json remote_params(std::string_view panel, bool enabled) { return Json{{"panelId", panel}, {"enabled", enabled}}; }

// Remote-control requests the fake Claude Code has read so far.
size_t written_requests(const AgentEngine& e) {
  const std::string log = read_file(e.dir().path() / "claude.log");
  size_t n = 0;
  for (size_t at = log.find("\"subtype\":\"remote_control\""); at != std::string::npos;
       at = log.find("\"subtype\":\"remote_control\"", at + 1))
    ++n;
  return n;
}

TEST(RemoteEndToEnd, ClaudeCodePanelsCarryTheSwitchAndAnswerEveryRequestOnce) {
  AgentEngine e;
  std::string scenario = R"(
on control_request remote_control
  respond {"session_url":"https://claude.ai/code/e2e"}
on control_request remote_control
  print {"type":"system","subtype":"bridge_state","state":"failed","detail":"DETAIL","failure_kind":"terminal"}
  respond-error DETAIL
on control_request remote_control
  none
)";
  for (size_t at = scenario.find("DETAIL"); at != std::string::npos; at = scenario.find("DETAIL"))
    scenario.replace(at, 6, kNoSubscription);
  e.write("claude.txt", scenario);
  ASSERT_EQ(e.call("agent.start", start_params("c1", "claude", e.project(), kFakeClaudeBin, "approve")),
            (Json{{"ok", true}}));

  EXPECT_EQ(e.call("agent.remote", Json{{"panelId", "c1"}, {"enabled", true}, {"name", "Desk"}}),
            (Json{{"ok", true}, {"sessionUrl", "https://claude.ai/code/e2e"}}));
  EXPECT_EQ(e.call("agent.remote", remote_params("c1", true)), (Json{{"ok", false}, {"error", kNoSubscription}}));

  // Never answered, then the panel is stopped: the host's request is cancelled with the session.
  const uint64_t open = e.send("agent.remote", remote_params("c1", true));
  ASSERT_TRUE(wait_until([&] { return written_requests(e) == 3; }));
  const uint64_t stop = e.send("agent.stop", Json{{"panelId", "c1"}});
  auto cancelled = e.reply(open);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(to_compact(*cancelled), R"({"id":)" + std::to_string(open) +
                                        R"(,"error":{"code":"cancelled","message":"Session stopped"}})");
  EXPECT_EQ(e.result(stop), (Json{{"stopped", true}}));

  // An agent that ends with a request open: the request ends with it, and the panel has no live
  // agent to ask afterwards.
  e.write("claude.txt", "on control_request remote_control\n  exit 1\n");
  ASSERT_EQ(e.call("agent.start", start_params("c2", "claude", e.project(), kFakeClaudeBin, "approve")),
            (Json{{"ok", true}}));
  EXPECT_EQ(e.call("agent.remote", remote_params("c2", true)), (Json{{"ok", false}, {"error", "session stopped"}}));
  EXPECT_TRUE(e.wait_event("exit", "c2"));
  EXPECT_EQ(e.call("agent.remote", remote_params("c2", false)), (Json{{"ok", false}, {"error", "no live session"}}));

  // Antigravity has no remote control.
  ASSERT_EQ(e.call("agent.start", start_params("a1", "antigravity", e.project(), kFakeAgyBin, "plan")),
            (Json{{"ok", true}}));
  EXPECT_EQ(e.call("agent.remote", remote_params("a1", true), 2s),
            (Json{{"ok", false}, {"error", "Remote Control is not supported by this agent"}}));
}

TEST(RemoteEndToEnd, TheRealClaudeCodeWithoutALoginAnswersClearly) {
  const auto claude = real_claude();
  if (!claude) GTEST_SKIP() << kRealAgentMissing;
  AgentEngine e;
  ASSERT_EQ(e.call("agent.start", start_params("real", "claude", e.project(), *claude, "approve"), 60s),
            (Json{{"ok", true}}));
  const Json on = e.call("agent.remote", remote_params("real", true), 60s);
  EXPECT_EQ(on["ok"], false);
  ASSERT_TRUE(on["error"].is_string());
  EXPECT_NE(on["error"].get<std::string>().find("Remote Control"), std::string::npos) << to_compact(on);
  EXPECT_EQ(e.call("agent.remote", remote_params("real", false), 60s), (Json{{"ok", true}}));
  EXPECT_EQ(e.call("agent.stop", Json{{"panelId", "real"}}), (Json{{"stopped", true}}));
  EXPECT_TRUE(wait_until([&] { return e.engine_children().empty(); }, 15s));
}

}  // namespace
}  // namespace tavik::test
