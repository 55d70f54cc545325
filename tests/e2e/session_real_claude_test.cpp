// The engine binary with the real Claude Code agent (installed by scripts/install-agents) as the
// panel's executable, as a user runs it: first without a login, then against a scripted Messages
// API service on the loopback, which streams the model's answers and records what the agent
// sends. One engine serves a whole working session: a streamed answer with its thinking, a
// command allowed once, refused, and allowed for the session, an edited command, a question, an
// interrupt mid-stream and the turn after it, live mode switches, a session resumed in a new
// panel, a title that leaves no session behind, and the history and usage read back from the
// files the agent wrote. Then, each on an engine of its own, a panel that sleeps while idle and is
// woken by a prompt, continuing the conversation on the agent's own session, and the cases that
// follow it. Nothing is left running.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>

#include "support/messages_service.hpp"
#include "support/real_agents.hpp"
#include "support/session_engine.hpp"

namespace tavik::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Service = MessagesService;

// The real agent needs a few seconds to start; a loaded machine makes that many more.
constexpr auto kAgentLimit = 90s;

TEST(SessionRealClaude, WithoutALoginTheTurnFailsWithTheAgentsWordsAndNothingIsLeft) {
  const auto claude = real_claude();
  if (!claude) GTEST_SKIP() << kRealAgentMissing;
  SessionEngine s;
  ASSERT_EQ(s.start(1, "p", *claude), (Json{{"ok", true}}));
  EXPECT_EQ(s.lines()[0], R"({"event":{"type":"meta","meta":{"model":"","permissionMode":"approve"},"panelId":"p"}})");

  const size_t mark = s.lines().size();
  s.request(2, "agent.send", Json{{"panelId", "p"}, {"text", "Say hello"}});
  auto sent = s.reply(2);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["result"]["accepted"], true);
  auto complete = s.wait_event("p", "turn_complete", mark, 120s);
  ASSERT_TRUE(complete);
  ASSERT_TRUE(s.wait_status("p", "Ready", *complete));

  // The agent's own init, with the first turn: its model and its session.
  auto meta = s.wait_event("p", "meta", mark, 0ms);
  ASSERT_TRUE(meta);
  const Json agent_meta = (*try_parse_json(s.lines()[*meta]))["event"]["meta"];
  EXPECT_EQ(agent_meta["permissionMode"], "approve");
  EXPECT_TRUE(agent_meta["model"].is_string() && !agent_meta["model"].get<std::string>().empty()) << agent_meta.dump();
  auto session = s.wait_event("p", "session", mark, 0ms);
  ASSERT_TRUE(session);
  EXPECT_LT(*session, *complete);

  EXPECT_EQ((*try_parse_json(s.lines()[*complete]))["event"]["outcome"], "failed");
  bool told = false;
  for (size_t i = mark; i < s.lines().size(); ++i) {
    auto frame = try_parse_json(s.lines()[i]);
    const Json* e = frame ? member(*frame, "event") : nullptr;
    if (!e) continue;
    const auto type = member_string(*e, "type");
    const auto words = type == "text" ? member_string(*e, "text") : type == "error" ? member_string(*e, "message") : std::nullopt;
    told |= words && words->find("Not logged in") != std::string_view::npos;
  }
  EXPECT_TRUE(told) << "no \"Not logged in\" text or error";

  s.engine().close_input();
  EXPECT_EQ(s.engine().wait_exit(30s), 0);
  EXPECT_TRUE(s.no_agent_left(30s));
}

// A host's view of one engine with the real agent: requests, and the events of each panel.
class Session {
 public:
  // `extra` is added to the engine's environment.
  Session(const Service& service, std::string claude, const std::map<std::string, std::string>& extra = {})
      : s_(with(service.agent_environment(), extra)), claude_(std::move(claude)) {}

  SessionEngine& engine() { return s_; }
  const std::string& claude() const { return claude_; }

  Json call(std::string_view method, const Json& params, std::chrono::milliseconds limit = kAgentLimit) {
    const uint64_t id = ++id_;
    s_.request(id, method, params);
    auto reply = s_.reply(id, limit);
    EXPECT_TRUE(reply) << method << ": no reply";
    return reply ? *reply : Json();
  }

