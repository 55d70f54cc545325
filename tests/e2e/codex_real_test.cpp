// The real Codex app-server (the pinned npm package) through the engine binary, as a user without
// a login and without a network sees it: the handshake and the thread succeed, the turn is
// accepted and the agent's retries show as its status until an interrupt ends it; a mode switch,
// a resumed thread and remote control are answered by the agent itself; nothing is left running.
// With a model service that refuses every request, a turn (with its skill roots, model and
// effort) fails at once, and the host hears the failure once. With a scripted model service the
// agent runs commands and applies patches, and asks first: the host's answers, allow for the
// session and deny, are taken by the agent.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <thread>

#include "core/validate.hpp"
#include "e2e/codex_e2e.hpp"
#include "support/model_service.hpp"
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
  LocalModelService service({LocalModelService::refusal(400, "The model is not available here.", "model_not_found")});
  ASSERT_TRUE(service.listening());
  CodexEngine e("", {}, {"CODEX_HOME", "OPENAI_API_KEY", "CODEX_API_KEY", "OPENAI_BASE_URL"});
  service.configure_codex(e.home());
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
  EXPECT_GE(service.requests().size(), 2u);

  ASSERT_TRUE(e.call("agent.stop", Json{{"panelId", "p"}}));
  EXPECT_TRUE(wait_until([&] { return alive_in_groups(groups) == 0; }, 15s));
}


// The last `tool` status the host saw for a tool call, or "" when none.
std::string last_tool_status(CodexEngine& e, const std::string& panel, const std::string& key, size_t from = 0) {
  std::string status;
  for (const auto& line : e.of(panel, {"tool"}, from)) {
    const Json j = Json::parse(line);
    if (j["key"] == key) status = j["status"];
  }
  return status;
}

// The texts of a panel's `text` frames after `from`, each with " pending" while it grows.
std::vector<std::string> text_frames(CodexEngine& e, const std::string& panel, size_t from) {
  std::vector<std::string> out;
  for (const auto& line : e.of(panel, {"text"}, from)) {
    const Json j = Json::parse(line);
    out.push_back(j["text"].get<std::string>() + (j["pending"] == true ? " pending" : ""));
  }
  return out;
}

// What the model service asks the agent to do, turn by turn: an escalated command, then a patch,
// then an answer.
std::vector<LocalModelService::Reply> approval_script() {
  using S = LocalModelService;
  auto command = [](std::string id, std::string file) {
    return S::output(Json::array({S::function_call(std::move(id), "exec_command",
                                                   Json{{"cmd", "touch " + file},
                                                        {"sandbox_permissions", "require_escalated"},
                                                        {"justification", "Make " + file}})}));
  };
  auto patch = [](std::string id, std::string file) {
    return S::output(Json::array(
        {S::custom_tool_call(std::move(id), "apply_patch", "*** Begin Patch\n*** Add File: " + file + "\n+hi\n*** End Patch\n")}));
  };
  return {command("call-1", "allowed-command.txt"), patch("call-2", "denied-patch.txt"),
          S::output(Json::array({S::reasoning("Both asked."), S::message("First done.")})),
          command("call-3", "denied-command.txt"), patch("call-4", "allowed-patch.txt"),
          S::output(Json::array({S::message("Second done.")}))};
}

// The output the agent handed back to the model for a tool call.
std::string tool_output(const Json& request, const std::string& call_id) {
  for (const Json& item : request.value("input", Json::array()))
    if (item.value("call_id", "") == call_id && item.contains("output")) return to_compact(item["output"]);
  return "";
}

