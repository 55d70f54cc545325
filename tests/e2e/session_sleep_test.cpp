// Idle panels through the engine binary, with the fake agents and idle seconds 20 ms long
// (TAVIK_TEST_IDLE_SECOND_MS): a Claude Code panel sleeps only when nothing keeps it awake, wakes
// for a prompt, a mode switch and remote control on its own session, says so when the session
// cannot be resumed, and races a stop without leaving anything behind; a Codex app-server ends
// only once the last of its panels sleeps, and a woken panel resumes its thread on a new one.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "e2e/codex_e2e.hpp"
#include "support/session_engine.hpp"

namespace tavik::test {
namespace {

using namespace std::chrono_literals;

// One idle second lasts 20 ms: `idleSeconds` 30 is 600 ms.
const std::map<std::string, std::string> kShortSeconds = {{"TAVIK_TEST_IDLE_SECOND_MS", "20"}};
constexpr uint64_t kIdleSeconds = 30;
constexpr auto kIdleTime = 600ms;

Json event_of(SessionEngine& s, size_t index) { return (*try_parse_json(s.lines()[index]))["event"]; }

Json start_idle(SessionEngine& s, uint64_t id, std::string_view panel, const std::string& executable,
                const Json& extra = Json::object()) {
  Json params = s.start_params(panel, executable);
  params["idleSeconds"] = kIdleSeconds;
  for (const auto& [key, value] : extra.items()) params[key] = value;
  s.request(id, "agent.start", params);
  auto reply = s.reply(id, 30s);
  return reply ? (*reply)["result"] : Json();
}

// The event bodies of `panel` of `type` in [from, end).
std::vector<Json> events_of(SessionEngine& s, std::string_view panel, std::string_view type, size_t from = 0) {
  std::vector<Json> out;
  for (const auto& line : s.event_lines(panel, from, s.lines().size())) {
    Json e = (*try_parse_json(line))["event"];
    if (e["type"] == type) out.push_back(std::move(e));
  }
  return out;
}

// The arguments of each launch of the fake `name`.
std::vector<std::vector<std::string>> launches(SessionEngine& s, std::string_view name) {
  std::vector<std::vector<std::string>> out;
  for (const auto& line : s.log_lines(name))
    if (line.starts_with("ARGS ")) out.push_back(Json::parse(line.substr(5)).get<std::vector<std::string>>());
  return out;
}

bool has_pair(const std::vector<std::string>& args, std::string_view flag, std::string_view value) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag && args[i + 1] == value) return true;
  return false;
}

std::string sleeping(std::string_view panel) {
  return R"({"event":{"type":"status","dispatch_id":0,"status":"Sleeping","panelId":")" + std::string(panel) + R"("}})";
}

// A turn that runs until it is interrupted; one waiting on a permission; one waiting on an
// answer; one that leaves a background task running, stopped by an idle interrupt; one that
// sends a sub-agent to the background (the agent's list of background tasks leaves it out), back
// by the next turn.
constexpr std::string_view kWorking = R"(
on user
  init
  status
  text Working on it.
  sleep 60000
  result
)";
constexpr std::string_view kAsking = R"(
on user
  init
  status
  tool-use Bash {"command":"ls"}
  ask-permission Bash {"command":"ls"}
)";
constexpr std::string_view kQuestioning = R"(
on user
  init
  status
  tool-use AskUserQuestion {}
  ask-question {"questions":[{"question":"Which colour?","header":"Colour","options":[{"label":"Red"},{"label":"Blue"}],"multiSelect":false}]}
)";
constexpr std::string_view kTasks = R"(
on user
  init
  print {"type":"system","subtype":"task_started","task_id":"bg-1","description":"watch tests","task_type":"local_bash","is_backgrounded":true}
  turn Started a watcher.
on control_request stop_task
  respond {}
  print {"type":"system","subtype":"task_notification","task_id":"bg-1","status":"stopped","summary":"Stopped."}
)";
constexpr std::string_view kSubagent = R"(
on user
  init
  print {"type":"system","subtype":"task_started","task_id":"agent-1","tool_use_id":"toolu_task","description":"Explore","subagent_type":"general-purpose","task_type":"local_agent","is_backgrounded":true}
  print {"type":"system","subtype":"background_tasks_changed","tasks":[]}
  turn Sent a helper off.
on user
  print {"type":"system","subtype":"task_notification","task_id":"agent-1","tool_use_id":"toolu_task","status":"completed","summary":"Found it."}
  turn The helper is back.
)";

