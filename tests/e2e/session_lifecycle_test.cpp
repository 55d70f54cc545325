// Claude Code panels through the engine binary when turns or agents end the hard way: interrupts
// the agent ignores, an agent that exits in the middle of a turn, and every way a session or the
// engine ends, each checked against the process table.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iostream>
#include <set>
#include <regex>
#include <thread>

#include "support/session_engine.hpp"

namespace tavik::test {
namespace {

using namespace std::chrono_literals;

// Durations measured by the engine itself vary from run to run.
std::string without_durations(std::string line) {
  static const std::regex durations(R"re(("duration_ms"|"durationMs"):[0-9]+)re");
  return std::regex_replace(without_stamps(std::move(line)), durations, "$1:0");
}

std::optional<Json> event_at(SessionEngine& s, std::optional<size_t> index) {
  if (!index) return std::nullopt;
  auto frame = try_parse_json(s.lines()[*index]);
  if (!frame) return std::nullopt;
  return (*frame)["event"];
}

// An agent that acknowledges the interrupt and works on, running one command after another: the
// engine completes the turn once the 5 s grace is over, and ends the agent with it, so that none of
// those commands runs any more. The next prompt starts the agent again on the same session and is
// answered with its own text.
TEST(SessionLifecycle, AnInterruptTheAgentIgnoresEndsTheTurnAndTheAgentAfterTheGrace) {
  SessionEngine s;
  std::string scenario = "on user\n  init\n  status\n  tool-use Bash {\"command\":\"make\"}\n";
  for (int i = 0; i < 20; ++i)
    scenario += "  sleep 700\n  tool-use Bash {\"command\":\"rm -rf build" + std::to_string(i) + "\"}\n";
  scenario += "  result Too late\non control_request interrupt\n  respond {\"still_queued\":[]}\n";
  const std::string stubborn = s.fake_claude("stubborn", scenario);
  ASSERT_EQ(s.start(1, "stubborn", stubborn), (Json{{"ok", true}}));
  s.request(3, "agent.send", Json{{"panelId", "stubborn"}, {"text", "build it"}});
  ASSERT_TRUE(s.wait_event("stubborn", "tool"));

  const size_t mark = s.lines().size();
  const auto asked = std::chrono::steady_clock::now();
  s.request(5, "agent.interrupt", Json{{"panelId", "stubborn"}});
  EXPECT_EQ(s.reply(5), (Json{{"id", 5}, {"result", {{"interrupted", true}}}}));
  ASSERT_TRUE(s.wait_logged("stubborn", R"("request":{"subtype":"interrupt"})"));
  const auto received = s.received("stubborn");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_TRUE(std::regex_match(received[1], std::regex(R"(\{"type":"control_request","request_id":"native-[0-9]+","request":\{"subtype":"interrupt"\}\})")))
      << received[1];

  auto complete = s.wait_event("stubborn", "turn_complete", mark, 20s);
  ASSERT_TRUE(complete);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 4900ms);
  auto ready = s.wait_status("stubborn", "Ready", *complete);
  ASSERT_TRUE(ready);
  const auto lines = s.event_lines("stubborn", *complete, *ready + 1);
  ASSERT_EQ(lines.size(), 3u);
  const std::string dispatch = std::to_string((*event_at(s, complete))["dispatch_id"].get<uint64_t>());
  EXPECT_EQ(without_durations(lines[0]),
            R"({"event":{"type":"turn_complete","failure_reason":null,"dispatch_id":)" + dispatch +
                R"(,"outcome":"interrupted","response_received":false,"cost_usd":null,"duration_ms":0,"panelId":"stubborn"}})");
  EXPECT_EQ(without_durations(lines[1]),
            R"({"event":{"type":"turn_stats","stats":{"durationMs":0,"completedAt":0},"dispatch_id":)" + dispatch +
                R"(,"panelId":"stubborn"}})");

