// Antigravity sessions through the engine binary, with the scripted fake `agy` as the agent: a
// whole turn as the host sees it, and the ways a turn can end (no usable "init", an "error" line
// before a clean exit, a failing exit code, an interrupt, an answer above 8 MiB).
#include <gtest/gtest.h>

#include "e2e/agent_frames.hpp"

namespace tavik::test {
namespace {

// Every request and event of these tests uses this one panel id, and events() and wait_event()
// filter on it.
constexpr std::string_view kPanel = "agy-panel";

class AgyEngine : public AgentEngine {
 public:
  // Each test starts with one antigravity panel on the fake agy, in accept-edits mode with a fixed
  // model name; the start's reply must be exactly {"ok":true}.
  AgyEngine() {
    const Json started = call("agent.start", Json{{"panelId", kPanel},
                                                  {"engine", "antigravity"},
                                                  {"cwd", project()},
                                                  {"executable", kFakeAgyBin},
                                                  {"mode", "accept-edits"},
                                                  {"model", "Gemini 3 Pro (High)"}});
    EXPECT_EQ(started, (Json{{"ok", true}}));
  }

  // A turn's dispatch id and its frames as the half-open range [from, to), where `to` is one past
  // its Ready, so of() sees only this turn's events.
  struct Turn {
    uint64_t dispatch = 0;
    size_t from = 0, to = 0;  // its frames
  };
  // Sends a prompt and waits for its "Ready"; `during` runs once the turn is under way.
  Turn turn(std::string_view scenario, std::string_view prompt = "Fix the login bug",
            const std::function<void(Turn&)>& during = {}) {
    // The scenario is written before agent.send because the fake reads its scenario when it
    // starts; rewriting it for each turn lets one panel run several scenarios in a row.
    write("agy.txt", scenario);
    Turn t;
    // The mark is taken before sending, so the range includes the turn's first event.
    t.from = mark();
    const Json sent = call("agent.send", Json{{"panelId", kPanel}, {"text", prompt}});
    EXPECT_EQ(sent["accepted"], true);
    // A missing dispatchId leaves 0, and the Ready wait then looks for dispatch_id 0.
    t.dispatch = sent["dispatchId"].is_number_unsigned() ? sent["dispatchId"].get<uint64_t>() : 0;
    if (during) during(t);
    // Only a Ready carrying this turn's dispatch id ends the wait, so a Ready from an earlier turn
    // at or after `from` is not mistaken for this one.
    auto ready = wait_event("status", kPanel, t.from, [&](const Json& e) {
      return e["status"] == "Ready" && e["dispatch_id"] == t.dispatch;
    });
    EXPECT_TRUE(ready) << "no Ready for dispatch " << t.dispatch;
    // Without a Ready, the range runs to everything read so far, so the checks still see what
    // came.
    t.to = ready ? *ready + 1 : mark();
    return t;
  }
  std::vector<Json> of(const Turn& t, std::string_view type) { return events(kPanel, t.from, t.to, type); }
  // The messages of the turn's error events, in order; get<std::string>() throws if a message is
  // not a string.
  std::vector<std::string> errors(const Turn& t) {
    std::vector<std::string> out;
    for (const auto& e : of(t, "error")) out.push_back(e["message"].get<std::string>());
    return out;
  }
};

// Keys the engine gives a turn's items, e.g. dispatch 3 with "1:result" gives "agy-3:1:result".
std::string key(uint64_t dispatch, std::string_view rest) { return "agy-" + std::to_string(dispatch) + ":" + std::string(rest); }

TEST(AgyEndToEnd, ATurnFromStartingToReady) {
  AgyEngine e;
  // Pauses let the host see the text grow: pending states that reach it in one batch with a
  // later state of the same text are left out.
  const auto t = e.turn(R"(run
  init conv-e2e
  delta Looking at 
  sleep 200
  delta the login code.
  sleep 200
  print {"event":"step_update","step_update":{"step_type":"tool","step_index":1,"tool_name":"view_file","tool_info":{"parameters":{"path":"src/login.ts"}},"state":"running"}}
  print {"event":"step_update","step_update":{"step_type":"tool","step_index":1,"tool_name":"view_file","tool_info":{"parameters":{"path":"src/login.ts"},"output":"export function login() {}"},"state":"done"}}
  delta  Found it.
  result
)");
  // The kinds in order (growing text is checked below).
  std::vector<std::string> kinds;
  // Pending text frames are skipped here because their count depends on how frames batch. Statuses
  // carry their value, as in "status:Ready", so the order of states is checked too.
  for (const auto& ev : e.events(kPanel, t.from, t.to)) {
    std::string kind = ev["type"].get<std::string>();
    if (kind == "text" && ev["pending"] == true) continue;
    if (kind == "status") kind += ":" + ev["status"].get<std::string>();
    kinds.push_back(kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"status:Starting", "status:Running", "session", "provider_turn_started",
                                              "accepted", "tool", "tool", "block", "usage", "usage_record", "text",
                                              "turn_complete", "turn_stats", "status:Ready"}));

  EXPECT_EQ(e.of(t, "session").at(0)["id"], "conv-e2e");
  const Json accepted = e.of(t, "accepted").at(0);
  EXPECT_EQ(accepted["dispatch_id"], t.dispatch);
  EXPECT_EQ(accepted["text"], "Fix the login bug");

