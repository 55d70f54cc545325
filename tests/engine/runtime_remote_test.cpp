// Remote control in the runtime: Claude Code requests written to the fake agent and answered by
// its "control_response" lines, the 60 s deadline on the runtime's clock, late answers, the end
// of the panel's agent with requests open, and agents without remote control.
#include <gtest/gtest.h>

#include "engine/runtime_harness.hpp"

namespace tavik::runtime {
namespace {

using namespace std::chrono_literals;
using test::RuntimeHarness;
using test::text_of;
constexpr uint64_t kPanel = RuntimeHarness::kPanel;

constexpr std::string_view kNoSubscription =
    "Remote Control requires a claude.ai subscription. Run `claude auth login` to sign in with your "
    "claude.ai account.";

// Every result for the request so far, in arrival order; tests use its size to show an answer came
// exactly once or not yet.
std::vector<Event> results(RuntimeHarness& h, uint64_t request_id) {
  std::vector<Event> out;
  for (const auto& e : h.of(EventKind::RemoteControlResult))
    if (e.request_id() == request_id) out.push_back(e);
  return out;
}

// Waits for the first result with this request id and returns a copy, or nothing if none arrives
// in time.
std::optional<Event> wait_result(RuntimeHarness& h, uint64_t request_id) {
  auto i = h.wait_index(
      [&](const Event& e) { return e.kind == EventKind::RemoteControlResult && e.request_id() == request_id; });
  if (!i) return std::nullopt;
  return h.events()[*i];
}

// A request the loop answers at once (no such panel): once its answer is in, the loop has gone
// round at least once more since the last one.
void loop_round(RuntimeHarness& h, uint64_t marker) {
  h.send(RemoteControlCommand{99, marker, true, std::nullopt});
  // An ASSERT failure here ends only this helper; the calling test goes on.
  ASSERT_TRUE(wait_result(h, marker));
}

// The three rules answer the three requests in turn: success with a session URL, then a failure
// preceded by a bridge_state line, then an empty success.
TEST(RuntimeRemoteTest, ClaudeCodeRequestsCarryTheSwitchAndTheAgentsAnswerComesBack) {
  // The agent's refusal when no one is logged in, as the real one words it.
  std::string scenario = R"(
on control_request remote_control
  respond {"session_url":"https://claude.ai/code/session-1"}
on control_request remote_control
  print {"type":"system","subtype":"bridge_state","state":"failed","detail":"DETAIL","failure_kind":"terminal"}
  respond-error DETAIL
on control_request remote_control
  respond {}
)";
  // Each pass searches again from the start; it ends because the inserted text contains no DETAIL,
  // and 6 is the length of DETAIL.
  for (size_t at = scenario.find("DETAIL"); at != std::string::npos; at = scenario.find("DETAIL"))
    scenario.replace(at, 6, kNoSubscription);
  RuntimeHarness h(scenario);
  ASSERT_EQ(h.start(), (Json{{"ok", true}}));

  // The name is written trimmed of its surrounding dashes and spaces, and session_url comes back
  // as sessionUrl.
  h.send(RemoteControlCommand{kPanel, 41, true, std::string("-- My laptop --")});
  auto on = wait_result(h, 41);
  ASSERT_TRUE(on);
  EXPECT_EQ(text_of(*on),
            R"({"type":"remote_control_result","request_id":41,"panel":7,"result":{"ok":true,"sessionUrl":"https://claude.ai/code/session-1"}})");

  // With no name given, the written request carries the name Tavik, as the log check below shows.
  h.send(RemoteControlCommand{kPanel, 42, true, std::nullopt});
  auto refused = wait_result(h, 42);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body["result"], (Json{{"ok", false}, {"error", kNoSubscription}}));

  // Switching off leaves the given name out of the request, and the agent's empty answer becomes
  // ok true.
  h.send(RemoteControlCommand{kPanel, 43, false, std::string("ignored")});
  auto off = wait_result(h, 43);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->body["result"], (Json{{"ok", true}}));

  std::vector<std::string> written;
  for (const auto& l : h.log_lines())
    if (l.find("remote_control") != std::string::npos) written.push_back(l);
  // Request ids are counted per panel: panel 7's three requests become remote-7-1, remote-7-2 and
  // remote-7-3.
  EXPECT_EQ(written, (std::vector<std::string>{
                         R"({"type":"control_request","request_id":"remote-7-1","request":{"subtype":"remote_control","enabled":true,"name":"My laptop"}})",
                         R"({"type":"control_request","request_id":"remote-7-2","request":{"subtype":"remote_control","enabled":true,"name":"Tavik"}})",
                         R"({"type":"control_request","request_id":"remote-7-3","request":{"subtype":"remote_control","enabled":false}})",
                     }));
  // The agent's own report of the failed bridge shows nothing beside the answer.
  EXPECT_TRUE(h.of(EventKind::Error).empty());
}

