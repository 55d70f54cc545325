// The real Codex app-server (the pinned npm package) through the engine binary, as a user without
// a login and without a network sees it: the handshake and the thread succeed, the turn is
// accepted and the agent's retries show as its status until an interrupt ends it; a mode switch,
// a resumed thread and remote control are answered by the agent itself; nothing is left running.
// With a model service that refuses every request, a turn (with its skill roots, model and
// effort) fails at once, and the host hears the failure once.
#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "core/validate.hpp"
#include "e2e/codex_e2e.hpp"
#include "support/model_endpoint.hpp"
#include "support/real_agents.hpp"

namespace tavik::test {
namespace {

// The process groups of the engine's children: each app-server leads one.
std::set<pid_t> child_groups(CodexEngine& e) {
  std::set<pid_t> groups;
  for (pid_t pid : e.children("")) groups.insert(pid);
  return groups;
}

bool file_named_after(const std::filesystem::path& root, const std::string& id) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    if (it->path().filename().string().find(id) != std::string::npos) return true;
  return false;
}

TEST(CodexRealAgent, AnOfflineUserWithoutLoginSeesRetriesUntilTheInterrupt) {
  const auto codex = real_codex();
  if (!codex) GTEST_SKIP() << kRealAgentMissing;
  CodexEngine e("", {}, {"CODEX_HOME", "OPENAI_API_KEY", "CODEX_API_KEY", "OPENAI_BASE_URL"});
  Json start = e.start_params("p", "read-only");
  start["executable"] = *codex;
  auto started = e.call("agent.start", start, 120s);
  ASSERT_TRUE(started);
  ASSERT_EQ((*started)["result"], (Json{{"ok", true}})) << to_compact(*started);
  const auto session = e.wait_type("session", "p");
  ASSERT_TRUE(session);
  const std::string thread = e.events()[*session]["id"];
  EXPECT_TRUE(valid_id(thread)) << thread;
  const std::set<pid_t> groups = child_groups(e);
  ASSERT_FALSE(groups.empty());

  // The turn is accepted under the agent's own turn id; with no network the agent retries, and
  // every retry reaches the host as the turn's status.
  size_t mark = e.events().size();
  auto sent = e.call("agent.send", Json{{"panelId", "p"}, {"text", "Say hello."}});
  ASSERT_TRUE(sent);
  ASSERT_EQ((*sent)["result"]["accepted"], true);
  const auto accepted = e.wait_type("accepted", "p", mark, 60s);
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(e.events()[*accepted]["provider_turn_id"].is_string());
  const auto retry = e.wait_event(
      [](const Json& j) {
        return j["type"] == "status" && j["panelId"] == "p" && j["status"].get<std::string>().starts_with("Reconnecting");
      },
      mark, 90s);
  ASSERT_TRUE(retry) << "no retry status";
  std::cout << "[real codex] retry status: " << to_compact(e.events()[*retry]) << "\n";
  // The thread the session names is the agent's: its rollout file carries the id.
  EXPECT_TRUE(file_named_after(e.home() / ".codex", thread));

  // The interrupt is the agent's to confirm: well before the engine's own 5 s deadline.
  const auto asked = std::chrono::steady_clock::now();
  auto interrupted = e.call("agent.interrupt", Json{{"panelId", "p"}});
  ASSERT_TRUE(interrupted);
  EXPECT_EQ((*interrupted)["result"], (Json{{"interrupted", true}}));
  const auto complete = e.wait_type("turn_complete", "p", mark, 30s);
  ASSERT_TRUE(complete);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s);
  EXPECT_EQ(e.events()[*complete]["outcome"], "interrupted");
  ASSERT_TRUE(e.wait_status("Ready", "p", mark));

  // A mode switch is confirmed by the agent's own settings notice.
  mark = e.events().size();
  ASSERT_TRUE(e.call("agent.mode", Json{{"panelId", "p"}, {"mode", "workspace-write"}}));
  ASSERT_TRUE(e.wait_event([](const Json& j) { return j["type"] == "meta" && j["panelId"] == "p" && j["meta"]["permissionMode"] == "workspace-write"; },
                           mark, 30s));

  // The thread resumed by a second panel.
  Json resume = e.start_params("q", "bypass");
  resume["executable"] = *codex;
  resume["resumeSessionId"] = thread;
  auto resumed = e.call("agent.start", resume, 120s);
  ASSERT_TRUE(resumed);
  EXPECT_EQ((*resumed)["result"], (Json{{"ok", true}})) << to_compact(*resumed);
  EXPECT_EQ(child_groups(e), groups);  // the same app-server