  Json start(std::string_view panel, std::string_view mode, std::optional<std::string> resume = std::nullopt,
             std::optional<uint64_t> idle_seconds = std::nullopt) {
    Json params = s_.start_params(panel, claude_, mode);
    if (resume) params["resumeSessionId"] = *resume;
    if (idle_seconds) params["idleSeconds"] = *idle_seconds;
    return call("agent.start", params)["result"];
  }

  Json event(size_t index) { return (*try_parse_json(s_.lines()[index]))["event"]; }

  // The first event of `panel` of `type` at or after `from` that `match` accepts.
  std::optional<size_t> wait(std::string_view panel, std::string_view type, size_t from,
                             const std::function<bool(const Json&)>& match = {},
                             std::chrono::milliseconds limit = kAgentLimit) {
    return s_.wait_line(
        [&](const Json& f) {
          const Json* e = member(f, "event");
          return e && member_string(*e, "panelId") == panel && member_string(*e, "type") == type &&
                 (!match || match(*e));
        },
        from, limit);
  }

  // The events of `panel` of `type` in [from, to).
  std::vector<Json> events(std::string_view panel, std::string_view type, size_t from, size_t to = SIZE_MAX) {
    std::vector<Json> out;
    for (const auto& line : s_.event_lines(panel, from, std::min(to, s_.lines().size()))) {
      Json e = (*try_parse_json(line))["event"];
      if (type.empty() || e["type"] == type) out.push_back(std::move(e));
    }
    return out;
  }

  struct Turn {
    size_t mark = 0;
    uint64_t dispatch = 0;
  };
  Turn send(std::string_view panel, std::string_view text) {
    const size_t mark = s_.lines().size();
    Json reply = call("agent.send", Json{{"panelId", panel}, {"text", text}});
    EXPECT_EQ(reply["result"]["accepted"], true) << to_compact(reply);
    return Turn{mark, reply["result"]["dispatchId"].is_number() ? reply["result"]["dispatchId"].get<uint64_t>() : 0};
  }
  // The turn's `turn_complete`, once "Ready" has followed it.
  Json finish(std::string_view panel, const Turn& turn) {
    auto complete = wait(panel, "turn_complete", turn.mark);
    EXPECT_TRUE(complete) << "turn " << turn.dispatch << " never ended";
    if (!complete) return Json();
    EXPECT_TRUE(s_.wait_status(panel, "Ready", *complete, kAgentLimit));
    Json done = event(*complete);
    EXPECT_EQ(done["dispatch_id"], turn.dispatch);
    return done;
  }
  // The last text of each key in the turn, in order of first appearance.
  std::vector<std::string> texts(std::string_view panel, const Turn& turn) {
    std::vector<std::string> keys;
    std::map<std::string, std::string> last;
    for (const Json& e : events(panel, "text", turn.mark)) {
      const std::string key = e["key"];
      if (!last.contains(key)) keys.push_back(key);
      last[key] = e["text"];
    }
    std::vector<std::string> out;
    for (const auto& k : keys) out.push_back(last[k]);
    return out;
  }
  Json ask(std::string_view panel, const Turn& turn, std::string_view type = "permission") {
    auto asked = wait(panel, type, turn.mark);
    EXPECT_TRUE(asked) << "no " << type;
    return asked ? event(*asked)["request"] : Json();
  }
  void answer(std::string_view panel, const Json& request, Json decision, std::string_view scope = "once") {
    call("agent.permission", Json{{"panelId", panel}, {"requestId", request["requestId"]}, {"decision", decision},
                                  {"scope", scope}});
  }

 private:
  static std::map<std::string, std::string> with(std::map<std::string, std::string> env,
                                                 const std::map<std::string, std::string>& extra) {
    for (const auto& [key, value] : extra) env[key] = value;
    return env;
  }

  SessionEngine s_;
  std::string claude_;
  uint64_t id_ = 0;
};

