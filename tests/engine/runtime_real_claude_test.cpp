// The runtime with the real Claude Code agent (installed by scripts/install-agents), in a
// temporary home without a login: what a user without a login sees.
#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/runtime_harness.hpp"
#include "support/real_agents.hpp"

namespace tavik::runtime {
namespace {

using namespace std::chrono_literals;
using test::RuntimeHarness;

TEST(RuntimeRealClaudeTest, WithoutALoginTheTurnFailsWithTheAgentsWordsAndNothingIsLeft) {
  const auto claude = tavik::test::real_claude();
  if (!claude) GTEST_SKIP() << tavik::test::kRealAgentMissing;
  {
    RuntimeHarness h("", *claude);
    ASSERT_EQ(h.start(), (Json{{"ok", true}}));
    h.send(h.send_command(3, "Say hello"));
    auto complete = h.wait_index([](const Event& e) { return e.kind == EventKind::TurnComplete; }, 0, 90s);
    ASSERT_TRUE(complete);
    EXPECT_EQ(h.events()[*complete].body["outcome"], "failed");
    ASSERT_TRUE(h.wait_status("Ready"));
    auto sessions = h.of(EventKind::Session);
    ASSERT_FALSE(sessions.empty());
    EXPECT_GE(h.of(EventKind::Meta).size(), 2u);  // the start's, then the agent's own
    bool told = false;
    for (const auto& e : h.events()) {
      if (e.kind != EventKind::Text && e.kind != EventKind::Error) continue;
      const auto words = e.kind == EventKind::Text ? e.string_field("text") : e.string_field("message");
      told |= words && words->find("Not logged in") != std::string_view::npos;
    }
    EXPECT_TRUE(told);

    // Live mode switches are confirmed by the agent itself. As root the agent refuses to skip
    // permissions, and the host learns the mode still in force.
    const size_t mark = h.events().size();
    h.send(SetModeCommand{RuntimeHarness::kPanel, "plan"});
    auto plan = h.wait_index([](const Event& e) { return e.kind == EventKind::Mode; }, mark, 30s);
    ASSERT_TRUE(plan);
    EXPECT_EQ(h.events()[*plan].string_field("mode"), "plan");
    h.send(SetModeCommand{RuntimeHarness::kPanel, "bypass"});
    auto bypass = h.wait_index([](const Event& e) { return e.kind == EventKind::Mode; }, *plan + 1, 30s);
    ASSERT_TRUE(bypass);
    if (::geteuid() == 0) {
      EXPECT_EQ(h.events()[*bypass].string_field("mode"), "plan");
      EXPECT_EQ(h.events()[*bypass - 1].kind, EventKind::Error);
    } else {
      EXPECT_EQ(h.events()[*bypass].string_field("mode"), "bypass");
    }
    h.send(StopCommand{RuntimeHarness::kPanel});
  }
  EXPECT_TRUE(tavik::test::wait_until([] { return tavik::test::own_children().empty(); }));
}

}  // namespace
}  // namespace tavik::runtime