TEST(RuntimeRemoteTest, AnUnansweredRequestExpiresAfterSixtySecondsAndItsLateAnswerIsIgnored) {
  RuntimeHarness h(R"(
on control_request remote_control
  none
on user
  print {"type":"control_response","response":{"subtype":"success","request_id":"remote-7-1","response":{"session_url":"https://claude.ai/code/late"}}}
  turn Done.
)");
  ASSERT_EQ(h.start(), (Json{{"ok", true}}));
  h.send(RemoteControlCommand{kPanel, 50, true, std::nullopt});
  // Waits until the request has reached the agent, so its 60 s count has begun before the clock
  // moves.
  ASSERT_TRUE(h.wait_logged("remote_control"));

  h.advance(59s);
  // Two rounds make sure at least one full loop round ran after the clock moved, so no result here
  // means 59 s is not yet past the deadline.
  loop_round(h, 901);
  loop_round(h, 902);
  EXPECT_TRUE(results(h, 50).empty());

  // 59 + 2 = 61 s, past the 60 s deadline, so the next round answers with the expiry error.
  h.advance(2s);
  auto expired = wait_result(h, 50);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->body["result"], (Json{{"ok", false}, {"error", "no response from CLI (Claude Code too old?)"}}));

  // The agent's answer comes with the next turn's lines: too late, and nothing else is lost.
  h.send(h.send_command(8));
  ASSERT_TRUE(h.wait_status("Ready"));
  // The late control_response for remote-7-1 adds no second result, and the turn still ends in
  // success.
  EXPECT_EQ(results(h, 50).size(), 1u);
  EXPECT_EQ(h.of(EventKind::TurnComplete).at(0).body["outcome"], "success");
}

TEST(RuntimeRemoteTest, OpenRequestsEndWithTheirAgentAndAgentsWithoutRemoteControlAreRefusedAtOnce) {
  {
    SCOPED_TRACE("stop");
    // With none, the agent never answers, so the request stays open until the stop.
    RuntimeHarness h("on control_request remote_control\n  none\n");
    ASSERT_EQ(h.start(), (Json{{"ok", true}}));
    h.send(RemoteControlCommand{kPanel, 60, true, std::nullopt});
    ASSERT_TRUE(h.wait_logged("remote_control"));
    h.send(StopCommand{kPanel});
    auto stopped = wait_result(h, 60);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->body["result"], (Json{{"ok", false}, {"error", "session stopped"}}));
    // After the stop the panel has no agent, so a new request is refused at once while request 60
    // keeps its single result.
    h.send(RemoteControlCommand{kPanel, 61, true, std::nullopt});
    auto gone = wait_result(h, 61);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->body["result"], (Json{{"ok", false}, {"error", "no live session"}}));
    EXPECT_EQ(results(h, 60).size(), 1u);
  }
  {
    SCOPED_TRACE("exit");
    // The agent exits on receiving the request, which ends the open request with the same answer a
    // stop gives.
    RuntimeHarness h("on control_request remote_control\n  exit 1\n");
    ASSERT_EQ(h.start(), (Json{{"ok", true}}));
    h.send(RemoteControlCommand{kPanel, 70, true, std::nullopt});
    auto ended = wait_result(h, 70);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->body["result"], (Json{{"ok", false}, {"error", "session stopped"}}));
    // Waits for the exit event so the next request is sure to meet no live session.
    ASSERT_TRUE(h.wait_for(EventKind::Exit));
    h.send(RemoteControlCommand{kPanel, 71, false, std::nullopt});
    auto gone = wait_result(h, 71);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->body["result"], (Json{{"ok", false}, {"error", "no live session"}}));
  }
  {
    SCOPED_TRACE("antigravity");
    // The antigravity provider has no remote control, so the request is refused at once.
    RuntimeHarness h("", std::string(TAVIK_FIXTURE_BIN_DIR) + "/fake_agy");
    auto start = h.start_command("plan");
    start.provider = "antigravity";
    h.send(start);
    ASSERT_TRUE(h.wait_for(EventKind::Started));
    h.send(RemoteControlCommand{kPanel, 80, true, std::nullopt});
    auto refused = wait_result(h, 80);
    ASSERT_TRUE(refused);
    EXPECT_EQ(text_of(*refused),
              R"({"type":"remote_control_result","request_id":80,"panel":7,"result":{"ok":false,"error":"Remote Control is not supported by this agent"}})");
  }
}

}  // namespace
}  // namespace tavik::runtime