// The text of every block of a request's last message.
std::string last_message_text(const Json& request) {
  const Json& message = request["messages"].back();
  if (message["content"].is_string()) return message["content"];
  std::string out;
  for (const Json& part : message["content"]) {
    if (part["type"] == "text") out += part["text"].get<std::string>();
    if (part["type"] == "tool_result") {
      if (part["content"].is_string()) out += part["content"].get<std::string>();
      else
        for (const Json& c : part["content"])
          if (c["type"] == "text") out += c["text"].get<std::string>();
      if (part.value("is_error", false)) out += " [is_error]";
    }
    out += "\n";
  }
  return out;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(SessionRealClaude, AWorkingSessionAgainstTheScriptedService) {
  const auto claude = real_claude();
  if (!claude) GTEST_SKIP() << kRealAgentMissing;
  const Json touch_once{{"command", "touch once.txt"}, {"description", "Create once.txt"}};
  const Json touch_denied{{"command", "touch denied.txt"}, {"description", "Create denied.txt"}};
  const Json touch_s1{{"command", "touch s1.txt"}, {"description", "Create s1.txt"}};
  const Json touch_s2{{"command", "touch s2.txt"}, {"description", "Create s2.txt"}};
  const Json touch_wrong{{"command", "touch wrong.txt"}, {"description", "Create wrong.txt"}};
  const Json question{{"questions",
                       {{{"question", "Which color?"},
                         {"header", "Color"},
                         {"multiSelect", false},
                         {"options", {{{"label", "Red"}, {"description", "warm"}}, {{"label", "Blue"}, {"description", "calm"}}}}}}}};
  Service service({
      Service::thinking_then_text("The user greets me.", "Hello from the service."),  // 0
      Service::tool_use("toolu_once", "Bash", touch_once),                            // 1
      Service::text("Made once.txt."),                                                 // 2
      Service::tool_use("toolu_denied", "Bash", touch_denied),                        // 3
      Service::text("Understood."),                                                    // 4
      Service::tool_use("toolu_s1", "Bash", touch_s1),                                // 5
      Service::text("Made s1.txt."),                                                   // 6
      Service::tool_use("toolu_s1_again", "Bash", touch_s1),                          // 7
      Service::text("Made s1.txt again."),                                             // 8
      Service::tool_use("toolu_s2", "Bash", touch_s2),                                // 9
      Service::text("Left s2.txt alone."),                                             // 10
      Service::tool_use("toolu_wrong", "Bash", touch_wrong),                          // 11
      Service::text("Made what you asked."),                                           // 12
      Service::tool_use("toolu_question", "AskUserQuestion", question),               // 13
      Service::text("Blue it is."),                                                    // 14
      Service::slow_text("word ", 400, 50ms),                                          // 15
      Service::text("Answer after the interrupt."),                                    // 16
      Service::text("Planned."),                                                       // 17
      Service::text("I remember the greeting."),                                       // 18
      Service::text("\"Fix the flaky upload test\"."),                                 // 19
  });
  ASSERT_TRUE(service.listening());
  Session e(service, *claude);
  SessionEngine& s = e.engine();
  const fs::path project = s.project();
  const fs::path home = s.home();

  // As root the agent refuses to skip permissions and quits at once: the host hears why.
  ASSERT_EQ(e.start("root", "bypass"), (Json{{"ok", true}}));
  ASSERT_EQ(e.start("p", "approve"), (Json{{"ok", true}}));
  if (::geteuid() == 0) {
    auto refused = e.wait("root", "error", 0);
    ASSERT_TRUE(refused) << "the agent's reason never reached the host";
    EXPECT_TRUE(contains(e.event(*refused)["message"], "--dangerously-skip-permissions cannot be used with root/sudo privileges"))
        << e.event(*refused)["message"];
    auto exited = e.wait("root", "status", *refused, [](const Json& j) { return j["status"] == "Exited (1)"; });
    EXPECT_TRUE(exited);
  }

  // A streamed answer: what the service streamed, thinking and text.
  auto turn = e.send("p", "Hello there");
  Json done = e.finish("p", turn);
  EXPECT_EQ(done["outcome"], "success");
  EXPECT_EQ(done["response_received"], true);
  EXPECT_EQ(e.texts("p", turn), (std::vector<std::string>{"Hello from the service."}));
  std::vector<Json> thinking = e.events("p", "block", turn.mark);
  ASSERT_FALSE(thinking.empty());
  EXPECT_EQ(thinking.back()["text"], "The user greets me.");
  EXPECT_EQ(thinking.back()["kind"], "thinking");
  auto session_event = e.wait("p", "session", 0, {}, 0ms);
  ASSERT_TRUE(session_event);
  const std::string session = e.event(*session_event)["id"];
  const double one_call = done["cost_usd"].get<double>();
  EXPECT_GT(one_call, 0);

  // A command allowed once: it runs.
  turn = e.send("p", "Create once.txt");
  Json request = e.ask("p", turn);
  EXPECT_EQ(request["toolName"], "Bash");
  EXPECT_EQ(request["input"], touch_once);
  e.answer("p", request, Json{{"behavior", "allow"}});
  done = e.finish("p", turn);
  EXPECT_EQ(done["outcome"], "success");
  EXPECT_TRUE(fs::exists(project / "once.txt"));
  // Two calls to the service, so twice the cost of one: the turn's own, not the process's total.
  EXPECT_NEAR(done["cost_usd"].get<double>(), 2 * one_call, 1e-9);

  // A command refused with a reason: it does not run, the model hears the reason, the call failed.
  turn = e.send("p", "Create denied.txt");
  request = e.ask("p", turn);
  e.answer("p", request, Json{{"behavior", "deny"}, {"message", "Not in this folder"}});
  done = e.finish("p", turn);
  EXPECT_FALSE(fs::exists(project / "denied.txt"));
  ASSERT_TRUE(service.wait_requests(5, 0ms));
  const std::string denial = last_message_text(service.requests()[4]);
  EXPECT_TRUE(contains(denial, "Not in this folder") && contains(denial, "[is_error]")) << denial;
  std::vector<Json> tools = e.events("p", "tool", turn.mark);
  ASSERT_FALSE(tools.empty());
  EXPECT_EQ(tools.back()["key"], "toolu_denied");
  EXPECT_EQ(tools.back()["status"], "failed");

  // Allowed for the session: that command is not asked for again, another one is, and the
  // panel's mode stays what it was.
  turn = e.send("p", "Create s1.txt");
  const size_t session_mark = turn.mark;
  request = e.ask("p", turn);
  e.answer("p", request, Json{{"behavior", "allow"}}, "session");
  e.finish("p", turn);
  EXPECT_TRUE(fs::exists(project / "s1.txt"));
  fs::remove(project / "s1.txt");
  turn = e.send("p", "Create s1.txt again");
  done = e.finish("p", turn);
  EXPECT_EQ(done["outcome"], "success");
  EXPECT_TRUE(e.events("p", "permission", turn.mark).empty()) << "asked again for the same command";
  EXPECT_TRUE(fs::exists(project / "s1.txt"));
  turn = e.send("p", "Create s2.txt");
  request = e.ask("p", turn);
  EXPECT_EQ(request["input"], touch_s2);
  e.answer("p", request, Json{{"behavior", "deny"}});
  e.finish("p", turn);
  EXPECT_FALSE(fs::exists(project / "s2.txt"));
  EXPECT_TRUE(e.events("p", "mode", session_mark).empty());
  // Allowed for this session only: nothing was written to the project's settings.
  EXPECT_FALSE(fs::exists(project / ".claude" / "settings.local.json"));

  // An edited command: what the user wrote runs, not what the model proposed.
  turn = e.send("p", "Create a file");
  request = e.ask("p", turn);
  Json edited = touch_wrong;
  edited["command"] = "touch edited.txt";
  e.answer("p", request, Json{{"behavior", "allow"}, {"updatedInput", edited}});
  e.finish("p", turn);
  EXPECT_TRUE(fs::exists(project / "edited.txt"));
  EXPECT_FALSE(fs::exists(project / "wrong.txt"));

  // A question, answered with one of its options: the model receives the answer.
  turn = e.send("p", "Pick a color with me");
  request = e.ask("p", turn, "user_input");
  ASSERT_EQ(request["questions"].size(), 1u);
  EXPECT_EQ(request["questions"][0]["question"], "Which color?");
  e.call("agent.userInput", Json{{"panelId", "p"},
                                 {"requestId", request["requestId"]},
                                 {"answers", {{"Which color?", {{"answers", {"Blue"}}}}}}});
  done = e.finish("p", turn);
  EXPECT_EQ(done["outcome"], "success");
  ASSERT_TRUE(service.wait_requests(15, 0ms));
  const std::string answered = last_message_text(service.requests()[14]);
  EXPECT_TRUE(contains(answered, "Blue")) << answered;

  // An interrupt in the middle of a stream: the turn ends "interrupted", the agent drops the
  // stream, and the next turn is answered with its own text.
  turn = e.send("p", "Tell me a long story");
  ASSERT_TRUE(e.wait("p", "text", turn.mark, [](const Json& j) { return j["text"].get<std::string>().size() > 20; }));
  EXPECT_EQ(e.call("agent.interrupt", Json{{"panelId", "p"}})["result"], (Json{{"interrupted", true}}));
  done = e.finish("p", turn);
  EXPECT_EQ(done["outcome"], "interrupted");
  EXPECT_TRUE(service.wait_abandoned(15, 10s)) << "the agent kept reading the stream";
  // The agent's "[Request interrupted by user]" shows apart from the words that came before it.
  std::vector<std::string> interrupted = e.texts("p", turn);
  ASSERT_EQ(interrupted.size(), 2u);
  EXPECT_TRUE(interrupted.front().starts_with("word word")) << interrupted.front();
  EXPECT_EQ(interrupted.back(), "[Request interrupted by user]");
  turn = e.send("p", "And now?");
  done = e.finish("p", turn);
  EXPECT_EQ(done["outcome"], "success");
  EXPECT_EQ(e.texts("p", turn), (std::vector<std::string>{"Answer after the interrupt."}));
  EXPECT_NEAR(done["cost_usd"].get<double>(), one_call, 1e-9);

  // Live mode switches, each confirmed by the agent, and a turn in plan mode.
  size_t mark = s.lines().size();
  e.call("agent.mode", Json{{"panelId", "p"}, {"mode", "plan"}});
  auto mode = e.wait("p", "mode", mark);
  ASSERT_TRUE(mode);
  EXPECT_EQ(e.event(*mode)["mode"], "plan");
  turn = e.send("p", "Plan the next step");
  EXPECT_EQ(e.finish("p", turn)["outcome"], "success");
  mark = s.lines().size();
  e.call("agent.mode", Json{{"panelId", "p"}, {"mode", "approve"}});
  mode = e.wait("p", "mode", mark);
  ASSERT_TRUE(mode);
  EXPECT_EQ(e.event(*mode)["mode"], "approve");
  EXPECT_TRUE(e.events("p", "error", mark).empty());

  // The session resumed in a new panel: the service receives the earlier conversation.
  ASSERT_EQ(e.start("r", "approve", session), (Json{{"ok", true}}));
  turn = e.send("r", "Do you remember?");
  done = e.finish("r", turn);
  EXPECT_EQ(done["outcome"], "success");
  EXPECT_EQ(e.texts("r", turn), (std::vector<std::string>{"I remember the greeting."}));
  ASSERT_TRUE(service.wait_requests(19, 0ms));
  const std::string resumed = to_compact(service.requests()[18]["messages"]);
  EXPECT_TRUE(contains(resumed, "Hello there") && contains(resumed, "Hello from the service.")) << resumed.substr(0, 2000);

  // A title, which leaves no session of its own behind.
  Json title = e.call("agent.title", Json{{"executable", *claude}, {"cwd", project.string()},
                                          {"prompt", "fix the flaky upload test"}});
  EXPECT_EQ(title["result"], "Fix the flaky upload test");
  std::vector<std::string> sessions;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home / ".claude" / "projects", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".jsonl") sessions.push_back(it->path().lexically_relative(home).string());
  for (const auto& file : sessions) EXPECT_EQ(file.find("tavik-title"), std::string::npos) << file;

  // What the agent wrote, read back: the session in the history (one: the title left none), its
  // transcript, and its usage, which is what the service sent: every reply 100 tokens in and 20
  // out, but the interrupted one, whose stream ended after the 1 of its start.
  Json listed = e.call("history.list", Json{{"engine", "claude"}, {"cwd", project.string()}})["result"];
  ASSERT_EQ(listed.size(), 1u) << to_compact(listed);
  EXPECT_EQ(listed[0]["sessionId"], session);
  EXPECT_EQ(listed[0]["firstPrompt"], "Hello there");
  EXPECT_EQ(listed[0]["lastPrompt"], "Do you remember?");
  Json loaded = e.call("history.load", Json{{"engine", "claude"}, {"cwd", project.string()}, {"sessionId", session}});
  std::string transcript;
  for (const Json& block : loaded["result"]) transcript += block.value("text", "") + "\n";
  for (std::string_view said : {"Hello there", "Hello from the service.", "Made once.txt.", "Blue it is.",
                                "Answer after the interrupt.", "I remember the greeting."})
    EXPECT_TRUE(contains(transcript, said)) << said;
  const size_t calls = 19;  // every reply of the script but the title's
  const Json today = e.call("usage.stats", Json{{"engine", "claude"}})["result"]["windows"]["today"];
  EXPECT_EQ(today["input"], 100.0 * calls) << to_compact(today);
  EXPECT_EQ(today["output"], 20.0 * (calls - 1) + 1) << to_compact(today);
  EXPECT_EQ(today["msgs"], calls);
  EXPECT_EQ(today["sessions"], 1);

  e.call("agent.stop", Json{{"panelId", "p"}});
  e.call("agent.stop", Json{{"panelId", "r"}});
  e.call("agent.stop", Json{{"panelId", "root"}});
  EXPECT_TRUE(s.no_agent_left(30s));
  s.engine().close_input();
  EXPECT_EQ(s.engine().wait_exit(30s), 0);
}