TEST(CodexRealAgent, ApprovalsTheHostAnswersAreTakenByTheAgent) {
  const auto codex = real_codex();
  if (!codex) GTEST_SKIP() << kRealAgentMissing;
  LocalModelService service(approval_script());
  ASSERT_TRUE(service.listening());
  CodexEngine e("", {}, {"CODEX_HOME", "OPENAI_API_KEY", "CODEX_API_KEY", "OPENAI_BASE_URL"});
  service.configure_codex(e.home());
  Json start = e.start_params("p", "read-only");
  start["executable"] = *codex;
  start["model"] = "gpt-5.5";  // a model the agent knows, so that it offers its tools
  auto started = e.call("agent.start", start, 120s);
  ASSERT_TRUE(started);
  ASSERT_EQ((*started)["result"], (Json{{"ok", true}})) << to_compact(*started);
  const std::filesystem::path project = e.project();

  struct Turn {
    std::string command_behavior, patch_behavior, answer;
  };
  const Turn turns[] = {{"allow", "deny", "First done."}, {"deny", "allow", "Second done."}};
  size_t model_requests = 0;
  for (const Turn& turn : turns) {
    const size_t mark = e.events().size();
    auto sent = e.call("agent.send", Json{{"panelId", "p"}, {"text", "Make the files."}});
    ASSERT_TRUE(sent);
    ASSERT_EQ((*sent)["result"]["accepted"], true);
    // The command first; the patch is asked for once the command is settled.
    std::vector<Json> requests;
    for (const std::string& behavior : {turn.command_behavior, turn.patch_behavior}) {
      const auto asked = e.wait_event(
          [&](const Json& j) {
            if (j["type"] != "permission" || j["panelId"] != "p") return false;
            for (const Json& r : requests)
              if (r["requestId"] == j["request"]["requestId"]) return false;
            return true;
          },
          mark, 60s);
      ASSERT_TRUE(asked) << "no approval asked";
      const Json request = e.events()[*asked]["request"];
      requests.push_back(request);
      Json answer{{"panelId", "p"}, {"requestId", request["requestId"]}, {"decision", {{"behavior", behavior}}}, {"scope", "session"}};
      auto answered = e.call("agent.permission", answer);
      ASSERT_TRUE(answered);
      EXPECT_EQ((*answered)["result"], nullptr) << to_compact(*answered);
    }
    ASSERT_TRUE(e.wait_status("Ready", "p", mark, 60s));

    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["toolName"], "Command");
    EXPECT_NE(requests[0]["command"].get<std::string>().find("touch "), std::string::npos) << to_compact(requests[0]);
    EXPECT_EQ(requests[0]["path"], e.project());
    EXPECT_TRUE(requests[0]["description"].get<std::string>().starts_with("Make ")) << to_compact(requests[0]);
    EXPECT_EQ(requests[0]["suggestions"], Json::parse(R"([{"type":"setMode","mode":"read-only","destination":"session"}])"));
    EXPECT_EQ(requests[1]["toolName"], "File change");
    EXPECT_EQ(e.of("p", {"request_cancelled"}, mark).size(), 2u);
    EXPECT_EQ(e.of("p", {"text"}, mark),
              (std::vector<std::string>{R"({"type":"text","pending":false,"key":"msg-1","text":")" + turn.answer + R"(","panelId":"p"})"}));
    const auto complete = e.of("p", {"turn_complete"}, mark);
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(Json::parse(complete[0])["outcome"], "success");
    EXPECT_EQ(Json::parse(complete[0])["response_received"], true);
    EXPECT_TRUE(e.of("p", {"error", "send_failed"}, mark).empty()) << e.of("p", {"error", "send_failed"}, mark).at(0);
    // Each model response's figures (10 in, 5 out) as the turn's usage.
    const auto usage = e.of("p", {"usage"}, mark);
    ASSERT_FALSE(usage.empty());
    EXPECT_EQ(Json::parse(usage.back())["usage"]["inputTokens"], 10);
    EXPECT_EQ(Json::parse(usage.back())["usage"]["outputTokens"], 5);
    model_requests += 3;
    ASSERT_EQ(service.requests().size(), model_requests);
  }

  // What the agent did, and what it told the model, follow the host's answers.
  EXPECT_TRUE(std::filesystem::exists(project / "allowed-command.txt"));
  EXPECT_FALSE(std::filesystem::exists(project / "denied-patch.txt"));
  EXPECT_FALSE(std::filesystem::exists(project / "denied-command.txt"));
  EXPECT_TRUE(std::filesystem::exists(project / "allowed-patch.txt"));
  const auto requests = service.requests();
  EXPECT_NE(tool_output(requests[2], "call-2").find("rejected by user"), std::string::npos) << tool_output(requests[2], "call-2");
  EXPECT_NE(tool_output(requests[4], "call-3").find("rejected by user"), std::string::npos) << tool_output(requests[4], "call-3");
  // Each tool shown as the agent ran it.
  const auto tools = e.of("p", {"tool"});
  auto tool = [&](const std::string& key, const std::string& status) {
    for (const auto& t : tools) {
      const Json j = Json::parse(t);
      if (j["key"] == key && j["status"] == status) return true;
    }
    return false;
  };
  EXPECT_EQ(e.of("p", {"block"}, 0),
            (std::vector<std::string>{R"({"type":"block","pending":false,"key":"rs-1","role":"assistant","kind":"thinking","text":"Both asked.","label":null,"tool_use_id":null,"panelId":"p"})"}));
  EXPECT_TRUE(tool("call-1", "completed"));
  EXPECT_TRUE(tool("call-2", "running"));
  EXPECT_TRUE(tool("call-4", "completed"));
  // What the user refused ends declined, not completed.
  EXPECT_EQ(last_tool_status(e, "p", "call-2"), "declined");
  EXPECT_EQ(last_tool_status(e, "p", "call-3"), "declined");
  ASSERT_TRUE(e.call("agent.stop", Json{{"panelId", "p"}}));
}