TEST(SessionSleep, APanelSleepsOnlyWhenNothingKeepsItAwake) {
  SessionEngine s(kShortSeconds);
  const std::vector<std::pair<std::string, std::string_view>> held = {
      {"working", kWorking}, {"asking", kAsking}, {"questioning", kQuestioning},
      {"tasks", kTasks},     {"subagent", kSubagent}, {"remote", ""}};
  uint64_t id = 1;
  ASSERT_EQ(start_idle(s, id++, "quiet", s.fake_claude("quiet")), (Json{{"ok", true}}));
  for (const auto& [panel, scenario] : held)
    ASSERT_EQ(start_idle(s, id++, panel, s.fake_claude(panel, scenario)), (Json{{"ok", true}})) << panel;

  // Each panel gets what keeps it awake.
  for (const char* panel : {"working", "asking", "questioning", "tasks", "subagent"})
    s.request(id++, "agent.send", Json{{"panelId", panel}, {"text", "go"}});
  const uint64_t remote_on = id++;
  s.request(remote_on, "agent.remote", Json{{"panelId", "remote"}, {"enabled", true}});
  ASSERT_TRUE(s.wait_line([](const Json& f) { return member(f, "event") && f["event"]["text"] == "Working on it."; }));
  auto permission = s.wait_event("asking", "permission");
  auto question = s.wait_event("questioning", "user_input");
  ASSERT_TRUE(permission && question);
  ASSERT_TRUE(s.wait_status("tasks", "Ready"));
  ASSERT_TRUE(s.wait_status("subagent", "Ready"));
  auto remote_reply = s.reply(remote_on);
  ASSERT_TRUE(remote_reply);
  ASSERT_EQ((*remote_reply)["result"]["ok"], true) << to_compact(*remote_reply);
  EXPECT_TRUE(events_of(s, "subagent", "background_tasks").back()["tasks"].empty());

  // A panel started after all that sleeps; by then every other panel has been idle longer, and
  // is left a while more to show that it stays awake.
  ASSERT_EQ(start_idle(s, id++, "late", s.fake_claude("late")), (Json{{"ok", true}}));
  auto late = s.wait_status("late", "Sleeping");
  ASSERT_TRUE(late);
  EXPECT_EQ(s.lines()[*late], sleeping("late"));
  ASSERT_TRUE(s.wait_status("quiet", "Sleeping", 0, 0ms));
  const auto any_held_sleeps = [&](const Json& f) {
    const Json* e = member(f, "event");
    if (!e || member_string(*e, "status") != "Sleeping") return false;
    const auto panel = member_string(*e, "panelId");
    return panel != "late" && panel != "quiet";
  };
  EXPECT_FALSE(s.wait_line(any_held_sleeps, 0, 3 * kIdleTime));

  // Each let go, each sleeps.
  const size_t released = s.lines().size();
  s.request(id++, "agent.interrupt", Json{{"panelId", "working"}});
  s.request(id++, "agent.permission",
            Json{{"panelId", "asking"}, {"requestId", event_of(s, *permission)["request"]["requestId"]},
                 {"decision", {{"behavior", "allow"}}}});
  s.request(id++, "agent.userInput",
            Json{{"panelId", "questioning"}, {"requestId", event_of(s, *question)["request"]["requestId"]},
                 {"answers", {{"Which colour?", {{"answers", {"Red"}}}}}}});
  s.request(id++, "agent.interrupt", Json{{"panelId", "tasks"}});
  s.request(id++, "agent.send", Json{{"panelId", "subagent"}, {"text", "back?"}});
  s.request(id++, "agent.remote", Json{{"panelId", "remote"}, {"enabled", false}});
  for (const auto& [panel, scenario] : held) {
    auto slept = s.wait_status(panel, "Sleeping", released);
    ASSERT_TRUE(slept) << panel;
    EXPECT_EQ(s.lines()[*slept], sleeping(panel));
  }
  EXPECT_EQ(events_of(s, "tasks", "background_tasks", released).back()["tasks"], Json::array());
  // Every agent has ended, on its own: its input closed.
  EXPECT_TRUE(s.no_agent_left());
  for (const char* panel : {"quiet", "working", "late"}) {
    EXPECT_TRUE(events_of(s, panel, "exit").empty()) << panel;
    EXPECT_TRUE(events_of(s, panel, "error").empty()) << panel;
  }
}