  // The agent is gone, and with it the commands it would have run.
  auto exited = s.wait_event("stubborn", "exit", *complete, 5s);
  ASSERT_TRUE(exited) << "the agent lives on after the grace";
  EXPECT_TRUE(s.no_agent_left(5s));
  std::this_thread::sleep_for(1500ms);  // two more of its commands would have come by now
  for (const auto& line : s.event_lines("stubborn", *exited, s.lines().size()))
    EXPECT_EQ(line.find(R"("type":"tool")"), std::string::npos) << line;

  // The next prompt starts it again, on the same session, and gets its own answer.
  s.fake_claude("stubborn", "on user\n  turn Fresh answer.\n");
  const size_t again = s.lines().size();
  s.request(6, "agent.send", Json{{"panelId", "stubborn"}, {"text", "and now?"}});
  ASSERT_TRUE(s.reply(6));
  auto second = s.wait_event("stubborn", "turn_complete", again);
  ASSERT_TRUE(second);
  EXPECT_EQ((*event_at(s, second))["outcome"], "success");
  bool fresh = false;
  for (const auto& line : s.event_lines("stubborn", again, *second)) {
    const Json e = (*try_parse_json(line))["event"];
    fresh |= e["type"] == "text" && e["text"] == "Fresh answer.";
  }
  EXPECT_TRUE(fresh);
  std::vector<std::string> launches;
  for (const auto& line : s.log_lines("stubborn"))
    if (line.starts_with("ARGS ")) launches.push_back(line);
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_NE(launches[1].find(R"("--resume","5b2f1c3e-8d4a-4f6b-9c1e-2a7d3f4b5c6d")"), std::string::npos) << launches[1];
  s.request(7, "agent.stop", Json{{"panelId", "stubborn"}});
  EXPECT_EQ(s.reply(7), (Json{{"id", 7}, {"result", {{"stopped", true}}}}));
  EXPECT_TRUE(s.no_agent_left());
}

TEST(SessionLifecycle, AnAgentThatExitsMidTurnFailsTheTurnAndTheNextSendRelaunches) {
  SessionEngine s;
  const std::string fake = s.fake_claude("agent", R"(
on user
  init
  status
  tool-use Bash {"command":"make"}
  sleep 100
  stderr boom
  exit 3
)");
  ASSERT_EQ(s.start(1, "p", fake), (Json{{"ok", true}}));
  s.request(2, "agent.send", Json{{"panelId", "p"}, {"text", "build it"}});
  auto exit = s.wait_event("p", "exit");
  ASSERT_TRUE(exit);
  auto ready = s.wait_status("p", "Ready", *exit);
  ASSERT_TRUE(ready);
  const std::string dispatch = std::to_string((*s.reply(2))["result"]["dispatchId"].get<uint64_t>());
  std::string tail;
  for (const auto& line : s.event_lines("p", *exit, *ready + 1)) tail += without_durations(line) + "\n";
  std::string expected = R"x({"event":{"type":"exit","code":3,"panelId":"p"}}
{"event":{"type":"status","dispatch_id":$D,"status":"Exited (3)","panelId":"p"}}
{"event":{"type":"turn_complete","failure_reason":"process-exit","dispatch_id":$D,"outcome":"failed","response_received":false,"cost_usd":null,"duration_ms":0,"panelId":"p"}}
{"event":{"type":"turn_stats","stats":{"failureReason":"process-exit","durationMs":0,"completedAt":0},"dispatch_id":$D,"panelId":"p"}}
{"event":{"type":"status","dispatch_id":$D,"status":"Ready","panelId":"p"}}
)x";
  for (size_t at; (at = expected.find("$D")) != std::string::npos;) expected.replace(at, 2, dispatch);
  EXPECT_EQ(tail, expected);
  EXPECT_TRUE(s.no_agent_left());

  // The next turn launches a new agent.
  s.fake_claude("agent", "on user\n  turn Back again.\n");
  s.request(3, "agent.send", Json{{"panelId", "p"}, {"text", "again"}});
  auto sent = s.reply(3);
  ASSERT_TRUE(sent);
  ASSERT_TRUE((*sent)["result"]["accepted"] == true) << sent->dump();
  auto complete = s.wait_event("p", "turn_complete", *ready + 1);
  ASSERT_TRUE(complete);
  EXPECT_EQ((*event_at(s, complete))["outcome"], "success");
  size_t launches = 0;
  for (const auto& line : s.log_lines("agent")) launches += line.starts_with("ARGS ");
  EXPECT_EQ(launches, 2u);
  EXPECT_EQ(s.agent_processes().size(), 1u);
}

