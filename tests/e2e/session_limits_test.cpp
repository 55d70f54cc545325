// The session host's limits and refusals through the engine binary: a start overtaken by
// another start of its panel, the 65th panel, the 129th deferred request, ids the host cannot
// hold, unknown sessions and methods, and a missing panel id.
#include <gtest/gtest.h>
#include "support/session_engine.hpp"

namespace tavik::test {
namespace {

using namespace std::chrono_literals;

std::string error_line(uint64_t id, std::string_view code, std::string_view message) {
  return R"({"id":)" + std::to_string(id) + R"(,"error":{"code":")" + std::string(code) + R"(","message":")" +
         std::string(message) + R"("}})";
}

TEST(SessionLimits, AStartOvertakenByAnotherStartOfItsPanelIsCancelled) {
  GatedShell login;
  SessionEngine s({{"SHELL", login.path()}});
  const std::string fake = s.fake_claude("agent");
  s.request(1, "agent.start", s.start_params("p", fake));
  s.request(2, "agent.start", s.start_params("p", fake));
  auto first = s.reply_index(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(s.lines()[*first], error_line(1, "cancelled", "Session stopped"));
  login.open();
  EXPECT_EQ(s.reply(2), (Json{{"id", 2}, {"result", {{"ok", true}}}}));
  // The first start never launched an agent; the second one did.
  EXPECT_TRUE(wait_until([&] { return s.agent_processes().size() == 1; }));
  EXPECT_TRUE(s.wait_logged("agent", "ARGS"));
  EXPECT_EQ(s.log_lines("agent").size(), 1u);
}

TEST(SessionLimits, TheSixtyFifthPanelIsRefused) {
  GatedShell login;
  SessionEngine s({{"SHELL", login.path()}});
  const std::string fake = s.fake_claude("agent");
  for (uint64_t i = 1; i <= 64; ++i) s.request(i, "agent.start", s.start_params("p" + std::to_string(i), fake));
  s.request(65, "agent.start", s.start_params("p65", fake));
  auto refused = s.reply_index(65);
  ASSERT_TRUE(refused);
  EXPECT_EQ(s.lines()[*refused], error_line(65, "invalid_request", "Too many sessions"));
  // A panel that exists may still be restarted; its earlier start is cancelled.
  s.request(66, "agent.start", s.start_params("p64", fake));
  auto cancelled = s.reply_index(64);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(s.lines()[*cancelled], error_line(64, "cancelled", "Session stopped"));
  login.open();
  for (uint64_t i = 1; i <= 66; ++i) {
    if (i == 64 || i == 65) continue;
    EXPECT_EQ(s.reply(i, 60s), (Json{{"id", i}, {"result", {{"ok", true}}}})) << i;
  }
  // Stopping one makes room for another.
  s.request(67, "agent.stop", Json{{"panelId", "p1"}});
  EXPECT_EQ(s.reply(67), (Json{{"id", 67}, {"result", {{"stopped", true}}}}));
  EXPECT_EQ(s.start(68, "p65", fake), (Json{{"ok", true}}));
}

// 128 deferred requests are held while a runtime cannot answer them: its agent does not read,
// a long prompt holds the agent's input for the 2 s write limit, and an interrupt waits behind
// that prompt, so that the remote-control requests queued after it wait too.
TEST(SessionLimits, TheHundredAndTwentyNinthDeferredRequestIsRefused) {
  SessionEngine s;
  const std::string fake = s.fake_claude("deaf", "on start\n  stop-reading\n");
  ASSERT_EQ(s.start(1, "p", fake), (Json{{"ok", true}}));
  std::vector<pid_t> agents;
  ASSERT_TRUE(wait_until([&] { return (agents = s.agent_processes()).size() == 1; }));
  s.request(2, "agent.send", Json{{"panelId", "p"}, {"text", std::string(1 << 20, 'p')}});
  // The prompt fills the agent's input pipe: the turn's write now waits.
  ASSERT_TRUE(wait_until([&] { return stdin_backlog(agents[0]).value_or(0) >= 4096 * 15; }));
  s.request(3, "agent.interrupt", Json{{"panelId", "p"}});
  std::string burst;
  for (uint64_t id = 100; id < 229; ++id)
    burst += R"({"id":)" + std::to_string(id) + R"(,"method":"agent.remote","params":{"panelId":"p","enabled":true}})" + "\n";
  s.engine().write_raw(burst);
  auto refused = s.reply_index(228);
  ASSERT_TRUE(refused);
  EXPECT_EQ(s.lines()[*refused], error_line(228, "invalid_request", "Too many pending requests"));
  // Once the write gives up the agent is gone, and every held request gets its one answer.
  for (uint64_t id = 100; id < 228; ++id) {
    auto answer = s.reply(id, 30s);
    ASSERT_TRUE(answer) << id;
    // Depending on when it reached the runtime: the write to the agent failed, the agent's
    // exit closed it, or the agent was already gone.
    const Json& result = (*answer)["result"];
    EXPECT_EQ(result["ok"], false);
    const Json error = result.value("error", Json());
    EXPECT_TRUE(error == "Process exited or input is closed" || error == "session stopped" ||
                error == "no live session")
        << result.dump();
  }
  EXPECT_EQ(s.reply(3), (Json{{"id", 3}, {"result", {{"interrupted", true}}}}));
}

TEST(SessionLimits, RefusedRequests) {
  SessionEngine s;
  const std::string fake = s.fake_claude("agent");
  ASSERT_EQ(s.start(1, "p", fake), (Json{{"ok", true}}));
  struct Case {
    std::string request;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {R"({"id":9007199254740992,"method":"agent.start","params":{"panelId":"q","engine":"claude","cwd":"/","executable":"/bin/sh","mode":"approve"}})",
       error_line(9007199254740992ull, "invalid_request", "Invalid request id")},
      {R"({"id":9007199254740993,"method":"agent.send","params":{"panelId":"p","text":"hi"}})",
       error_line(9007199254740993ull, "invalid_request", "Invalid request id")},
      {R"({"id":10,"method":"agent.send","params":{"panelId":"nobody","text":"hi"}})",
       error_line(10, "invalid_request", "Unknown session")},
      {R"({"id":11,"method":"agent.interrupt","params":{"panelId":"nobody"}})",
       error_line(11, "invalid_request", "Unknown session")},
      {R"({"id":12,"method":"agent.remote","params":{"panelId":"nobody","enabled":true}})",
       error_line(12, "invalid_request", "Unknown session")},
      {R"({"id":13,"method":"agent.frobnicate","params":{"panelId":"p"}})",
       error_line(13, "invalid_request", "Unknown method")},
      {R"({"id":14,"method":"agent.send","params":{"text":"hi"}})",
       error_line(14, "invalid_request", "Missing or invalid string parameter")},
      {R"({"id":15,"method":"agent.start","params":{"engine":"claude","cwd":"/","executable":"/bin/sh","mode":"approve"}})",
       error_line(15, "invalid_request", "Missing or invalid string parameter")},
      {R"({"id":16,"method":"agent.stop","params":{}})",
       error_line(16, "invalid_request", "Missing or invalid string parameter")},
      {R"({"id":17,"method":"agent.frobnicate","params":{}})",
       error_line(17, "invalid_request", "Missing or invalid string parameter")},
  };
  for (const auto& c : cases) {
    const size_t from = s.lines().size();
    s.engine().send_raw_line(c.request);  // refused on purpose: several break the schema
    auto reply = s.wait_line([](const Json& f) { return f.contains("id"); }, from);
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(s.lines()[*reply], c.reply);
  }
  // The refusals left the session as it was.
  s.request(20, "agent.send", Json{{"panelId", "p"}, {"text", "still there?"}});
  auto sent = s.reply(20);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["result"]["accepted"], true);
  EXPECT_TRUE(s.wait_status("p", "Ready"));
}

}  // namespace
}  // namespace tavik::test