TEST(SessionSleep, WakesForAPromptAModeSwitchAndRemoteControlOnItsOwnSession) {
  SessionEngine s(kShortSeconds);
  const Json settings{{"model", "claude-sonnet-4-5"}, {"effort", "high"}};
  uint64_t id = 1;
  for (const char* panel : {"send", "mode", "remote"}) {
    const auto fake = s.fake_claude(panel, "", {{"FAKE_CLAUDE_SESSION_ID", std::string("sess-") + panel}});
    ASSERT_EQ(start_idle(s, id++, panel, fake, settings), (Json{{"ok", true}}));
    s.request(id++, "agent.send", Json{{"panelId", panel}, {"text", "hello"}});
  }
  for (const char* panel : {"send", "mode", "remote"}) {
    ASSERT_TRUE(s.wait_status(panel, "Sleeping")) << panel;
    EXPECT_EQ(events_of(s, panel, "session").at(0)["id"], std::string("sess-") + panel);
  }
  ASSERT_TRUE(s.no_agent_left());

  // A prompt: the turn runs as any other, once, on the agent relaunched with the same session,
  // model, effort and mode.
  size_t mark = s.lines().size();
  s.request(id, "agent.send", Json{{"panelId", "send"}, {"text", "again"}});
  auto sent = s.reply(id++);
  ASSERT_TRUE(sent);
  const uint64_t dispatch = (*sent)["result"]["dispatchId"];
  auto ready = s.wait_line(
      [&](const Json& f) {
        return member(f, "event") && f["event"]["panelId"] == "send" && f["event"]["status"] == "Ready" &&
               f["event"]["dispatch_id"] == dispatch;
      },
      mark);
  ASSERT_TRUE(ready);
  std::vector<std::string> statuses;
  for (const auto& e : events_of(s, "send", "status", mark)) statuses.push_back(e["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"Starting", "Running", "Ready"}));
  EXPECT_EQ(events_of(s, "send", "session", mark).at(0)["id"], "sess-send");
  EXPECT_EQ(events_of(s, "send", "text", mark).back()["text"], "Fake Claude reply.");
  auto runs = launches(s, "send");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_FALSE(has_pair(runs[0], "--resume", "sess-send"));
  auto resumed = runs[1];
  auto at = std::find(resumed.begin(), resumed.end(), "--resume");
  ASSERT_NE(at, resumed.end());
  EXPECT_EQ(*(at + 1), "sess-send");
  resumed.erase(at, at + 2);
  EXPECT_EQ(resumed, runs[0]);
  EXPECT_TRUE(has_pair(runs[0], "--model", "claude-sonnet-4-5") && has_pair(runs[0], "--effort", "high"));

  // A mode switch: the panel takes the mode and the agent wakes in it.
  mark = s.lines().size();
  s.request(id, "agent.mode", Json{{"panelId", "mode"}, {"mode", "plan"}});
  EXPECT_EQ(s.reply(id), (Json{{"id", id}, {"result", nullptr}}));
  ++id;
  auto woke = s.wait_status("mode", "Ready", mark);
  ASSERT_TRUE(woke);
  EXPECT_EQ(events_of(s, "mode", "mode", mark).at(0)["mode"], "plan");
  ASSERT_TRUE(wait_until([&] { return launches(s, "mode").size() == 2; }));
  runs = launches(s, "mode");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(has_pair(runs[1], "--resume", "sess-mode"));
  EXPECT_TRUE(has_pair(runs[1], "--permission-mode", "plan"));
  EXPECT_TRUE(has_pair(runs[1], "--model", "claude-sonnet-4-5") && has_pair(runs[1], "--effort", "high"));

  // Remote control: asked of the agent once it is there again.
  mark = s.lines().size();
  s.request(id, "agent.remote", Json{{"panelId", "remote"}, {"enabled", true}});
  auto remote = s.reply(id++);
  ASSERT_TRUE(remote);
  EXPECT_EQ((*remote)["result"]["ok"], true) << to_compact(*remote);
  ASSERT_TRUE(wait_until([&] { return launches(s, "remote").size() == 2; }));
  runs = launches(s, "remote");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(has_pair(runs[1], "--resume", "sess-remote"));
  EXPECT_TRUE(s.wait_logged("remote", R"("subtype":"remote_control")"));

  // Idle again, they sleep again; the woken turn completed once.
  ASSERT_TRUE(s.wait_status("send", "Sleeping", *ready));
  ASSERT_TRUE(s.wait_status("mode", "Sleeping", *woke));
  size_t completions = 0;
  for (const auto& e : events_of(s, "send", "turn_complete")) completions += e["dispatch_id"] == dispatch;
  EXPECT_EQ(completions, 1u);
}

TEST(SessionSleep, ASessionThatCannotBeResumedIsReportedAndTheNextPromptStartsANewOne) {
  SessionEngine s(kShortSeconds);
  const auto fake = s.fake_claude("lost", "", {{"FAKE_CLAUDE_SESSION_ID", "sess-lost"}});
  ASSERT_EQ(start_idle(s, 1, "p", fake), (Json{{"ok", true}}));
  s.request(2, "agent.send", Json{{"panelId", "p"}, {"text", "hello"}});
  ASSERT_TRUE(s.wait_status("p", "Sleeping"));

  // The agent cannot find the session any more (as the real one answers an unknown --resume).
  s.fake_claude("lost", R"(
on start
  result-errors No conversation found with session ID: $SESSION
  exit 1
)");
  size_t mark = s.lines().size();
  s.request(3, "agent.send", Json{{"panelId", "p"}, {"text", "are you there?"}});
  auto sent = s.reply(3);
  ASSERT_TRUE(sent);
  const uint64_t failed = (*sent)["result"]["dispatchId"];
  const std::string told =
      "The session could not be resumed (No conversation found with session ID: sess-lost); the next message "
      "starts a new session.";
  auto said = s.wait_line([&](const Json& f) { return member(f, "event") && f["event"]["message"] == told; }, mark);
  ASSERT_TRUE(said);
  auto complete = events_of(s, "p", "turn_complete", mark);
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]["dispatch_id"], failed);
  EXPECT_EQ(complete[0]["outcome"], "failed");
  ASSERT_EQ(events_of(s, "p", "send_failed", mark).size(), 1u);
  ASSERT_TRUE(s.wait_status("p", "Ready", mark));

  // The next prompt starts a new session, and says so first.
  s.fake_claude("lost", "");
  mark = s.lines().size();
  s.request(4, "agent.send", Json{{"panelId", "p"}, {"text", "hello again"}});
  auto next = s.reply(4);
  ASSERT_TRUE(next);
  const std::string d = std::to_string((*next)["result"]["dispatchId"].get<uint64_t>());
  auto done = s.wait_event("p", "turn_complete", mark);
  ASSERT_TRUE(done);
  EXPECT_EQ(event_of(s, *done)["outcome"], "success");
  const auto lines = s.event_lines("p", mark, *done);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"event":{"type":"block","pending":false,"key":"new-session-)" + d +
                          R"(","role":"tool","kind":"text","text":"This message starts a new session: the earlier one could not be resumed.","label":"New session","tool_use_id":null,"panelId":"p"}})");
  EXPECT_EQ(lines[1], R"({"event":{"type":"status","dispatch_id":)" + d + R"(,"status":"Starting","panelId":"p"}})");
  const auto runs = launches(s, "lost");
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_TRUE(has_pair(runs[1], "--resume", "sess-lost"));
  EXPECT_EQ(std::count(runs[2].begin(), runs[2].end(), "--resume"), 0);
}