// What the model service answers, request by request: a patch through the freeform tool and a
// streamed answer; an answer that stops half-way; a command the user will deny and the answer
// after it; a command whose approval is still pending when the user interrupts.
std::vector<LocalModelService::Reply> streaming_script() {
  using S = LocalModelService;
  auto command = [](std::string id, std::string file) {
    return S::output(Json::array({S::function_call(std::move(id), "exec_command",
                                                   Json{{"cmd", "touch " + file},
                                                        {"sandbox_permissions", "require_escalated"},
                                                        {"justification", "Make " + file}})}));
  };
  return {S::output(Json::array({S::custom_tool_call("call-1", "apply_patch",
                                                     "*** Begin Patch\n*** Add File: patched.txt\n+hi\n*** End Patch\n")})),
          S::streamed({"Patched ", "and ", "streamed", "."}, 60ms),
          S::streamed({"Half ", "an ", "answer"}, 40ms, false),
          command("call-3", "denied.txt"),
          S::output(Json::array({S::message("Denied.")})),
          command("call-5", "pending.txt")};
}

// The agent keeps nothing of a thread before its first turn, so the panel outlives a killed
// app-server in a fresh thread; then its answers stream, an interrupted one is kept as far as it
// got, and commands the user refused (or left unanswered when interrupting) are shown declined.
// This test's first turn also leaves a freeform patch call and its output in the rollout.
TEST(CodexRealAgent, AnswersStreamAndPanelsOutliveTheirAppServer) {
  const auto codex = real_codex();
  if (!codex) GTEST_SKIP() << kRealAgentMissing;
  LocalModelService service(streaming_script());
  ASSERT_TRUE(service.listening());
  CodexEngine e("", {}, {"CODEX_HOME", "OPENAI_API_KEY", "CODEX_API_KEY", "OPENAI_BASE_URL"});
  service.configure_codex(e.home());
  Json start = e.start_params("p", "workspace-write");
  start["executable"] = *codex;
  auto started = e.call("agent.start", start, 120s);
  ASSERT_TRUE(started);
  ASSERT_EQ((*started)["result"], (Json{{"ok", true}})) << to_compact(*started);
  // Started without a model: the one the agent runs the thread on, from its configuration.
  const auto meta = e.of("p", {"meta"});
  ASSERT_FALSE(meta.empty());
  EXPECT_EQ(Json::parse(meta.front())["meta"]["model"], "gpt-5.5") << meta.front();
  const auto first = e.wait_type("session", "p");
  ASSERT_TRUE(first);
  const std::string old_thread = e.events()[*first]["id"];

  size_t mark = e.events().size();
  const auto servers = e.children("");
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
  const auto back = e.wait_event(
      [](const Json& j) {
        return j["panelId"] == "p" && ((j["type"] == "status" && j["dispatch_id"] == 0) ||
                                       (j["type"] == "exit" && !j.contains("recoverable")));
      },
      mark, 120s);
  ASSERT_TRUE(back);
  ASSERT_EQ(e.events()[*back]["type"], "status") << to_compact(e.events()[*back]);
  const auto sessions = e.of("p", {"session"}, mark);
  ASSERT_EQ(sessions.size(), 1u);
  const std::string thread = Json::parse(sessions[0])["id"];
  EXPECT_NE(thread, old_thread);

  auto turn = [&](const std::string& text) {
    const size_t at = e.events().size();
    auto sent = e.call("agent.send", Json{{"panelId", "p"}, {"text", text}});
    EXPECT_TRUE(sent && (*sent)["result"]["accepted"] == true) << (sent ? to_compact(*sent) : "no reply");
    return at;
  };
  auto complete = [&](size_t at) {
    EXPECT_EQ(e.of("p", {"provider_turn_started"}, at).size(), 1u);
    const auto done = e.of("p", {"turn_complete"}, at);
    return done.size() == 1 ? Json::parse(done[0]) : Json();
  };

  // A patch, then an answer streamed piece by piece (further apart than the frames' pace).
  mark = turn("Patch, then tell me.");
  ASSERT_TRUE(e.wait_status("Ready", "p", mark, 90s));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(e.project()) / "patched.txt"));
  EXPECT_EQ(last_tool_status(e, "p", "call-1", mark), "completed");
  // Pending frames that grow (how many depends on how the agent's pieces bunch on a loaded
  // machine), the first piece on its own, then the completed text.
  const auto answer = text_frames(e, "p", mark);
  ASSERT_GE(answer.size(), 3u) << ::testing::PrintToString(answer);
  EXPECT_EQ(answer.front(), "Patched  pending");
  EXPECT_EQ(answer.back(), "Patched and streamed.");
  for (size_t i = 0; i + 1 < answer.size(); ++i) {
    EXPECT_TRUE(answer[i].ends_with(" pending")) << answer[i];
    EXPECT_TRUE(answer.back().starts_with(answer[i].substr(0, answer[i].size() - 8))) << answer[i];
    if (i > 0) {
      EXPECT_GE(answer[i].size(), answer[i - 1].size());
    }
  }
  EXPECT_EQ(complete(mark)["outcome"], "success");

  // Interrupted half-way: the agent completes nothing; what it said is kept, final.
  mark = turn("Say something long.");
  ASSERT_TRUE(e.wait_event([](const Json& j) { return j["type"] == "text" && j["panelId"] == "p" && j["text"] == "Half an answer"; },
                           mark, 90s));
  ASSERT_TRUE(e.call("agent.interrupt", Json{{"panelId", "p"}}));
  ASSERT_TRUE(e.wait_status("Ready", "p", mark, 60s));
  const auto half = text_frames(e, "p", mark);
  ASSERT_FALSE(half.empty());
  EXPECT_EQ(half.back(), "Half an answer");
  const Json interrupted = complete(mark);
  EXPECT_EQ(interrupted["outcome"], "interrupted");
  EXPECT_EQ(interrupted["response_received"], true);

  // A command the user denies is declined, and the file is not made.
  mark = turn("Make denied.txt.");
  const auto asked = e.wait_type("permission", "p", mark, 90s);
  ASSERT_TRUE(asked);
  ASSERT_TRUE(e.call("agent.permission", Json{{"panelId", "p"},
                                              {"requestId", e.events()[*asked]["request"]["requestId"]},
                                              {"decision", {{"behavior", "deny"}}},
                                              {"scope", "once"}}));
  ASSERT_TRUE(e.wait_status("Ready", "p", mark, 90s));
  EXPECT_EQ(last_tool_status(e, "p", "call-3", mark), "declined");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(e.project()) / "denied.txt"));
  EXPECT_EQ(complete(mark)["outcome"], "success");

  // Interrupted while the approval is pending: the command is refused with the turn.
  mark = turn("Make pending.txt.");
  ASSERT_TRUE(e.wait_type("permission", "p", mark, 90s));
  ASSERT_TRUE(e.call("agent.interrupt", Json{{"panelId", "p"}}));
  ASSERT_TRUE(e.wait_status("Ready", "p", mark, 60s));
  EXPECT_EQ(last_tool_status(e, "p", "call-5", mark), "declined");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(e.project()) / "pending.txt"));
  EXPECT_EQ(complete(mark)["outcome"], "interrupted");
  const auto errors = e.of("p", {"error", "send_failed"}, *back);
  EXPECT_TRUE(errors.empty()) << errors.front();

  const std::set<pid_t> groups = child_groups(e);
  ASSERT_TRUE(e.call("agent.stop", Json{{"panelId", "p"}}));
  EXPECT_TRUE(wait_until([&] { return alive_in_groups(groups) == 0; }, 15s));
}

}  // namespace
}  // namespace tavik::test
