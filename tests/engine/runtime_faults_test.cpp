// A Claude Code panel whose agent misbehaves or goes away: ignored interrupts, an agent that exits
// in the middle of a turn, refused mode changes, failed results, bad output, an agent that stops
// reading or writing, and the children left after the runtime lets go of them (none).
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/runtime_harness.hpp"

namespace tavik::runtime {
namespace {

using namespace std::chrono_literals;
using test::RuntimeHarness;
using test::text_of;
constexpr uint64_t kPanel = RuntimeHarness::kPanel;

// Also matching the dispatch id tells statuses of different dispatches apart, e.g. Ready for 41
// versus an `Exited (-1)` reported with dispatch 0.
bool is_status(const Event& e, std::string_view text, uint64_t dispatch_id) {
  return e.kind == EventKind::Status && e.string_field("status") == text && e.dispatch_id() == dispatch_id;
}

// Searches from the first event, so a completion that arrived before the call still counts.
// Returns a copy, or nullopt once `limit` of real time has passed.
std::optional<Event> turn_complete(RuntimeHarness& h, uint64_t generation, std::chrono::milliseconds limit = 20s) {
  auto i = h.wait_index(
      [&](const Event& e) { return e.kind == EventKind::TurnComplete && e.dispatch_id() == generation; }, 0, limit);
  if (!i) return std::nullopt;
  return h.events()[*i];
}

// Goes through `of`, which pumps pending events first, so the count includes everything received
// so far.
size_t count_kind(RuntimeHarness& h, EventKind kind) { return h.of(kind).size(); }

// `rfind(prefix, 0) == 0` is a prefix test. Since the fake logs one `ARGS` line per launch, this
// counts agent launches.
size_t launches(const RuntimeHarness& h) {
  const auto log = h.log_lines();
  return std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("ARGS", 0) == 0; });
}

// The fake answers the interrupt but never ends the turn. The runtime must then close the turn
// itself, and only once five seconds have passed on its own clock, not on real time.
TEST(RuntimeFaultsTest, AnInterruptTheAgentIgnoresCompletesTheTurnAfterFiveSecondsOfTheClock) {
  RuntimeHarness h(R"(
on user
  init
  text Partial answer
  tool-use Bash {"command":"rm -rf build"}
  ask-permission Bash {"command":"rm -rf build"}
on control_request interrupt
  respond {"still_queued":[]}
on control_response
  none
)");
  ASSERT_EQ(h.start(), (Json{{"ok", true}}));
  h.send(h.send_command(41));
  // A permission request is pending when the interrupt arrives, which the runtime must deny
  // towards the agent and withdraw from the host.
  ASSERT_TRUE(h.wait_for(EventKind::Permission));
  h.send(InterruptCommand{kPanel});
  // The held request is refused towards the agent and withdrawn; the agent is asked to stop.
  ASSERT_TRUE(h.wait_logged(R"("request_id":"native-7","request":{"subtype":"interrupt"})"));
  ASSERT_TRUE(h.wait_logged(R"("response":{"behavior":"deny","message":"Turn interrupted","toolUseID":"toolu_fake_1"})"));
  ASSERT_TRUE(h.wait_for(EventKind::RequestCancelled));

  // Not before the grace has passed on the runtime's clock.
  h.advance(3s);
  // 3 s of advanced time is under the grace; the short 300 ms limit keeps this negative check from
  // waiting the default 20 s.
  EXPECT_FALSE(turn_complete(h, 41, 300ms));
  // 3 s + 2.1 s = 5.1 s, past the five-second grace, so the completion is now due.
  h.advance(2100ms);
  auto complete = turn_complete(h, 41);
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->body["outcome"], "interrupted");
  EXPECT_EQ(complete->body["response_received"], true);
  ASSERT_TRUE(h.wait_index([](const Event& e) { return is_status(e, "Ready", 41); }));
  // One completion and one stats event: a late turn end from the agent must not produce a second
  // pair.
  EXPECT_EQ(count_kind(h, EventKind::TurnComplete), 1u);
  EXPECT_EQ(count_kind(h, EventKind::TurnStats), 1u);
}