// Idle seconds 20 ms long: the panel sleeps 600 ms after its turn instead of 30 s.
TEST(SessionRealClaude, APanelPutToSleepAndWokenContinuesTheConversation) {
  const auto claude = real_claude();
  if (!claude) GTEST_SKIP() << kRealAgentMissing;
  Service service({Service::text("Noted: the word is tangerine."), Service::text("The word was tangerine.")});
  ASSERT_TRUE(service.listening());
  Session e(service, *claude, {{"TAVIK_TEST_IDLE_SECOND_MS", "20"}});
  SessionEngine& s = e.engine();
  ASSERT_EQ(e.start("p", "approve", std::nullopt, 30), (Json{{"ok", true}}));

  auto turn = e.send("p", "Remember the word tangerine");
  EXPECT_EQ(e.finish("p", turn)["outcome"], "success");
  auto opened = e.wait("p", "session", turn.mark);
  ASSERT_TRUE(opened);
  const std::string session = e.event(*opened)["id"];

  // Idle, the panel sleeps and the agent is gone, ended quietly.
  auto slept = s.wait_status("p", "Sleeping", turn.mark, kAgentLimit);
  ASSERT_TRUE(slept);
  EXPECT_TRUE(s.no_agent_left(30s));
  EXPECT_TRUE(e.events("p", "exit", turn.mark).empty());
  EXPECT_TRUE(e.events("p", "error", turn.mark).empty());

  // A prompt wakes it on the same session: the woken turn looks like any other, and the service
  // receives the earlier conversation with it.
  turn = e.send("p", "Which word was it?");
  Json done = e.finish("p", turn);
  EXPECT_EQ(done["outcome"], "success");
  EXPECT_EQ(e.texts("p", turn), (std::vector<std::string>{"The word was tangerine."}));
  std::vector<std::string> statuses;
  for (const Json& status : e.events("p", "status", turn.mark)) statuses.push_back(status["status"]);
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses.front(), "Starting");
  EXPECT_EQ(statuses.back(), "Ready");
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Sleeping"), 0);
  for (const Json& again : e.events("p", "session", turn.mark)) EXPECT_EQ(again["id"], session);
  EXPECT_TRUE(e.events("p", "error", turn.mark).empty());
  ASSERT_TRUE(service.wait_requests(2, 0ms));
  const auto requests = service.requests();
  const std::string woken = to_compact(requests.back()["messages"]);
  EXPECT_TRUE(contains(woken, "Remember the word tangerine") && contains(woken, "Noted: the word is tangerine.") &&
              contains(woken, "Which word was it?"))
      << woken.substr(0, 2000);
  size_t completions = 0;
  for (const Json& complete : e.events("p", "turn_complete", turn.mark)) completions += complete["dispatch_id"] == turn.dispatch;
  EXPECT_EQ(completions, 1u);

  e.call("agent.stop", Json{{"panelId", "p"}});
  EXPECT_TRUE(s.no_agent_left(30s));
  s.engine().close_input();
  EXPECT_EQ(s.engine().wait_exit(30s), 0);
}

