// Stand-in agents that misbehave on purpose, through the engine binary: an agent still busy with
// a turn of its own when a prompt comes, one that closes its output and lives on, one that leaves a program behind outside its process
// group holding its output open, and ones that say why they failed in their own words. Every turn
// ends once, with its own answer, and nothing the agents started is left.
#include <gtest/gtest.h>

#include <thread>

#include "support/session_engine.hpp"

namespace tavik::test {
namespace {

using namespace std::chrono_literals;

Json event_at(SessionEngine& s, size_t index) { return (*try_parse_json(s.lines()[index]))["event"]; }

// The events of `panel` from `from` on, parsed.
std::vector<Json> events_of(SessionEngine& s, std::string_view panel, size_t from) {
  std::vector<Json> out;
  for (const auto& line : s.event_lines(panel, from, s.lines().size()))
    out.push_back((*try_parse_json(line))["event"]);
  return out;
}

std::optional<size_t> wait_text(SessionEngine& s, std::string_view panel, std::string_view text, size_t from,
                                std::chrono::milliseconds limit = 20s) {
  return s.wait_line(
      [&](const Json& f) {
        const Json* e = member(f, "event");
        return e && member_string(*e, "panelId") == panel && member_string(*e, "type") == "text" &&
               member_string(*e, "text") == text;
      },
      from, limit);
}

size_t entries(pid_t pid, const char* folder) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/" + folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

uint64_t dispatch_of(const Json& sent) { return sent["result"]["dispatchId"].get<uint64_t>(); }

// The agent is still on a turn of its own (a background task's report, say) when the prompt comes;
// it answers the prompt after it, as the real agent works through its turns in order. That first
// "result" is not the prompt's: the prompt's turn ends with its own answer, once, then "Ready".
TEST(SessionHostileAgent, AResultEndsOnlyTheTurnItAnswers) {
  SessionEngine s;
  const std::string busy = s.fake_claude("busy", R"(
on start
  sleep 300
  init
  status
  text Own turn text.
  sleep 1200
  result
on user
  sleep 2000
  turn Answer to $TEXT.
)");
  ASSERT_EQ(s.start(1, "p", busy), (Json{{"ok", true}}));
  ASSERT_TRUE(wait_text(s, "p", "Own turn text.", 0));
  const size_t mark = s.lines().size();
  s.request(2, "agent.send", Json{{"panelId", "p"}, {"text", "hello"}});
  auto sent = s.reply(2);
  ASSERT_TRUE(sent);
  const uint64_t dispatch = dispatch_of(*sent);
  auto answer = wait_text(s, "p", "Answer to hello.", mark);
  ASSERT_TRUE(answer);
  auto complete = s.wait_event("p", "turn_complete", mark);
  ASSERT_TRUE(complete);
  ASSERT_TRUE(s.wait_status("p", "Ready", *complete));

  EXPECT_GT(*complete, *answer) << "the agent's own result ended the prompt's turn";
  const Json done = event_at(s, *complete);
  EXPECT_EQ(done["dispatch_id"], dispatch);
  EXPECT_EQ(done["outcome"], "success");
  std::vector<std::string> statuses;
  size_t completions = 0;
  for (const Json& e : events_of(s, "p", mark)) {
    if (e["type"] == "status") {
      EXPECT_EQ(e["dispatch_id"], dispatch) << to_compact(e);
      statuses.push_back(e["status"]);
    }
    if (e["type"] == "turn_complete") ++completions;
    if (e["type"] == "accepted") {
      EXPECT_EQ(e["dispatch_id"], dispatch);
    }
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"Starting", "Running", "Ready"}));
  EXPECT_EQ(completions, 1u);
  s.request(3, "agent.stop", Json{{"panelId", "p"}});
  ASSERT_TRUE(s.reply(3));
  EXPECT_TRUE(s.no_agent_left());
}