  // Remote control is answered with the agent's own status or refusal; offline and without a
  // login that is a refusal, in words a panel can show.
  for (bool enabled : {true, false}) {
    auto remote = e.call("agent.remote", Json{{"panelId", "p"}, {"enabled", enabled}}, 150s);
    ASSERT_TRUE(remote) << "no answer to remote control";
    const Json& result = (*remote)["result"];
    std::cout << "[real codex] remote " << (enabled ? "on" : "off") << ": " << to_compact(result) << "\n";
    ASSERT_TRUE(result["ok"].is_boolean());
    if (result["ok"] == false) {
      ASSERT_TRUE(result["error"].is_string());
      EXPECT_FALSE(result["error"].get<std::string>().empty());
      EXPECT_LE(result["error"].get<std::string>().size(), 1500u);
    } else {
      EXPECT_TRUE(result["status"].is_string());
    }
  }
  // A switch the user left off is not turned on for the next thread of the app-server, even
  // though the agent never confirmed it off.
  Json another = e.start_params("s", "read-only");
  another["executable"] = *codex;
  auto opened = e.call("agent.start", another, 120s);
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["result"], (Json{{"ok", true}})) << to_compact(*opened);
  ASSERT_TRUE(e.wait_type("session", "s"));
  std::this_thread::sleep_for(3s);  // a restore would have been refused by now
  for (const std::string panel : {"p", "q", "s"}) {
    for (const auto& line : e.of(panel, {"error"})) std::cout << "[real codex] error: " << line << "\n";
    EXPECT_TRUE(e.of(panel, {"error"}).empty()) << panel;
  }

  // Nothing is left once the panels are stopped, nor at the engine's exit.
  ASSERT_TRUE(e.call("agent.stop", Json{{"panelId", "p"}}));
  ASSERT_TRUE(e.call("agent.stop", Json{{"panelId", "q"}}));
  ASSERT_TRUE(e.call("agent.stop", Json{{"panelId", "s"}}));
  EXPECT_TRUE(wait_until([&] { return alive_in_groups(groups) == 0; }, 15s));
  start["panelId"] = "r";
  auto again = e.call("agent.start", start, 120s);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["result"], (Json{{"ok", true}}));
  const std::set<pid_t> last = child_groups(e);
  ASSERT_FALSE(last.empty());
  e.engine().close_input();
  ASSERT_TRUE(e.engine().wait_exit(15s));
  EXPECT_TRUE(wait_until([&] { return alive_in_groups(last) == 0; }, 15s));
}

// The agent reports a failed turn twice, as an "error" notification and in "turn/completed".
TEST(CodexRealAgent, AFailedTurnIsShownOnceWithTheServicesOwnWords) {
  const auto codex = real_codex();
  if (!codex) GTEST_SKIP() << kRealAgentMissing;
  RefusingModelEndpoint endpoint(400, "The model is not available here.", "model_not_found");
  ASSERT_TRUE(endpoint.listening());
  CodexEngine e("", {}, {"CODEX_HOME", "OPENAI_API_KEY", "CODEX_API_KEY", "OPENAI_BASE_URL"});
  endpoint.configure_codex(e.home());
  const auto skills = e.dir().path() / "skills";
  std::filesystem::create_directories(skills / "tidy");
  Json start = e.start_params("p", "workspace-write");
  start["executable"] = *codex;
  start["model"] = "gpt-5.1-codex";
  start["effort"] = "high";
  auto started = e.call("agent.start", start, 120s);
  ASSERT_TRUE(started);
  ASSERT_EQ((*started)["result"], (Json{{"ok", true}})) << to_compact(*started);
  const std::set<pid_t> groups = child_groups(e);

  for (int turn = 0; turn < 2; ++turn) {
    const size_t mark = e.events().size();
    Json send{{"panelId", "p"}, {"text", "Tidy up."}, {"extraRoots", Json::array({skills.string()})}};
    auto sent = e.call("agent.send", send);
    ASSERT_TRUE(sent);
    ASSERT_EQ((*sent)["result"]["accepted"], true) << to_compact(*sent);
    ASSERT_TRUE(e.wait_status("Ready", "p", mark, 60s)) << turn;
    EXPECT_TRUE(e.of("p", {"send_failed"}, mark).empty()) << e.of("p", {"send_failed"}, mark).at(0);
    EXPECT_EQ(e.of("p", {"error"}, mark),
              (std::vector<std::string>{R"({"type":"error","message":"The model is not available here.","panelId":"p"})"}))
        << turn;
    const auto complete = e.of("p", {"turn_complete"}, mark);
    ASSERT_EQ(complete.size(), 1u);
    const Json done = Json::parse(complete[0]);
    EXPECT_EQ(done["outcome"], "failed");
    EXPECT_EQ(done["response_received"], false);
    EXPECT_EQ(e.of("p", {"accepted"}, mark).size(), 1u);
    // The agent echoes the prompt as a user message carrying the engine's client id: no block.
    EXPECT_TRUE(e.of("p", {"block"}, mark).empty()) << e.of("p", {"block"}, mark).at(0);
  }
  EXPECT_GE(endpoint.requests(), 2);

  ASSERT_TRUE(e.call("agent.stop", Json{{"panelId", "p"}}));
  EXPECT_TRUE(wait_until([&] { return alive_in_groups(groups) == 0; }, 15s));
}

}  // namespace
}  // namespace tavik::test