// Every way a session or the whole engine ends leaves no agent running, also agents that ignore
// SIGTERM and agents in the middle of a turn.
TEST(SessionLifecycle, NoAgentIsLeftBehind) {
  enum class End { Stop, Restart, EndOfInput, Sigterm, OutputClosed };
  struct Case {
    const char* name;
    End end;
  };
  const std::vector<Case> cases = {
      {"agent.stop", End::Stop},
      {"a restarted panel", End::Restart},
      {"end of input", End::EndOfInput},
      {"SIGTERM", End::Sigterm},
      {"standard output closed", End::OutputClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionEngine s;
    const std::string idle = s.fake_claude("idle", "on start\n  ignore-term\n");
    const std::string busy = s.fake_claude("busy", "on start\n  ignore-term\non user\n  init\n  status\n  tool-use Bash {\"command\":\"make\"}\n  sleep 60000\n  result Never\n");
    ASSERT_EQ(s.start(1, "idle", idle), (Json{{"ok", true}}));
    ASSERT_EQ(s.start(2, "busy", busy), (Json{{"ok", true}}));
    s.request(3, "agent.send", Json{{"panelId", "busy"}, {"text", "work"}});
    ASSERT_TRUE(s.wait_event("busy", "accepted"));
    std::vector<pid_t> before;
    ASSERT_TRUE(wait_until([&] { return (before = s.agent_processes()).size() == 2; }));

    switch (c.end) {
      case End::Stop:
        s.request(4, "agent.stop", Json{{"panelId", "idle"}});
        s.request(5, "agent.stop", Json{{"panelId", "busy"}});
        EXPECT_TRUE(s.reply(5));
        EXPECT_TRUE(s.no_agent_left());
        break;
      case End::Restart: {
        ASSERT_EQ(s.start(4, "idle", idle), (Json{{"ok", true}}));
        ASSERT_EQ(s.start(5, "busy", busy), (Json{{"ok", true}}));
        // Two agents again, none of them an earlier one.
        std::vector<pid_t> after;
        EXPECT_TRUE(wait_until([&] {
          after = s.agent_processes();
          if (after.size() != 2) return false;
          for (pid_t p : after)
            if (std::find(before.begin(), before.end(), p) != before.end()) return false;
          return true;
        })) << after.size();
        break;
      }
      case End::EndOfInput:
        s.engine().close_input();
        EXPECT_EQ(s.engine().wait_exit(20s), 0);
        EXPECT_TRUE(s.no_agent_left());
        break;
      case End::Sigterm:
        s.engine().signal(SIGTERM);
        EXPECT_EQ(s.engine().wait_exit(20s), 0);
        EXPECT_TRUE(s.no_agent_left());
        break;
      case End::OutputClosed: {
        s.engine().close_output_for_test();
        s.request(4, "engine.hello", Json::object());
        auto status = s.engine().wait_exit(20s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(*status == 0 || *status == 1) << *status;
        EXPECT_TRUE(s.no_agent_left());
        break;
      }
    }
  }
}

// Starts and title runs first capture the login environment through the user's shell; a shell
// still at it when the engine ends goes with the engine.
TEST(SessionLifecycle, NoLoginShellIsLeftWhenTheEngineEndsDuringAStart) {
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "end of input");
    GatedShell login;
    SessionEngine s({{"SHELL", login.path()}});
    const std::string fake = s.fake_claude("agent");
    s.request(1, "agent.start", s.start_params("p", fake));
    s.request(2, "agent.title", Json{{"cwd", s.project()}, {"executable", fake}, {"prompt", "Name this"}});
    ASSERT_TRUE(wait_until([&] { return s.agent_processes().size() == 2; }));
    if (by_signal) s.engine().signal(SIGTERM);
    else s.engine().close_input();
    EXPECT_EQ(s.engine().wait_exit(20s), 0);
    EXPECT_EQ(s.reply(1), (Json{{"id", 1}, {"error", {{"code", "cancelled"}, {"message", "Session stopped"}}}}));
    EXPECT_EQ(s.reply(2), (Json{{"id", 2}, {"error", {{"code", "cancelled"}, {"message", "Session stopped"}}}}));
    EXPECT_TRUE(s.no_agent_left(10s)) << s.agent_processes().size() << " left";
  }
}