// A turn that delegates to a sub-agent: the agent logs the sub-agent's calls in a file of their
// own beside the session's, and both count, under the one session, as what the service sent.
TEST(SessionRealClaude, ASubAgentsCallsCountUnderItsSession) {
  const auto claude = real_claude();
  if (!claude) GTEST_SKIP() << kRealAgentMissing;
  Service::Reply delegate = Service::tool_use(
      "toolu_agent", "Agent",
      Json{{"description", "Look around"}, {"prompt", "Say what you see"}, {"subagent_type", "general-purpose"},
           {"run_in_background", false}});
  Service::Reply helper = Service::text("Nothing but an empty folder.");
  helper.input_tokens = 5082;
  helper.output_tokens = 600;
  Service service({delegate, helper, Service::text("The helper saw an empty folder.")});
  ASSERT_TRUE(service.listening());
  Session e(service, *claude);
  SessionEngine& s = e.engine();
  ASSERT_EQ(e.start("p", "approve"), (Json{{"ok", true}}));
  auto turn = e.send("p", "Have a helper look around");
  // Whether starting a sub-agent needs the user's leave depends on the agent's rules: grant it if
  // asked.
  std::optional<size_t> complete;
  size_t seen = turn.mark;
  const auto deadline = std::chrono::steady_clock::now() + kAgentLimit;
  while (!complete && std::chrono::steady_clock::now() < deadline) {
    complete = e.wait("p", "turn_complete", turn.mark, {}, 200ms);
    if (auto asked = e.wait("p", "permission", seen, {}, 0ms)) {
      seen = *asked + 1;
      e.answer("p", e.event(*asked)["request"], Json{{"behavior", "allow"}});
    }
  }
  ASSERT_TRUE(complete) << "the turn never ended";
  ASSERT_TRUE(s.wait_status("p", "Ready", *complete, kAgentLimit));
  EXPECT_EQ(e.event(*complete)["outcome"], "success");
  EXPECT_EQ(e.texts("p", turn).back(), "The helper saw an empty folder.");
  auto session_event = e.wait("p", "session", 0, {}, 0ms);
  ASSERT_TRUE(session_event);
  const std::string session = e.event(*session_event)["id"];

  // Where the agent put the sub-agent's log: beside the session's, in a folder named after it.
  std::vector<fs::path> subagent_logs;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(fs::path(s.home()) / ".claude" / "projects", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".jsonl" && it->path().parent_path().filename() == "subagents")
      subagent_logs.push_back(it->path());
  ASSERT_EQ(subagent_logs.size(), 1u);
  EXPECT_EQ(subagent_logs[0].parent_path().parent_path().filename(), session);
  EXPECT_TRUE(subagent_logs[0].filename().string().starts_with("agent-")) << subagent_logs[0];

  const Json today = e.call("usage.stats", Json{{"engine", "claude"}})["result"]["windows"]["today"];
  EXPECT_EQ(today["input"], 100 + 5082 + 100) << to_compact(today);
  EXPECT_EQ(today["output"], 20 + 600 + 20) << to_compact(today);
  EXPECT_EQ(today["msgs"], 3);
  EXPECT_EQ(today["sessions"], 1);
  const Json listed = e.call("history.list", Json{{"engine", "claude"}, {"cwd", s.project()}})["result"];
  ASSERT_EQ(listed.size(), 1u) << to_compact(listed);
  EXPECT_EQ(listed[0]["sessionId"], session);
  EXPECT_GT(listed[0]["messageCount"].get<int64_t>(), 0);

  e.call("agent.stop", Json{{"panelId", "p"}});
  EXPECT_TRUE(s.no_agent_left(30s));
}