// An agent that closes its output and lives on ends its turn ("failed", "process-exit") and is
// ended; the next prompt gets a new agent.
TEST(SessionHostileAgent, AnAgentWhoseOutputEndsEndsItsTurn) {
  SessionEngine s;
  const std::string mute = s.fake_claude("mute", "on user\n  init\n  text Partial.\n  close-stdout\n");
  ASSERT_EQ(s.start(1, "p", mute), (Json{{"ok", true}}));
  size_t mark = s.lines().size();
  s.request(2, "agent.send", Json{{"panelId", "p"}, {"text", "go"}});
  ASSERT_TRUE(s.reply(2));
  auto complete = s.wait_event("p", "turn_complete", mark, 15s);
  ASSERT_TRUE(complete) << "the turn never ended";
  EXPECT_EQ(event_at(s, *complete)["outcome"], "failed");
  EXPECT_EQ(event_at(s, *complete)["failure_reason"], "process-exit");
  ASSERT_TRUE(s.wait_status("p", "Ready", *complete));
  EXPECT_TRUE(s.wait_event("p", "exit", mark));

  s.fake_claude("mute", "on user\n  turn Back again.\n");
  mark = s.lines().size();
  s.request(3, "agent.send", Json{{"panelId", "p"}, {"text", "again"}});
  ASSERT_EQ((*s.reply(3))["result"]["accepted"], true);
  EXPECT_TRUE(wait_text(s, "p", "Back again.", mark));
  s.request(4, "agent.stop", Json{{"panelId", "p"}});
  ASSERT_TRUE(s.reply(4));
  EXPECT_TRUE(s.no_agent_left());
}

