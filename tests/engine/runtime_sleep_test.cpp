// The idle timer on the runtime's own clock, moved by the test: a panel sleeps when its limit has
// passed since the last thing that happened on it, not a moment before, and its agent ends.
#include <gtest/gtest.h>

#include "engine/runtime_harness.hpp"

namespace tavik::runtime {
namespace {

using namespace std::chrono_literals;
using test::RuntimeHarness;
using test::text_of;
constexpr uint64_t kPanel = RuntimeHarness::kPanel;

bool is_sleeping(const Event& e) { return e.kind == EventKind::Status && e.string_field("status") == "Sleeping"; }

TEST(RuntimeSleepTest, APanelSleepsWhenItsLimitHasPassedSinceItsLastActivityAndNotBefore) {
  RuntimeHarness h;
  StartCommand start = h.start_command();
  start.idle_seconds = 30;
  h.send(start);
  ASSERT_TRUE(h.wait_for(EventKind::Started));
  ASSERT_TRUE(tavik::test::wait_until([] { return tavik::test::own_children().size() == 1; }));

  // 20 s in, the host asks something of the panel (a mode switch, which the agent confirms): the
  // 30 s start again from there.
  h.advance(20s);
  h.send(SetModeCommand{kPanel, "plan"});
  ASSERT_TRUE(h.wait_for(EventKind::Mode));
  h.advance(20s);
  EXPECT_FALSE(h.wait_index(is_sleeping, 0, 300ms));
  h.advance(10s);
  auto slept = h.wait_index(is_sleeping, 0, 5s);
  ASSERT_TRUE(slept);
  EXPECT_EQ(text_of(h.events()[*slept]), R"({"type":"status","dispatch_id":0,"panel":7,"status":"Sleeping"})");
  // Its agent ends, asked to: the host hears of no exit.
  EXPECT_TRUE(tavik::test::wait_until([] { return tavik::test::own_children().empty(); }));
  EXPECT_TRUE(h.of(EventKind::Exit).empty());

  // Asleep, it has no deadline: however long it stays so, nothing more happens.
  const size_t seen = h.events().size();
  h.advance(1h);
  EXPECT_FALSE(h.wait_index([](const Event&) { return true; }, seen, 300ms));
}

}  // namespace
}  // namespace tavik::runtime