// An engine killed outright in the middle of a streamed answer: the kernel ends the agent with
// it, so the model service sees its stream dropped at once instead of serving a turn nobody
// will read, and nothing of the session is left running.
TEST(SessionRealClaude, AKilledEngineDropsTheAgentsStream) {
  const auto claude = real_claude();
  if (!claude) GTEST_SKIP() << kRealAgentMissing;
  Service service({Service::slow_text("word ", 1200, 50ms)});
  ASSERT_TRUE(service.listening());
  Session e(service, *claude);
  SessionEngine& s = e.engine();
  ASSERT_EQ(e.start("p", "approve"), (Json{{"ok", true}}));
  auto turn = e.send("p", "Tell me a long story");
  ASSERT_TRUE(e.wait("p", "text", turn.mark, [](const Json& j) { return j["text"].get<std::string>().size() > 20; }));
  ASSERT_FALSE(service.abandoned(0));

  const auto killed = std::chrono::steady_clock::now();
  s.engine().signal(SIGKILL);
  const bool dropped = service.wait_abandoned(0, 10s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  EXPECT_TRUE(dropped) << "the agent kept reading the stream";
  EXPECT_LT(took, 1000ms);
  std::cout << "stream dropped " << took.count() << " ms after the engine was killed\n";
  EXPECT_EQ(s.engine().wait_exit(10s), -SIGKILL);
  EXPECT_TRUE(s.no_agent_left(10s));
}

}  // namespace
}  // namespace tavik::test