TEST(SessionSleep, AWakeRacingAStopLeavesNothingRunning) {
  SessionEngine s(kShortSeconds);
  uint64_t id = 1;
  for (const char* panel : {"prompted", "switched"}) {
    ASSERT_EQ(start_idle(s, id++, panel, s.fake_claude(panel)), (Json{{"ok", true}}));
    s.request(id++, "agent.send", Json{{"panelId", panel}, {"text", "hello"}});
  }
  ASSERT_TRUE(s.wait_status("prompted", "Sleeping"));
  ASSERT_TRUE(s.wait_status("switched", "Sleeping"));

  // Each wake is under way (or not yet begun) when the stop arrives.
  s.request(10, "agent.send", Json{{"panelId", "prompted"}, {"text", "wake up"}});
  s.request(11, "agent.stop", Json{{"panelId", "prompted"}});
  s.request(12, "agent.mode", Json{{"panelId", "switched"}, {"mode", "plan"}});
  s.request(13, "agent.stop", Json{{"panelId", "switched"}});
  auto accepted = s.reply(10);
  ASSERT_TRUE(accepted);
  EXPECT_EQ((*accepted)["result"]["accepted"], true);
  EXPECT_EQ(s.reply(11), (Json{{"id", 11}, {"result", {{"stopped", true}}}}));
  EXPECT_EQ(s.reply(12), (Json{{"id", 12}, {"result", nullptr}}));
  EXPECT_EQ(s.reply(13), (Json{{"id", 13}, {"result", {{"stopped", true}}}}));
  EXPECT_TRUE(s.no_agent_left());
  // Nothing of a stopped panel reaches the host after its stop's reply.
  s.request(14, "engine.hello", Json::object());
  ASSERT_TRUE(s.reply(14));
  for (const auto& [panel, stop] : {std::pair{"prompted", uint64_t{11}}, std::pair{"switched", uint64_t{13}}}) {
    auto stopped = s.reply_index(stop);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(s.event_lines(panel, *stopped, s.lines().size()), std::vector<std::string>{}) << panel;
  }
}