// The fake raises a permission request, then exits with code 3. The turn must fail with reason
// process-exit, and the next send must launch a new agent.
TEST(RuntimeFaultsTest, AnAgentThatExitsMidTurnEndsTheTurnAndTheNextSendRelaunches) {
  RuntimeHarness h(R"(
on user
  init
  tool-use Bash {"command":"make"}
  ask-permission Bash {"command":"make"}
  sleep 100
  stderr boom
  exit 3
)");
  ASSERT_EQ(h.start(), (Json{{"ok", true}}));
  h.send(h.send_command(51));
  auto ready = h.wait_index([](const Event& e) { return is_status(e, "Ready", 51); });
  ASSERT_TRUE(ready);
  std::vector<std::string> tail;
  // Keeps only the cancellation, exit, status and completion events, in arrival order, for one
  // whole-list comparison.
  for (const auto& e : h.events()) {
    if (e.kind == EventKind::RequestCancelled || e.kind == EventKind::Exit || e.kind == EventKind::Status ||
        e.kind == EventKind::TurnComplete)
      tail.push_back(text_of(e));
    if (e.kind == EventKind::TurnComplete) {
      EXPECT_TRUE(e.body["duration_ms"].is_number_unsigned());
      // The real duration varies from run to run. The completion is rebuilt with duration 0 and no
      // cost, keeping its outcome, `response_received` and failure reason, so the exact line can
      // be compared.
      tail.back() = text_of(Event::turn_complete(kPanel, 51, std::string(*e.string_field("outcome")),
                                                 e.body["response_received"].get<bool>(), std::nullopt, 0,
                                                 std::string(e.string_field("failure_reason").value_or(""))));
    }
  }
  // Order matters: the pending request is cancelled before the exit is reported, exit code 3 shows
  // as "Exited (3)", and Ready comes only after the failed completion.
  const std::vector<std::string> expected = {
                      R"({"type":"status","dispatch_id":51,"panel":7,"status":"Starting"})",
                      R"({"type":"status","dispatch_id":51,"panel":7,"status":"Running"})",
                      R"({"type":"request_cancelled","panel":7,"request_id":"fake-req-1"})",
                      R"({"type":"exit","panel":7,"code":3})",
                      R"x({"type":"status","dispatch_id":51,"panel":7,"status":"Exited (3)"})x",
                      R"({"type":"turn_complete","panel":7,"dispatch_id":51,"outcome":"failed","response_received":false,"cost_usd":null,"duration_ms":0,"failure_reason":"process-exit"})",
                      R"({"type":"status","dispatch_id":51,"panel":7,"status":"Ready"})",
  };
  EXPECT_EQ(tail, expected);
  auto stats = h.of(EventKind::TurnStats);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].body["stats"]["failureReason"], "process-exit");

  // Only agents launched from now on read this scenario, so the relaunch for dispatch 52 ends its
  // turn normally.
  h.rewrite_scenario("on user\n  turn Back again.\n");
  h.send(h.send_command(52));
  auto second = turn_complete(h, 52);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body["outcome"], "success");
  // Two launches: the agent that exited and the one started for dispatch 52.
  EXPECT_EQ(launches(h), 2u);
}

TEST(RuntimeFaultsTest, AModeTheAgentRefusesIsReportedWithTheModeStillInForce) {
  // The two handlers for `set_permission_mode` answer in turn: the first request is refused, the
  // second accepted with plan.
  RuntimeHarness h(R"(
on control_request set_permission_mode
  respond-error Cannot set permission mode to bypassPermissions because the session was not launched with --dangerously-skip-permissions
on control_request set_permission_mode
  respond {"mode":"plan"}
on user
  init
  sleep 50
  exit 0
)");
  ASSERT_EQ(h.start("approve"), (Json{{"ok", true}}));
  h.send(SetModeCommand{kPanel, "bypass"});
  auto refused = h.wait_index([](const Event& e) { return e.kind == EventKind::Mode; });
  ASSERT_TRUE(refused);
  ASSERT_GE(*refused, 1u);
  // The agent's refusal text arrives as an error event immediately before a mode event that still
  // says approve.
  EXPECT_EQ(text_of(h.events()[*refused - 1]),
            R"({"type":"error","panel":7,"message":"Cannot set permission mode to bypassPermissions because the session was not launched with --dangerously-skip-permissions"})");
  EXPECT_EQ(text_of(h.events()[*refused]), R"({"type":"mode","panel":7,"mode":"approve"})");

  h.send(SetModeCommand{kPanel, "plan"});
  // Searching only after the first mode event, so the refused one cannot match.
  auto accepted = h.wait_index([](const Event& e) { return e.kind == EventKind::Mode; }, *refused + 1);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(text_of(h.events()[*accepted]), R"({"type":"mode","panel":7,"mode":"plan"})");

  // The agent goes away; a change without an agent takes effect at once and at the next launch.
  h.send(h.send_command(61));
  ASSERT_TRUE(h.wait_index([](const Event& e) { return e.kind == EventKind::Exit; }));
  // Only a mode event after the exit counts as the immediate answer.
  const size_t mark = h.events().size();
  h.send(SetModeCommand{kPanel, "acceptEdits"});
  auto immediate = h.wait_index([](const Event& e) { return e.kind == EventKind::Mode; }, mark);
  ASSERT_TRUE(immediate);
  EXPECT_EQ(text_of(h.events()[*immediate]), R"({"type":"mode","panel":7,"mode":"acceptEdits"})");
  // The send itself asks for approve, yet the relaunch below must use the acceptEdits mode set
  // while no agent was running.
  h.send(h.send_command(62, "hi", "approve"));
  ASSERT_TRUE(h.wait_logged("ARGS"));
  // The first `ARGS` line is from the original launch, so this waits for a second one.
  ASSERT_TRUE(tavik::test::wait_until([&] { return launches(h) == 2; }));
  const auto log = h.log_lines();
  // Searching from the end finds the last launch, the relaunch.
  const std::string relaunch = *std::find_if(log.rbegin(), log.rend(), [](const std::string& l) { return l.rfind("ARGS", 0) == 0; });
  EXPECT_NE(relaunch.find(R"("--permission-mode","acceptEdits")"), std::string::npos) << relaunch;
}