// The kernel's name of a process, cut at 15 bytes.
std::string proc_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name.empty() ? std::to_string(pid) : name;
}

// An engine killed outright runs none of its own clean-up: the kernel ends what it started. Every
// kind of child is here, each one that would otherwise live on: a Claude agent in a turn that
// ignores SIGTERM and the end of its input, an app-server that ignores both too, a terminal's
// shell with a long command, and a title run still waiting to answer.
TEST(SessionLifecycle, NothingOutlivesAKilledEngine) {
  TempDir scenarios;
  const std::string codex_scenario = scenarios.write("codex.txt", R"(
on start
  ignore-term
on thread/start
  result {"thread":{"id":"thr-1"}}
on eof
  sleep 60000
  stderr still here
)").string();
  const std::string title_scenario = scenarios.write("title.json", R"({"answer":"Late","sleepMs":60000})").string();
  SessionEngine s({{"FAKE_CODEX_SCENARIO", codex_scenario}, {"FAKE_TITLE_SCENARIO", title_scenario}});
  const std::string claude = s.fake_claude(
      "busy", "on start\n  ignore-term\non user\n  init\n  status\n  text Working\n  sleep 60000\n  result Never\non eof\n  sleep 60000\n");
  ASSERT_EQ(s.start(1, "claude", claude), (Json{{"ok", true}}));
  s.request(2, "agent.send", Json{{"panelId", "claude"}, {"text", "work"}});
  ASSERT_TRUE(s.wait_event("claude", "text"));

  Json codex = s.start_params("codex", fixture_binary("fake_codex"), "workspace-write");
  codex["engine"] = "codex";
  s.request(3, "agent.start", codex);
  ASSERT_EQ(s.reply(3), (Json{{"id", 3}, {"result", {{"ok", true}}}}));

  s.request(4, "terminal.start", Json{{"panelId", "term"},
                                      {"generation", 1},
                                      {"executable", "/bin/sh"},
                                      {"cwd", s.project()},
                                      {"args", {"-c", "sleep 300; echo never"}},
                                      {"env", Json::object()}});
  ASSERT_EQ(s.reply(4), (Json{{"id", 4}, {"result", {{"ok", true}}}}));

  s.request(5, "agent.title", Json{{"cwd", s.project()},
                                   {"executable", fixture_binary("fake_title_agent")},
                                   {"engine", "claude"},
                                   {"prompt", "Name this session"}});
  auto names = [&] {
    std::multiset<std::string> out;
    for (pid_t p : s.agent_processes()) out.insert(proc_name(p));
    return out;
  };
  const std::multiset<std::string> all{"fake_claude", "fake_codex", "fake_title_agen", "sh", "sleep"};
  ASSERT_TRUE(wait_until([&] { return names() == all; }, 20s)) << [&] {
    std::string seen;
    for (const auto& n : names()) seen += " " + n;
    return seen;
  }();

  const auto killed = std::chrono::steady_clock::now();
  s.engine().signal(SIGKILL);
  EXPECT_EQ(s.engine().wait_exit(10s), -SIGKILL);
  const bool gone = wait_until([&] { return s.agent_processes().empty(); }, 10s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  std::string left;
  for (pid_t p : s.agent_processes()) left += " " + proc_name(p);
  EXPECT_TRUE(gone) << "left:" << left;
  EXPECT_LT(took, 1000ms);
  std::cout << "everything gone " << took.count() << " ms after the engine was killed\n";
}

}  // namespace
}  // namespace tavik::test