// Two panels on one fake app-server: their threads, whole turns, and the resumed thread.
constexpr std::string_view kCodexTurns = R"(
on thread/start
  result {"thread":{"id":"thr-$SEQ"}}
on thread/resume
  result {"thread":{"id":$P.threadId}}
on turn/start
  result {"turn":{"id":"turn-$SEQ"}}
  print {"method":"turn/started","params":{"threadId":$P.threadId,"turn":{"id":"turn-$SEQ"}}}
  print {"method":"item/completed","params":{"threadId":$P.threadId,"item":{"type":"agentMessage","id":"m-$SEQ","text":"Done."}}}
  print {"method":"turn/completed","params":{"threadId":$P.threadId,"turn":{"id":"turn-$SEQ","status":"completed","durationMs":5}}}
)";

TEST(SessionSleep, ACodexAppServerEndsOnlyOnceItsLastPanelSleeps) {
  CodexEngine e(kCodexTurns, kShortSeconds);
  ASSERT_EQ(e.start("short", Json{{"idleSeconds", 30}}), (Json{{"ok", true}}));
  ASSERT_EQ(e.start("long", Json{{"idleSeconds", 90}}), (Json{{"ok", true}}));
  const auto servers = e.children();
  ASSERT_EQ(servers.size(), 1u);

  // The first to sleep lets go of its thread; the app-server stays for the other.
  ASSERT_TRUE(e.wait_status("Sleeping", "short"));
  EXPECT_EQ(e.children(), servers);
  ASSERT_TRUE(e.wait_status("Sleeping", "long"));
  EXPECT_EQ(e.children(), servers);  // kept for its lease
  // Then it ends, asked to: no panel hears of an exit.
  EXPECT_TRUE(wait_until([&] { return alive_in_groups({servers[0]}) == 0; }));
  EXPECT_TRUE(e.of("short", {"exit", "error"}).empty());
  EXPECT_TRUE(e.of("long", {"exit", "error"}).empty());

  // A prompt wakes its panel on a new app-server, which resumes the panel's thread.
  const size_t mark = e.events().size();
  auto sent = e.call("agent.send", Json{{"panelId", "short"}, {"text", "again"}});
  ASSERT_TRUE(sent && (*sent)["result"]["accepted"] == true);
  ASSERT_TRUE(e.wait_status("Ready", "short", mark));
  const auto now_serving = e.children();
  ASSERT_EQ(now_serving.size(), 1u);
  EXPECT_NE(now_serving, servers);
  const auto resumed = e.received("thread/resume");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0]["params"]["threadId"], "thr-1");
  const auto complete = e.of("short", {"turn_complete"}, mark);
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(Json::parse(complete[0])["outcome"], "success");
  EXPECT_EQ(e.of("short", {"session"}, mark), std::vector<std::string>{R"({"type":"session","id":"thr-1","panelId":"short"})"});

  // Asleep again, it lets the new app-server end; the other panel never woke.
  ASSERT_TRUE(e.wait_status("Sleeping", "short", mark));
  EXPECT_TRUE(wait_until([&] { return alive_in_groups({now_serving[0]}) == 0; }));
  EXPECT_TRUE(e.of("long", {"status"}, mark).empty());

  // A mode switch wakes the other panel on an app-server of its own, resuming its thread in the
  // new mode; with no turn to run, it is ready, and it sleeps again.
  const size_t switched = e.events().size();
  auto mode = e.call("agent.mode", Json{{"panelId", "long"}, {"mode", "read-only"}});
  ASSERT_TRUE(mode);
  EXPECT_EQ((*mode)["result"], nullptr) << to_compact(*mode);
  auto woke = e.wait_status("Ready", "long", switched);
  ASSERT_TRUE(woke);
  const auto third = e.children();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_NE(third, now_serving);
  const auto again = e.received("thread/resume");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1]["params"]["threadId"], "thr-2");
  EXPECT_EQ(again[1]["params"]["sandbox"], "read-only") << to_compact(again[1]);
  EXPECT_EQ(e.of("long", {"session"}, switched), std::vector<std::string>{R"({"type":"session","id":"thr-2","panelId":"long"})"});
  EXPECT_TRUE(e.of("long", {"exit", "error", "turn_complete"}, switched).empty());
  ASSERT_TRUE(e.wait_status("Sleeping", "long", *woke));
  EXPECT_TRUE(wait_until([&] { return alive_in_groups({third[0]}) == 0; }));
}

}  // namespace
}  // namespace tavik::test