// A result that carries only errors must fail the turn and pass the agent's text to both
// `send_failed` and `error`, with no `accepted` event.
TEST(RuntimeFaultsTest, AResultWithOnlyErrorsCarriesTheAgentsReason) {
  RuntimeHarness h(R"(
on user
  result-errors No conversation found with session ID: 0f0f
)");
  ASSERT_EQ(h.start(), (Json{{"ok", true}}));
  h.send(h.send_command(71));
  auto complete = turn_complete(h, 71);
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->body["outcome"], "failed");
  EXPECT_EQ(complete->body["response_received"], false);
  auto failed = h.of(EventKind::SendFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(text_of(failed[0]),
            R"({"type":"send_failed","panel":7,"dispatch_id":71,"message":"No conversation found with session ID: 0f0f"})");
  auto errors = h.of(EventKind::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].string_field("message"), "No conversation found with session ID: 0f0f");
  EXPECT_EQ(count_kind(h, EventKind::Accepted), 0u);
}

// Each raw line is malformed in a different way: not JSON, truncated, an array, a bare string, an
// unknown type, mistyped delta fields, a request id containing "..", and a string turn count. None
// may raise an error or a permission, and the turn still succeeds.
TEST(RuntimeFaultsTest, GarbageLinesAreIgnored) {
  RuntimeHarness h(R"(
on user
  init
  raw not json
  raw {"type":
  raw [1,2,3]
  raw "just a string"
  raw {"type":"no_such_kind"}
  raw {"type":"stream_event","event":{"type":"content_block_delta","index":-5,"delta":{"text":7}}}
  raw {"type":"control_request","request_id":"../x","request":{"subtype":"can_use_tool"}}
  raw {"type":"result","num_turns":"many"}
  turn Still fine.
)");
  ASSERT_EQ(h.start(), (Json{{"ok", true}}));
  h.send(h.send_command(81));
  auto complete = turn_complete(h, 81);
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->body["outcome"], "success");
  EXPECT_EQ(count_kind(h, EventKind::Error), 0u);
  EXPECT_EQ(count_kind(h, EventKind::Permission), 0u);
}

TEST(RuntimeFaultsTest, OverlongOutputEndsTheAgentAndTheTurn) {
  struct Case {
    const char* name;
    std::string actions;
    std::optional<std::string> error;
  };
  // 20 deltas of 450,000 bytes: the block passes 8 MiB at the 19th; what follows must not count.
  std::string block = "  print {\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}}\n";
  // 18 × 450,000 = 8,100,000 bytes is under 8 MiB (8,388,608); 19 × 450,000 = 8,550,000 is over
  // it.
  for (int i = 0; i < 20; ++i)
    block += "  print {\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
             std::string(450'000, 'x') + "\"}}}\n";
  block += "  result\n";
  // "big 9437184" writes one line of 9 × 1,048,576 bytes, 9 MiB.
  const std::vector<Case> cases = {
      {"a line of 9 MiB", "  big 9437184\n", "Provider JSONL line exceeds byte limit"},
      // The agent's process is stopped for it, and the host hears why.
      {"a block above 8 MiB", block, "Claude Code streamed a content block larger than 8 MiB; the agent was stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeHarness h("on user\n  init\n" + c.actions);
    ASSERT_EQ(h.start(), (Json{{"ok", true}}));
    h.send(h.send_command(91));
    auto complete = turn_complete(h, 91);
    ASSERT_TRUE(complete);
    EXPECT_EQ(complete->body["outcome"], "failed");
    EXPECT_EQ(complete->body["failure_reason"], "process-exit");
    auto exits = h.of(EventKind::Exit);
    ASSERT_EQ(exits.size(), 1u);
    // The exit carries a null code rather than a number when the runtime stops the agent itself.
    EXPECT_TRUE(exits[0].body["code"].is_null());
    auto errors = h.of(EventKind::Error);
    if (c.error) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].string_field("message"), *c.error);
    } else {
      EXPECT_TRUE(errors.empty());
    }
    // No text reaching the host exceeds 8,388,608 bytes, so deltas past the limit are not
    // forwarded.
    for (const auto& e : h.events()) {
      if (auto text = e.string_field("text")) {
        EXPECT_LE(text->size(), size_t{8 * 1024 * 1024});
      }
    }
  }
}

