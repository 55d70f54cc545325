// The engine binary with the real Claude Code agent (installed by scripts/install-agents) as the
// panel's executable, in a temporary home without a login: what a user without a login sees.
#include <gtest/gtest.h>

#include "support/real_agents.hpp"
#include "support/session_engine.hpp"

namespace tavik::test {
namespace {

using namespace std::chrono_literals;

TEST(SessionRealClaude, WithoutALoginTheTurnFailsWithTheAgentsWordsAndNothingIsLeft) {
  const auto claude = real_claude();
  if (!claude) GTEST_SKIP() << kRealAgentMissing;
  SessionEngine s;
  ASSERT_EQ(s.start(1, "p", *claude), (Json{{"ok", true}}));
  EXPECT_EQ(s.lines()[0], R"({"event":{"type":"meta","meta":{"model":"","permissionMode":"approve"},"panelId":"p"}})");

  const size_t mark = s.lines().size();
  s.request(2, "agent.send", Json{{"panelId", "p"}, {"text", "Say hello"}});
  auto sent = s.reply(2);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["result"]["accepted"], true);
  auto complete = s.wait_event("p", "turn_complete", mark, 120s);
  ASSERT_TRUE(complete);
  ASSERT_TRUE(s.wait_status("p", "Ready", *complete));

  // The agent's own init, with the first turn: its model and its session.
  auto meta = s.wait_event("p", "meta", mark, 0ms);
  ASSERT_TRUE(meta);
  const Json agent_meta = (*try_parse_json(s.lines()[*meta]))["event"]["meta"];
  EXPECT_EQ(agent_meta["permissionMode"], "approve");
  EXPECT_TRUE(agent_meta["model"].is_string() && !agent_meta["model"].get<std::string>().empty()) << agent_meta.dump();
  auto session = s.wait_event("p", "session", mark, 0ms);
  ASSERT_TRUE(session);
  EXPECT_LT(*session, *complete);

  EXPECT_EQ((*try_parse_json(s.lines()[*complete]))["event"]["outcome"], "failed");
  bool told = false;
  for (size_t i = mark; i < s.lines().size(); ++i) {
    auto frame = try_parse_json(s.lines()[i]);
    const Json* e = frame ? member(*frame, "event") : nullptr;
    if (!e) continue;
    const auto type = member_string(*e, "type");
    const auto words = type == "text" ? member_string(*e, "text") : type == "error" ? member_string(*e, "message") : std::nullopt;
    told |= words && words->find("Not logged in") != std::string_view::npos;
  }
  EXPECT_TRUE(told) << "no \"Not logged in\" text or error";

  s.engine().close_input();
  EXPECT_EQ(s.engine().wait_exit(30s), 0);
  EXPECT_TRUE(s.no_agent_left(30s));
}

}  // namespace
}  // namespace tavik::test