  // The response grows under one key; each frame holds the whole text so far.
  std::vector<std::string> texts;
  for (const auto& text : e.of(t, "text")) {
    EXPECT_EQ(text["key"], key(t.dispatch, "response"));
    // Only the last text frame is final: with three frames, the first two expect pending true and
    // the third false.
    EXPECT_EQ(text["pending"], texts.size() + 1 < e.of(t, "text").size());
    texts.push_back(text["text"].get<std::string>());
  }
  ASSERT_GE(texts.size(), 2u);
  // Each frame holds the whole text so far, so each must extend the one before it.
  for (size_t i = 1; i < texts.size(); ++i) EXPECT_TRUE(texts[i].starts_with(texts[i - 1])) << texts[i];
  EXPECT_EQ(texts.front(), "Looking at ");
  EXPECT_EQ(texts.back(), "Looking at the login code. Found it.");

  // Tool steps keyed by their step index, the result block under the step's key.
  const auto tools = e.of(t, "tool");
  ASSERT_EQ(tools.size(), 2u);
  // Whole frames are compared as compact text, so both field order and values are fixed.
  EXPECT_EQ(to_compact(tools[1]), R"({"type":"tool","status":"complete","key":")" + key(t.dispatch, "1") +
                                      R"(","name":"view_file","input":{"path":"src/login.ts"},"panelId":"agy-panel"})");
  EXPECT_EQ(tools[0]["status"], "running");
  const Json block = e.of(t, "block").at(0);
  EXPECT_EQ(to_compact(block), R"({"type":"block","pending":false,"key":")" + key(t.dispatch, "1:result") +
                                   R"(","role":"tool","kind":"tool_result","text":"export function login() {}","label":null,"tool_use_id":")" +
                                   key(t.dispatch, "1") + R"(","panelId":"agy-panel"})");

  // contextTokens equals inputTokens, and the context window is 1048576 tokens.
  EXPECT_EQ(e.of(t, "usage").at(0)["usage"],
            (Json{{"contextTokens", 1200}, {"contextWindow", 1048576}, {"inputTokens", 1200}, {"outputTokens", 345}}));
  EXPECT_EQ(e.of(t, "usage_record").at(0)["record"], (Json{{"sessionId", "conv-e2e"},
                                                            {"cwd", e.project()},
                                                            {"model", "Gemini 3 Pro (High)"},
                                                            {"title", "Fix the login bug"},
                                                            {"input", 1200},
                                                            {"output", 345}}));
  const Json complete = e.of(t, "turn_complete").at(0);
  EXPECT_EQ(complete["dispatch_id"], t.dispatch);
  EXPECT_EQ(complete["outcome"], "success");
  EXPECT_EQ(complete["response_received"], true);
  EXPECT_TRUE(e.errors(t).empty());
  // Once Ready is reported, the agent process is already gone or reaped; the engine has no
  // children left.
  EXPECT_TRUE(e.engine_children().empty());
}

// Five turns run in sequence on one panel. Each block's trace names its case, and each scenario is
// rewritten before its send.
TEST(AgyEndToEnd, HowATurnEnds) {
  AgyEngine e;
  {
    SCOPED_TRACE("no usable init");
    // "../outside" is not taken as a session id, so neither session nor accepted is sent. The turn
    // still counts as a success, but with no response received.
    const auto t = e.turn("run\n  init ../outside\n  delta Hello\n  result\n");
    EXPECT_TRUE(e.of(t, "session").empty());
    EXPECT_TRUE(e.of(t, "accepted").empty());
    EXPECT_EQ(e.of(t, "turn_complete").at(0)["response_received"], false);
    EXPECT_EQ(e.of(t, "turn_complete").at(0)["outcome"], "success");
  }
  {
    SCOPED_TRACE("an error line, then exit 0");
    const auto t = e.turn("run\n  init\n  error Quota exhausted\n  exit 0\n");
    EXPECT_EQ(e.errors(t), std::vector<std::string>{"Quota exhausted"});
    EXPECT_EQ(e.of(t, "turn_complete").at(0)["outcome"], "failed");
  }
  {
    SCOPED_TRACE("exit code 2 without error text");
    const auto t = e.turn("run\n  init\n  delta Partial\n  exit 2\n");
    EXPECT_EQ(e.errors(t), std::vector<std::string>{"Antigravity exited with code 2"});
    EXPECT_EQ(e.of(t, "turn_complete").at(0)["outcome"], "failed");
  }
  {
    SCOPED_TRACE("interrupted");
    // `during` waits for the first text, so the interrupt reaches a turn that is under way. The
    // scenario hangs, so only the interrupt can end the turn.
    const auto t = e.turn("run\n  init\n  delta Working on it\n  hang\n", "Refactor everything", [&](AgyEngine::Turn& turn) {
      ASSERT_TRUE(e.wait_event("text", kPanel, turn.from));
      EXPECT_EQ(e.call("agent.interrupt", Json{{"panelId", kPanel}}), (Json{{"interrupted", true}}));
    });
    EXPECT_TRUE(e.errors(t).empty());
    EXPECT_EQ(e.of(t, "turn_complete").at(0)["outcome"], "interrupted");
  }
  {
    SCOPED_TRACE("a response above 8 MiB");
    // The answer is cut at exactly 8 MiB (8 * 1024 * 1024 = 8388608 bytes), and the turn fails
    // with the agent reported as exiting with code -1.
    const auto t = e.turn("run\n  init\n  stream 9 1048576\n  hang\n");
    const auto texts = e.of(t, "text");
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back()["text"].get<std::string>().size(), 8u * 1024 * 1024);
    EXPECT_EQ(e.errors(t), std::vector<std::string>{"Antigravity exited with code -1"});
    EXPECT_EQ(e.of(t, "turn_complete").at(0)["outcome"], "failed");
  }
  // The last turn's agent is ended, not left to exit on its own, so the test waits for it to be
  // reaped instead of checking only once.
  EXPECT_TRUE(wait_until([&] { return e.engine_children().empty(); }));
}

}  // namespace
}  // namespace tavik::test