// Each turn the agent leaves a program behind that left its process group and session (setsid)
// and holds the agent's output open, then exits. Its exit is reported every time, the engine keeps
// no descriptor or thread for it, and the programs end with the panel, and with the engine.
TEST(SessionHostileAgent, ProgramsThatEscapeTheAgentEndWithThePanelAndTheEngine) {
  SessionEngine s;
  const std::string leaver = s.fake_claude("leaver", "on user\n  escape 300\n  turn Bye.\n  exit 0\n");
  ASSERT_EQ(s.start(1, "p", leaver), (Json{{"ok", true}}));
  const pid_t engine = s.engine().pid();
  uint64_t id = 1;
  auto cycle = [&] {
    const size_t mark = s.lines().size();
    s.request(++id, "agent.send", Json{{"panelId", "p"}, {"text", "go"}});
    auto sent = s.reply(id);
    ASSERT_TRUE(sent);
    ASSERT_EQ((*sent)["result"]["accepted"], true) << to_compact(*sent);
    auto complete = s.wait_event("p", "turn_complete", mark);
    ASSERT_TRUE(complete);
    EXPECT_EQ(event_at(s, *complete)["outcome"], "success");
    ASSERT_TRUE(s.wait_event("p", "exit", mark, 10s)) << "the agent's exit was never reported";
  };
  cycle();
  if (HasFatalFailure()) return;
  // What the engine holds once an agent has come and gone (more, if some of it is still going
  // away); no more after five more.
  auto settled = [&](size_t fds, size_t threads) {
    return wait_until([&] { return entries(engine, "fd") <= fds && entries(engine, "task") <= threads; }, 10s);
  };
  const size_t fds = entries(engine, "fd");
  const size_t threads = entries(engine, "task");
  for (int i = 0; i < 5; ++i) {
    cycle();
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(settled(fds, threads)) << "descriptors " << fds << " -> " << entries(engine, "fd") << ", threads "
                                     << threads << " -> " << entries(engine, "task");
  // Six programs were left behind, all still running.
  EXPECT_GE(s.agent_processes().size(), 6u);

  s.request(++id, "agent.stop", Json{{"panelId", "p"}});
  ASSERT_TRUE(s.reply(id));
  EXPECT_TRUE(s.no_agent_left()) << s.agent_processes().size() << " left after the panel stopped";

  // And what a panel still running has left ends with the engine.
  ASSERT_EQ(s.start(++id, "q", leaver), (Json{{"ok", true}}));
  const size_t mark = s.lines().size();
  s.request(++id, "agent.send", Json{{"panelId", "q"}, {"text", "go"}});
  ASSERT_TRUE(s.reply(id));
  ASSERT_TRUE(s.wait_event("q", "turn_complete", mark));
  s.engine().close_input();
  EXPECT_EQ(s.engine().wait_exit(15s), 0);
  EXPECT_TRUE(s.no_agent_left()) << s.agent_processes().size() << " left after the engine's exit";
}

// What an agent says when it fails reaches the host in its own words: the reason on standard
// error of one that quits at once, the "errors" of a refused turn (not the model's last words),
// a turn's end in a line with a byte that is not UTF-8, a tool call the agent refused, and a block
// above the limit.
TEST(SessionHostileAgent, TheAgentsOwnWordsReachTheHost) {
  SessionEngine s;
  const std::string no_key = s.fake_claude("no-key", "on start\n  stderr Invalid API key · Please run /login\n  exit 1\n");
  const std::string refused = s.fake_claude("refused", R"(
on user
  init
  text I would run it now.
  print {"type":"result","subtype":"success","is_error":true,"num_turns":1,"session_id":$SESSION,"total_cost_usd":0.01,"duration_ms":5,"result":"I would run it now.","errors":["Auto mode is unavailable for this command"]}
)");
  const std::string latin1 = s.fake_claude(
      "latin1", "on user\n  init\n  raw {\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"num_turns\":1,"
                "\"session_id\":\"s-1\",\"total_cost_usd\":0.01,\"duration_ms\":5,\"result\":\"caf\xe9\"}\n");
  const std::string denied = s.fake_claude("denied", R"(
on user
  init
  tool-use Bash {"command":"rm -rf /"}
  ask-permission Bash {"command":"rm -rf /"}
)");
  const std::vector<std::string> panels = {"no-key", "refused", "latin1", "denied"};
  uint64_t id = 0;
  for (const auto& [panel, exe] : std::vector<std::pair<std::string, std::string>>{
           {"no-key", no_key}, {"refused", refused}, {"latin1", latin1}, {"denied", denied}})
    ASSERT_EQ(s.start(++id, panel, exe), (Json{{"ok", true}})) << panel;

  // The agent that quits at once, before any prompt.
  auto error = s.wait_event("no-key", "error", 0);
  ASSERT_TRUE(error);
  EXPECT_EQ(event_at(s, *error)["message"], "Invalid API key · Please run /login");
  ASSERT_TRUE(s.wait_event("no-key", "exit", 0));

  const size_t mark = s.lines().size();
  for (const std::string panel : {"refused", "latin1", "denied"})
    s.request(++id, "agent.send", Json{{"panelId", panel}, {"text", "go"}});
  auto permission = s.wait_event("denied", "permission", mark);
  ASSERT_TRUE(permission);
  s.request(++id, "agent.permission",
            Json{{"panelId", "denied"},
                 {"requestId", event_at(s, *permission)["request"]["requestId"]},
                 {"decision", {{"behavior", "deny"}, {"message", "Not that"}}}});
  std::map<std::string, Json> outcome;
  for (const std::string panel : {"refused", "latin1", "denied"}) {
    auto complete = s.wait_event(panel, "turn_complete", mark);
    ASSERT_TRUE(complete) << panel;
    outcome[panel] = event_at(s, *complete);
  }
  EXPECT_EQ(outcome["refused"]["outcome"], "failed");
  std::vector<std::string> errors;
  for (const Json& e : events_of(s, "refused", mark))
    if (e["type"] == "error") errors.push_back(e["message"]);
  EXPECT_EQ(errors, (std::vector<std::string>{"Auto mode is unavailable for this command"}));

  EXPECT_EQ(outcome["latin1"]["outcome"], "success");
  EXPECT_TRUE(wait_text(s, "latin1", "caf\xef\xbf\xbd", mark, 0ms));

  std::vector<std::string> tool_states;
  for (const Json& e : events_of(s, "denied", mark))
    if (e["type"] == "tool") tool_states.push_back(e["status"]);
  ASSERT_FALSE(tool_states.empty());
  EXPECT_EQ(tool_states.back(), "failed");

  for (const auto& panel : panels) s.request(++id, "agent.stop", Json{{"panelId", panel}});
  ASSERT_TRUE(s.reply(id));
  EXPECT_TRUE(s.no_agent_left());
}

}  // namespace
}  // namespace tavik::test