// The fake stops reading its input, so a large dispatch blocks. The runtime must fail it with a
// timeout, finish the turn once, and then kill the agent.
TEST(RuntimeFaultsTest, AnAgentThatNeverReadsFailsTheDispatchAfterTheWriteLimit) {
  RuntimeHarness h(R"(
on start
  stop-reading
)");
  ASSERT_EQ(h.start(), (Json{{"ok", true}}));
  // More than a pipe holds, so that the write has to wait for the agent.
  h.send(h.send_command(101, std::string(1 << 20, 'p')));
  auto failed = h.wait_index([](const Event& e) { return e.kind == EventKind::SendFailed; });
  ASSERT_TRUE(failed);
  // The timeout is reported under the name "provider input".
  EXPECT_EQ(h.events()[*failed].string_field("message"), "Request timed out: provider input");
  auto complete = turn_complete(h, 101);
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->body["outcome"], "failed");
  ASSERT_TRUE(h.wait_index([](const Event& e) { return is_status(e, "Ready", 101); }));
  // The hung agent was killed.
  auto exited = h.wait_index([](const Event& e) { return is_status(e, "Exited (-1)", 0); });
  ASSERT_TRUE(exited);
  EXPECT_GT(*exited, *failed);
  EXPECT_EQ(count_kind(h, EventKind::TurnComplete), 1u);
}

// An agent of no more use: its output is closed. It is ended, and its turn with it.
TEST(RuntimeFaultsTest, AnAgentThatClosesItsOutputButLivesOnIsEndedWithItsTurn) {
  // The fake closes its output but keeps running, so end of output alone must end the agent and
  // fail the turn.
  RuntimeHarness h(R"(
on user
  init
  text Partial
  close-stdout
)");
  ASSERT_EQ(h.start(), (Json{{"ok", true}}));
  h.send(h.send_command(111));
  auto complete = turn_complete(h, 111);
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->body["outcome"], "failed");
  EXPECT_EQ(complete->body["failure_reason"], "process-exit");
  EXPECT_EQ(h.of(EventKind::Exit).size(), 1u);
  h.send(StopCommand{kPanel});
  // After the stop, the agent is reaped and no child of this process remains.
  EXPECT_TRUE(tavik::test::wait_until([] { return tavik::test::own_children().empty(); }));
}

// Children must be gone after each of three endings: a stop command, dropping a runtime after a
// restart, and a shutdown command.
TEST(RuntimeFaultsTest, NoChildIsLeftAfterStopShutdownOrARestartedPanel) {
  using tavik::test::own_children;
  using tavik::test::wait_until;
  {
    RuntimeHarness h;
    ASSERT_EQ(h.start(), (Json{{"ok", true}}));
    // The single child is the agent launched by the start.
    ASSERT_EQ(own_children().size(), 1u);
    h.send(StopCommand{kPanel});
    EXPECT_TRUE(wait_until([] { return own_children().empty(); }));
  }
  {
    // Even an agent scripted with ignore-term must be gone after the restart and the drop.
    RuntimeHarness h("on start\n  ignore-term\n");
    ASSERT_EQ(h.start(), (Json{{"ok", true}}));
    // A restart of the panel replaces its agent.
    h.send(h.start_command("approve", 2, 2));
    ASSERT_TRUE(h.wait_index([](const Event& e) { return e.kind == EventKind::Started && e.request_id() == 2u; }));
    // The restart replaces the agent, so the count returns to one rather than two.
    EXPECT_TRUE(wait_until([] { return own_children().size() == 1; }));
    // Destroys the runtime without any stop or shutdown command.
    h.drop();
    EXPECT_TRUE(wait_until([] { return own_children().empty(); }));
  }
  {
    RuntimeHarness h;
    ASSERT_EQ(h.start(), (Json{{"ok", true}}));
    h.send(ShutdownCommand{});
    EXPECT_TRUE(wait_until([] { return own_children().empty(); }));
    // After a shutdown the backend must also report itself finished, not only leave no children.
    EXPECT_TRUE(wait_until([&] { return h.backend().finished(); }));
  }
}

}  // namespace
}  // namespace tavik::runtime
