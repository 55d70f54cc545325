// Codex panels through the engine binary with the scripted fake app-server: starting and
// resuming threads, whole turns, streamed answers, approvals and questions answered by the host,
// the agent's retries and remote users, interrupts, one app-server shared by the panels that name
// the same executable, reconnection after the app-server dies (also before a thread's first turn),
// and no app-server left behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include "e2e/codex_e2e.hpp"

namespace tavik::test {
namespace {

// The reply agent.start gives when a panel starts, compared whole against each start's result so
// that any extra field fails the check.
const Json kOk = Json{{"ok", true}};

// A frame's text with a duration the engine measured itself (the agent gave none) left out.
std::string unclocked(std::string line) {
  // Any numeric duration_ms becomes the string "measured", so callers pass only frames whose
  // duration the engine timed; a duration the agent reported (durationMs 7, say) would be masked
  // too. For example, {"duration_ms":412} compares as {"duration_ms":"measured"}, while a null or
  // absent duration is left as it is.
  Json j = Json::parse(line);
  if (j.contains("duration_ms") && j["duration_ms"].is_number()) j["duration_ms"] = "measured";
  return to_compact(j);
}

// The list is taken by value and each line is rewritten in place, so the caller's own vector stays
// unchanged.
std::vector<std::string> unclocked(std::vector<std::string> lines) {
  for (auto& l : lines) l = unclocked(l);
  return lines;
}

// Sends one message and returns its dispatchId, or 0 when there is no reply or no id. A refusal is
// a non-fatal expectation, so the test goes on, and a dispatch id of 0 then fails the later
// comparisons that splice it in.
uint64_t send(CodexEngine& e, const std::string& panel, const std::string& text) {
  auto sent = e.call("agent.send", Json{{"panelId", panel}, {"text", text}});
  EXPECT_TRUE(sent && (*sent)["result"]["accepted"] == true) << (sent ? to_compact(*sent) : "no reply");
  return sent ? (*sent)["result"].value("dispatchId", uint64_t{0}) : 0;
}

// Repeated entries for one method answer its successive calls in turn, as the checks below show:
// the first resume echoes the thread, the second fails and the third names "../outside". The turn
// echoes the clientUserMessageId it was sent and reports one command completed and one declined.
constexpr std::string_view kTurns = R"(
on thread/start
  result {"thread":{"id":"thr-$SEQ","model":"gpt-5.5"},"model":"gpt-5.5"}
on thread/resume
  result {"thread":{"id":$P.threadId}}
on thread/resume
  error -32603 thread store unavailable
on thread/resume
  result {"thread":{"id":"../outside"}}
on turn/start
  result {"turn":{"id":"turn-$SEQ"}}
  sleep 100
  print {"method":"turn/started","params":{"threadId":$P.threadId,"turn":{"id":"turn-$SEQ"}}}
  print {"method":"item/started","params":{"threadId":$P.threadId,"item":{"type":"userMessage","id":"u-1","clientId":$P.clientUserMessageId,"content":[{"type":"text","text":"hi"}]}}}
  print {"method":"item/started","params":{"threadId":$P.threadId,"item":{"type":"commandExecution","id":"cmd-1","command":"ls","status":"inProgress"}}}
  print {"method":"item/completed","params":{"threadId":$P.threadId,"item":{"type":"commandExecution","id":"cmd-1","command":"ls","status":"completed","aggregatedOutput":"a.txt"}}}
  print {"method":"item/completed","params":{"threadId":$P.threadId,"item":{"type":"commandExecution","id":"cmd-2","command":"rm a.txt","status":"declined","aggregatedOutput":null}}}
  print {"method":"item/completed","params":{"threadId":$P.threadId,"item":{"type":"reasoning","id":"r-1","summary":["Looking."],"content":[]}}}
  print {"method":"item/completed","params":{"threadId":$P.threadId,"item":{"type":"agentMessage","id":"m-1","text":"One file."}}}
  print {"method":"turn/completed","params":{"threadId":$P.threadId,"turn":{"id":"turn-$SEQ","status":"completed","durationMs":7}}}
)";

TEST(CodexSessions, StartResumeRefuseAndAWholeTurnToReady) {
  CodexEngine e(kTurns);
  // Starting emits both a meta and a session event; only these two types are picked out, in the
  // order the engine sent them.
  EXPECT_EQ(e.start("p"), kOk);
  EXPECT_EQ(e.of("p", {"session", "meta"}),
            (std::vector<std::string>{R"({"type":"meta","meta":{"model":"gpt-5.5","permissionMode":"workspace-write"},"panelId":"p"})",
                                      R"({"type":"session","id":"thr-1","panelId":"p"})"}));
  // The whole request is compared, its id included, so any request sent before thread/start would
  // change this text.
  EXPECT_EQ(to_compact(e.received("thread/start").at(0)),
            R"({"id":2,"method":"thread/start","params":{"cwd":")" + e.project() +
                R"(","approvalPolicy":"on-request","sandbox":"workspace-write","serviceName":"tavik"}})");

  // Events before this index belong to the start; every wait and lookup below passes it so that it
  // sees only this turn.
  const size_t mark = e.events().size();
  // Kept as text so that it can be spliced into the expected JSON lines.
  const std::string d = std::to_string(send(e, "p", "hi"));
  ASSERT_TRUE(e.wait_status("Ready", "p", mark));
  const auto turn = e.of("p", {"status", "provider_turn_started", "accepted", "tool", "block", "text", "turn_complete"}, mark);
  // Three statuses, the start, the acceptance, three tool frames, two blocks, the text and the
  // completion make twelve; any other count means an event was lost, repeated or mistyped.
  ASSERT_EQ(turn.size(), 12u);
  // Read without throwing, so that events out of order fail the comparison below and show it.
  const std::string client_id = Json::parse(turn[3]).value("provider_client_id", std::string());
  // The turn is reported started once, though the agent confirms it twice; a command the user
  // refused is shown declined.
  EXPECT_EQ(turn, (std::vector<std::string>{
                      R"({"type":"status","dispatch_id":)" + d + R"(,"status":"Starting","panelId":"p"})",
                      R"({"type":"status","dispatch_id":)" + d + R"(,"status":"Running","panelId":"p"})",
                      R"({"type":"provider_turn_started","panelId":"p"})",
                      R"({"type":"accepted","dispatch_id":)" + d + R"(,"provider_client_id":")" + client_id +
                          R"(","text":"hi","provider_turn_id":"turn-1","panelId":"p"})",
                      R"({"type":"tool","status":"running","key":"cmd-1","name":"command","input":"ls","panelId":"p"})",
                      R"({"type":"tool","status":"completed","key":"cmd-1","name":"command","input":"ls","panelId":"p"})",
                      R"({"type":"block","pending":false,"key":"cmd-1:result","role":"tool","kind":"tool_result","text":"a.txt","label":null,"tool_use_id":"cmd-1","panelId":"p"})",
                      R"({"type":"tool","status":"declined","key":"cmd-2","name":"command","input":"rm a.txt","panelId":"p"})",
                      R"({"type":"block","pending":false,"key":"r-1","role":"assistant","kind":"thinking","text":"Looking.","label":null,"tool_use_id":null,"panelId":"p"})",
                      R"({"type":"text","pending":false,"key":"m-1","text":"One file.","panelId":"p"})",
                      R"({"type":"turn_complete","failure_reason":null,"dispatch_id":)" + d +
                          R"(,"outcome":"success","response_received":true,"cost_usd":null,"duration_ms":7,"panelId":"p"})",
                      R"({"type":"status","dispatch_id":)" + d + R"(,"status":"Ready","panelId":"p"})"}));
  // The id the engine reports as accepted is the one it sent in turn/start, which the fake echoes
  // back as the user message's clientId.
  EXPECT_EQ(e.received("turn/start").at(0)["params"]["clientUserMessageId"], client_id);

  // A resumed thread; a thread the app-server does not know is refused with its words.
  EXPECT_EQ(e.start("q", Json{{"resumeSessionId", "thr-7"}}), kOk);
  // A resume carries the same settings as a start, plus the thread id and excludeTurns.
  EXPECT_EQ(to_compact(e.received("thread/resume").at(0)["params"]),
            R"({"threadId":"thr-7","cwd":")" + e.project() +
                R"(","approvalPolicy":"on-request","sandbox":"workspace-write","serviceName":"tavik","excludeTurns":true})");
  // The second resume rule answers with an error, and the app-server's code and message reach the
  // host.
  EXPECT_EQ(e.start("r", Json{{"resumeSessionId", "thr-3"}}),
            (Json{{"ok", false}, {"error", "Provider RPC error -32603: thread store unavailable"}}));
  // The failed panel is refused at the RPC level (an "error", not a "result"), since it never got
  // a thread.
  auto refused = e.call("agent.send", Json{{"panelId", "r"}, {"text", "hi"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"]["message"], "Session is not ready");
  // A thread id the engine would not use, whether the host or the agent names it.
  EXPECT_EQ(e.start("s", Json{{"resumeSessionId", "thr-1/../../x"}}),
            (Json{{"ok", false}, {"error", "Invalid session, model or effort"}}));
  // Still two resumes: the malformed id was refused before anything was sent to the app-server.
  EXPECT_EQ(e.received("thread/resume").size(), 2u);
  // The third resume rule returns "../outside", which the engine refuses even though the
  // app-server gave it.
  EXPECT_EQ(e.start("t", Json{{"resumeSessionId", "thr-8"}}),
            (Json{{"ok", false}, {"error", "Codex did not return a valid thread id"}}));
  EXPECT_EQ(e.children().size(), 1u);  // every panel on one app-server
}

// Two requests of each approval kind, so that one can be allowed and one denied, followed by two
// questions. Reading a mode change makes the fake withdraw question 112.
constexpr std::string_view kRequests = R"(
on thread/start
  result {"thread":{"id":"thr-1"}}
on turn/start
  result {"turn":{"id":"turn-1"}}
  print {"id":101,"method":"item/commandExecution/requestApproval","params":{"threadId":"thr-1","itemId":"c1","command":"make","cwd":"/p","reason":"build"}}
  print {"id":102,"method":"item/commandExecution/requestApproval","params":{"threadId":"thr-1","itemId":"c2","command":"rm -rf /"}}
  print {"id":103,"method":"item/fileChange/requestApproval","params":{"threadId":"thr-1","itemId":"f1"}}
  print {"id":104,"method":"item/fileChange/requestApproval","params":{"threadId":"thr-1","itemId":"f2"}}
  print {"id":105,"method":"item/permissions/requestApproval","params":{"threadId":"thr-1","itemId":"p1","permissions":{"network":{"enabled":true}}}}
  print {"id":106,"method":"item/permissions/requestApproval","params":{"threadId":"thr-1","itemId":"p2","permissions":{"network":{"enabled":true}}}}
  print {"id":107,"method":"execCommandApproval","params":{"conversationId":"thr-1","callId":"e1","command":["make"],"cwd":"/p","parsedCmd":[]}}
  print {"id":108,"method":"execCommandApproval","params":{"conversationId":"thr-1","callId":"e2","command":["make"],"cwd":"/p","parsedCmd":[]}}
  print {"id":109,"method":"applyPatchApproval","params":{"conversationId":"thr-1","callId":"a1","fileChanges":{}}}
  print {"id":110,"method":"applyPatchApproval","params":{"conversationId":"thr-1","callId":"a2","fileChanges":{}}}
  print {"id":111,"method":"item/tool/requestUserInput","params":{"threadId":"thr-1","itemId":"q1","questions":[{"id":"color","question":"Which color?"}]}}
  print {"id":112,"method":"item/tool/requestUserInput","params":{"threadId":"thr-1","itemId":"q2","questions":[{"id":"size","question":"Which size?"}]}}
on thread/settings/update
  result {}
  print {"method":"serverRequest/resolved","params":{"threadId":"thr-1","requestId":112}}
)";

TEST(CodexSessions, TheHostAnswersEveryApprovalKindAndQuestions) {
  CodexEngine e(kRequests);
  ASSERT_EQ(e.start("p"), kOk);
  const size_t mark = e.events().size();
  send(e, "p", "build it");
  // Request 112 is the last one printed, so once it has arrived every earlier request has been
  // turned into an event.
  ASSERT_TRUE(e.wait_event([](const Json& j) { return j["type"] == "user_input" && j["request"]["requestId"] == "112"; }, mark));
  // The Command approval maps cwd to path and reason to description, and it suggests switching the
  // session to workspace-write.
  EXPECT_EQ(e.of("p", {"permission"}, mark).at(0),
            R"({"type":"permission","request":{"requestId":"101","toolName":"Command","displayName":"Command","input":{"threadId":"thr-1","itemId":"c1","command":"make","cwd":"/p","reason":"build"},"command":"make","path":"/p","permissions":null,"description":"build","suggestions":[{"type":"setMode","mode":"workspace-write","destination":"session"}]},"panelId":"p"})");

  // One approval: the request id, what the host decides, and the exact result the app-server
  // should get back.
  struct Case {
    int id;
    const char* behavior;
    const char* answer;
  };
  // Each kind gets its own answer shape: item approvals accept or decline, permission requests
  // send back the requested permissions or none, and the older execCommandApproval and
  // applyPatchApproval use approved_for_session or a denied object.
  const Case cases[] = {
      {101, "allow", R"({"decision":"acceptForSession"})"},
      {102, "deny", R"({"decision":"decline"})"},
      {103, "allow", R"({"decision":"acceptForSession"})"},
      {104, "deny", R"({"decision":"decline"})"},
      {105, "allow", R"({"permissions":{"network":{"enabled":true}},"scope":"session"})"},
      {106, "deny", R"({"permissions":{},"scope":"session"})"},
      {107, "allow", R"({"decision":"approved_for_session"})"},
      {108, "deny", R"({"decision":{"denied":{"rejection":"Denied by user"}}})"},
      {109, "allow", R"({"decision":"approved_for_session"})"},
      {110, "deny", R"({"decision":{"denied":{"rejection":"Denied by user"}}})"},
  };
  // Every request gets the session scope; a null result means the engine took the decision.
  for (const auto& c : cases) {
    Json params = Json::object();
    params["panelId"] = "p";
    params["requestId"] = std::to_string(c.id);
    params["decision"] = Json{{"behavior", c.behavior}};
    params["scope"] = "session";
    auto r = e.call("agent.permission", params);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["result"], nullptr) << c.id;
  }
  auto r = e.call("agent.userInput", Json{{"panelId", "p"}, {"requestId", "111"}, {"answers", Json::parse(R"({"color":{"answers":["Red"]}})")}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["result"], nullptr);
  // The engine's replies to the app-server's requests are the messages it sends without a
  // "method"; ten approvals and one question make eleven.
  ASSERT_TRUE(wait_until([&] {
    size_t answers = 0;
    for (const auto& j : e.received()) answers += !j.contains("method");
    return answers >= 11;
  }));
  // Keyed by request id; a second reply to the same id would overwrite the first.
  std::map<int, std::string> answers;
  for (const auto& j : e.received())
    if (!j.contains("method")) answers[j["id"].get<int>()] = to_compact(j["result"]);
  // A missing reply reads as an empty string here and fails the check with its id.
  for (const auto& c : cases) EXPECT_EQ(answers[c.id], c.answer) << c.id;
  EXPECT_EQ(answers[111], R"({"answers":{"color":{"answers":["Red"]}}})");

  // The agent withdraws the other question (the fake does so when it reads a mode change): the
  // host can no longer answer it.
  const size_t before = e.events().size();
  ASSERT_TRUE(e.call("agent.mode", Json{{"panelId", "p"}, {"mode", "read-only"}}));
  // The app-server's serverRequest/resolved for 112 reaches the host as request_cancelled with the
  // same id.
  ASSERT_TRUE(e.wait_event([](const Json& j) { return j["type"] == "request_cancelled" && j["request_id"] == "112"; }, before));
  auto late = e.call("agent.userInput", Json{{"panelId", "p"}, {"requestId", "112"}, {"answers", Json::object()}});
  ASSERT_TRUE(late);
  // The withdrawn request is forgotten, so a late answer gets an RPC error instead of being
  // forwarded.
  EXPECT_EQ((*late)["error"]["message"], "Unknown question request");
}

// The first turn/start waits 400 ms before giving the turn an id, so an interrupt can arrive
// before the id is known; it then reports a retry with willRetry set. The second turn ends
// "cancelled", and a mode change starts a turn on the app-server's side.
constexpr std::string_view kRetries = R"(
on thread/start
  result {"thread":{"id":"thr-1"}}
on turn/start
  sleep 400
  result {"turn":{"id":"turn-1"}}
  print {"method":"turn/started","params":{"threadId":"thr-1","turn":{"id":"turn-1"}}}
  print {"method":"error","params":{"threadId":"thr-1","turnId":"turn-1","willRetry":true,"error":{"message":"Reconnecting... 1/5"}}}
on turn/interrupt
  result {}
  print {"method":"turn/completed","params":{"threadId":"thr-1","turn":{"id":$P.turnId,"status":"interrupted"}}}
on turn/start
  result {"turn":{"id":"turn-2"}}
  print {"method":"turn/completed","params":{"threadId":"thr-1","turn":{"id":"turn-2","status":"cancelled"}}}
on thread/settings/update
  result {}
  print {"method":"turn/started","params":{"threadId":"thr-1","turn":{"id":"turn-r"}}}
  print {"method":"item/started","params":{"threadId":"thr-1","item":{"type":"userMessage","id":"u-r","clientId":"phone","content":[{"type":"text","text":"sent from my phone"}]}}}
  print {"method":"item/completed","params":{"threadId":"thr-1","item":{"type":"agentMessage","id":"m-r","text":"Got it."}}}
  print {"method":"turn/completed","params":{"threadId":"thr-1","turn":{"id":"turn-r","status":"completed","durationMs":3}}}
)";

TEST(CodexSessions, RetriesInterruptsCancelledTurnsAndRemoteUsers) {
  CodexEngine e(kRetries);
  ASSERT_EQ(e.start("p"), kOk);

  // Interrupted while "turn/start" is on its way: one "turn/interrupt" once the turn has an id.
  size_t mark = e.events().size();
  const std::string d = std::to_string(send(e, "p", "go"));
  ASSERT_TRUE(e.wait_received("turn/start"));
  // The interrupt is accepted at once, even though the turn has no id yet.
  auto interrupted = e.call("agent.interrupt", Json{{"panelId", "p"}});
  ASSERT_TRUE(interrupted);
  EXPECT_EQ((*interrupted)["result"], (Json{{"interrupted", true}}));
  ASSERT_TRUE(e.wait_status("Ready", "p", mark));
  // The retry notice becomes a status line, not an error, and the interrupted turn reports no
  // response because no text arrived. Its duration is measured, since the fake gave none.
  EXPECT_EQ(unclocked(e.of("p", {"status", "turn_complete", "error"}, mark)),
            (std::vector<std::string>{
                R"({"type":"status","dispatch_id":)" + d + R"(,"status":"Starting","panelId":"p"})",
                R"({"type":"status","dispatch_id":)" + d + R"(,"status":"Running","panelId":"p"})",
                R"({"type":"status","dispatch_id":)" + d + R"(,"status":"Reconnecting... 1/5","panelId":"p"})",
                R"({"type":"turn_complete","failure_reason":null,"dispatch_id":)" + d +
                    R"(,"outcome":"interrupted","response_received":false,"cost_usd":null,"duration_ms":"measured","panelId":"p"})",
                R"({"type":"status","dispatch_id":)" + d + R"(,"status":"Ready","panelId":"p"})"}));
  // Only one interrupt is sent, carrying the turn id that arrived after the request was made.
  const auto interrupts = e.received("turn/interrupt");
  ASSERT_EQ(interrupts.size(), 1u);
  EXPECT_EQ(to_compact(interrupts[0]["params"]), R"({"threadId":"thr-1","turnId":"turn-1"})");

  // "cancelled" is an interrupted turn.
  mark = e.events().size();
  // The second turn/start rule answers, and its turn ends "cancelled".
  send(e, "p", "again");
  ASSERT_TRUE(e.wait_status("Ready", "p", mark));
  EXPECT_EQ(Json::parse(e.of("p", {"turn_complete"}, mark).at(0))["outcome"], "interrupted");

  // A remote user writes to the thread (the fake does so when it reads a mode change).
  mark = e.events().size();
  ASSERT_TRUE(e.call("agent.mode", Json{{"panelId", "p"}, {"mode", "read-only"}}));
  ASSERT_TRUE(e.wait_status("Ready", "p", mark));
  // The turn has no host dispatch, so its dispatch_id is 0. Its user message, whose clientId was
  // never sent by the engine, appears as a user block labelled Remote, while the host's own
  // message in the first test gave only "accepted".
  EXPECT_EQ(e.of("p", {"block", "text", "turn_complete", "status"}, mark),
            (std::vector<std::string>{
                R"({"type":"block","pending":false,"key":"u-r","role":"user","kind":"text","text":"sent from my phone","label":"Remote","tool_use_id":null,"panelId":"p"})",
                R"({"type":"text","pending":false,"key":"m-r","text":"Got it.","panelId":"p"})",
                R"({"type":"turn_complete","failure_reason":null,"dispatch_id":0,"outcome":"success","response_received":true,"cost_usd":null,"duration_ms":3,"panelId":"p"})",
                R"({"type":"status","dispatch_id":0,"status":"Ready","panelId":"p"})"}));
  // No mark: across the whole test, the retry notice included, nothing was reported as an error.
  EXPECT_TRUE(e.of("p", {"error"}).empty());
}

// Every app-server dies a moment after it has resumed a thread; the first also while a turn runs.
constexpr std::string_view kDying = R"(
on thread/start
  result {"thread":{"id":"thr-$SEQ"}}
on thread/resume
  result {"thread":{"id":$P.threadId}}
  sleep 1000
  exit 1
on turn/start
  result {"turn":{"id":"turn-1"}}
  print {"method":"turn/started","params":{"threadId":$P.threadId,"turn":{"id":"turn-1"}}}
  print {"id":301,"method":"item/commandExecution/requestApproval","params":{"threadId":$P.threadId,"itemId":"c1","command":"ls"}}
  sleep 200
  exit 1
)";

TEST(CodexSessions, AnAppServerThatDiesIsReconnectedThreeTimesInARow) {
  CodexEngine e(kDying);
  ASSERT_EQ(e.start("a"), kOk);
  ASSERT_EQ(e.start("b"), kOk);
  const size_t mark = e.events().size();
  const std::string d = std::to_string(send(e, "a", "go"));
  // Waiting for the approval makes sure request 301 is still open when the app-server exits 200 ms
  // later, so its cancellation can be checked.
  ASSERT_TRUE(e.wait_type("permission", "a", mark));

  // The death reaches both panels; the running turn fails for the exit; both come back.
  ASSERT_TRUE(e.wait_type("exit", "a", mark));
  ASSERT_TRUE(e.wait_type("exit", "b", mark));
  // The error comes first, then the failed turn with reason process-exit, the cancelled request
  // and an exit marked recoverable.
  EXPECT_EQ(unclocked(e.of("a", {"error", "turn_complete", "request_cancelled", "exit"}, mark)),
            (std::vector<std::string>{
                R"j({"type":"error","message":"Codex App Server exited (1)","panelId":"a"})j",
                R"({"type":"turn_complete","failure_reason":"process-exit","dispatch_id":)" + d +
                    R"(,"outcome":"failed","response_received":false,"cost_usd":null,"duration_ms":"measured","panelId":"a"})",
                R"({"type":"request_cancelled","request_id":"301","panelId":"a"})",
                R"({"type":"exit","recoverable":true,"code":1,"panelId":"a"})"}));
  // Panel b had no turn running, so it gets only the error and the exit.
  EXPECT_EQ(e.of("b", {"error", "exit"}, mark),
            (std::vector<std::string>{R"j({"type":"error","message":"Codex App Server exited (1)","panelId":"b"})j",
                                      R"({"type":"exit","recoverable":true,"code":1,"panelId":"b"})"}));

  // Three reconnections, each resuming the panel's own thread on a new app-server; the fourth exit
  // in a row is the host's to see.
  for (const std::string panel : {"a", "b"}) {
    // An exit without "recoverable" marks the last one. Each reconnection waits out a one-second
    // sleep before it dies, so the wait allows a minute.
    ASSERT_TRUE(e.wait_event([&](const Json& j) { return j["type"] == "exit" && j["panelId"] == panel && !j.contains("recoverable"); },
                             mark, 60s))
        << panel;
    // The panel's history is reduced to exits and ready statuses; a status with dispatch_id 0 is
    // the Ready that follows a reconnection, not a turn's.
    std::vector<std::string> seen;
    for (const auto& line : e.of(panel, {"exit", "status"}, mark)) {
      Json j = Json::parse(line);
      if (j["type"] == "exit") seen.push_back(j.contains("recoverable") ? "exit recoverable" : "exit");
      if (j["type"] == "status" && j["dispatch_id"] == 0) seen.push_back("ready");
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"exit recoverable", "ready", "exit recoverable", "ready", "exit recoverable",
                                              "ready", "exit"}))
        << panel;
    EXPECT_TRUE(e.of(panel, {"started"}).empty());  // the host answers its own reconnections
  }
  // Only two ids are seen, so each panel resumed its own thread every time; to_compact keeps the
  // quotes around each id.
  std::set<std::string> resumed;
  for (const auto& r : e.received("thread/resume")) resumed.insert(to_compact(r["params"]["threadId"]));
  EXPECT_EQ(resumed, (std::set<std::string>{R"("thr-1")", R"("thr-2")"}));
  EXPECT_EQ(e.received("initialize").size(), 4u);  // the first app-server and three more
  // Nothing restarts it after that; the panel's next turn would launch a new one.
  EXPECT_TRUE(wait_until([&] { return e.children().empty(); }));
}

// Three turn/start rules, one for each message below: the first streams two pieces 60 ms apart and
// then completes, the second sends one piece and then waits for the interrupt, and the third sends
// one piece and then dies.
constexpr std::string_view kStreaming = R"(
on thread/start
  result {"thread":{"id":"thr-1"}}
on thread/resume
  result {"thread":{"id":$P.threadId}}
on turn/start
  result {"turn":{"id":"turn-1"}}
  print {"method":"turn/started","params":{"threadId":$P.threadId,"turn":{"id":"turn-1"}}}
  print {"method":"item/started","params":{"threadId":$P.threadId,"item":{"type":"agentMessage","id":"m-1","text":""}}}
  print {"method":"item/agentMessage/delta","params":{"threadId":$P.threadId,"turnId":"turn-1","itemId":"m-1","delta":"One"}}
  sleep 60
  print {"method":"item/agentMessage/delta","params":{"threadId":$P.threadId,"turnId":"turn-1","itemId":"m-1","delta":" file"}}
  sleep 60
  print {"method":"item/completed","params":{"threadId":$P.threadId,"item":{"type":"agentMessage","id":"m-1","text":"One file."}}}
  print {"method":"turn/completed","params":{"threadId":$P.threadId,"turn":{"id":"turn-1","status":"completed"}}}
on turn/start
  result {"turn":{"id":"turn-2"}}
  print {"method":"turn/started","params":{"threadId":$P.threadId,"turn":{"id":"turn-2"}}}
  print {"method":"item/agentMessage/delta","params":{"threadId":$P.threadId,"turnId":"turn-2","itemId":"m-2","delta":"Partial"}}
on turn/interrupt
  result {}
  print {"method":"turn/completed","params":{"threadId":$P.threadId,"turn":{"id":$P.turnId,"status":"interrupted"}}}
on turn/start
  result {"turn":{"id":"turn-3"}}
  print {"method":"turn/started","params":{"threadId":$P.threadId,"turn":{"id":"turn-3"}}}
  print {"method":"item/agentMessage/delta","params":{"threadId":$P.threadId,"turnId":"turn-3","itemId":"m-3","delta":"Dying"}}
  sleep 100
  exit 1
)";

TEST(CodexSessions, AnswersStreamAndWhatArrivedIsKeptWhenTheTurnEndsEarly) {
  CodexEngine e(kStreaming);
  ASSERT_EQ(e.start("p"), kOk);
  size_t mark = e.events().size();
  send(e, "p", "count");
  ASSERT_TRUE(e.wait_status("Ready", "p", mark));
  // Each piece at once (they come further apart than the frames' pace), the completion last.
  const auto texts = e.of("p", {"text"}, mark);
  // How many pending frames repeat "One file" depends on timing, so only the first and last are
  // fixed, and each one in between must hold both pieces joined.
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts.front(), R"({"type":"text","pending":true,"key":"m-1","text":"One","panelId":"p"})");
  EXPECT_EQ(texts.back(), R"({"type":"text","pending":false,"key":"m-1","text":"One file.","panelId":"p"})");
  for (size_t i = 1; i + 1 < texts.size(); ++i)
    EXPECT_EQ(texts[i], R"({"type":"text","pending":true,"key":"m-1","text":"One file","panelId":"p"})");

  // Interrupted: the agent completes nothing, and what it had said stays, final.
  mark = e.events().size();
  const std::string d = std::to_string(send(e, "p", "again"));
  // Waiting for the partial text ensures the interrupt lands after something was said.
  ASSERT_TRUE(e.wait_type("text", "p", mark));
  ASSERT_TRUE(e.call("agent.interrupt", Json{{"panelId", "p"}}));
  ASSERT_TRUE(e.wait_status("Ready", "p", mark));
  // The partial text is sent again with pending false, and response_received is true because text
  // had arrived.
  EXPECT_EQ(unclocked(e.of("p", {"text", "turn_complete"}, mark)),
            (std::vector<std::string>{
                R"({"type":"text","pending":true,"key":"m-2","text":"Partial","panelId":"p"})",
                R"({"type":"text","pending":false,"key":"m-2","text":"Partial","panelId":"p"})",
                R"({"type":"turn_complete","failure_reason":null,"dispatch_id":)" + d +
                    R"(,"outcome":"interrupted","response_received":true,"cost_usd":null,"duration_ms":"measured","panelId":"p"})"}));

  // The app-server dies mid-answer.
  mark = e.events().size();
  send(e, "p", "once more");
  ASSERT_TRUE(e.wait_type("exit", "p", mark));
  // The unfinished text is made final before the error that reports the exit.
  EXPECT_EQ(e.of("p", {"text", "error"}, mark),
            (std::vector<std::string>{R"({"type":"text","pending":true,"key":"m-3","text":"Dying","panelId":"p"})",
                                      R"({"type":"text","pending":false,"key":"m-3","text":"Dying","panelId":"p"})",
                                      R"j({"type":"error","message":"Codex App Server exited (1)","panelId":"p"})j"}));
}

// Each app-server names its threads after its process, as a real one gives each thread a new id.
constexpr std::string_view kFreshThreads = R"(
on thread/start
  result {"thread":{"id":"thr-$PID-$SEQ"},"model":"gpt-5.5"}
on thread/resume
  error -32600 no rollout found for thread id of a thread without turns
on turn/start
  result {"turn":{"id":"turn-1"}}
  print {"method":"item/completed","params":{"threadId":$P.threadId,"item":{"type":"agentMessage","id":"m-1","text":"Fresh."}}}
  print {"method":"turn/completed","params":{"threadId":$P.threadId,"turn":{"id":"turn-1","status":"completed"}}}
)";

TEST(CodexSessions, APanelWhoseAppServerDiesBeforeItsFirstTurnGoesOnInAFreshThread) {
  CodexEngine e(kFreshThreads);
  ASSERT_EQ(e.start("p"), kOk);
  // The index of the first session event; its id is the thread the killed app-server will not
  // know.
  const auto first = e.wait_type("session", "p");
  ASSERT_TRUE(first);
  const std::string old_thread = e.events()[*first]["id"];
  const auto servers = e.children();
  ASSERT_EQ(servers.size(), 1u);

  // The agent keeps nothing of a thread before its first turn: it cannot resume it, so the panel
  // gets a new thread, and the host its id.
  const size_t mark = e.events().size();
  // The app-server is killed from outside, not by a script rule, with no turn ever started on its
  // thread.
  ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
  // This waits for either a ready status or a final exit, so a failed reconnection is shown at the
  // next assertion instead of waiting out the time limit.
  const auto back = e.wait_event(
      [](const Json& j) {
        return j["panelId"] == "p" && ((j["type"] == "status" && j["dispatch_id"] == 0) ||
                                       (j["type"] == "exit" && !j.contains("recoverable")));
      },
      mark, 30s);
  ASSERT_TRUE(back);
  ASSERT_EQ(e.events()[*back]["type"], "status") << to_compact(e.events()[*back]);
  // Exactly one new session event: the engine fell back to a new thread once and told the host its
  // id.
  const auto sessions = e.of("p", {"session"}, mark);
  ASSERT_EQ(sessions.size(), 1u);
  const std::string fresh = Json::parse(sessions[0])["id"];
  EXPECT_NE(fresh, old_thread);
  EXPECT_TRUE(e.of("p", {"error"}, mark).size() == 1) << "only the app-server's death";
  // The engine tries to resume the old thread first; the new thread/start carries no threadId.
  EXPECT_EQ(e.received("thread/resume").at(0)["params"]["threadId"], old_thread);
  EXPECT_FALSE(e.received("thread/start").back()["params"].contains("threadId"));

  // And it answers.
  const size_t turn = e.events().size();
  send(e, "p", "still there?");
  ASSERT_TRUE(e.wait_status("Ready", "p", turn));
  // The next turn is sent on the new thread, not the old one.
  EXPECT_EQ(e.received("turn/start").at(0)["params"]["threadId"], fresh);
  EXPECT_EQ(e.of("p", {"text"}, turn),
            (std::vector<std::string>{R"({"type":"text","pending":false,"key":"m-1","text":"Fresh.","panelId":"p"})"}));
}

// The first turn/start never completes its turn, so a's turn stays running until it is
// interrupted; the second completes at once.
constexpr std::string_view kShared = R"(
on thread/start
  result {"thread":{"id":"thr-$SEQ"}}
on turn/start
  result {"turn":{"id":"turn-$SEQ"}}
on turn/start
  result {"turn":{"id":"turn-$SEQ"}}
  print {"method":"item/completed","params":{"threadId":$P.threadId,"item":{"type":"agentMessage","id":"m-$SEQ","text":"done"}}}
  print {"method":"turn/completed","params":{"threadId":$P.threadId,"turn":{"id":"turn-$SEQ","status":"completed"}}}
)";

TEST(CodexSessions, PanelsShareOneAppServerAndNoneIsLeftBehind) {
  CodexEngine e(kShared);
  // Two names of the same file are one executable.
  const std::string link = (e.dir().path() / "codex-link").string();
  std::filesystem::create_symlink(e.fake(), link);
  ASSERT_EQ(e.start("a"), kOk);
  // Panel b names the link as its executable; still one child and one initialize, so b joined a's
  // app-server.
  Json b = e.start_params("b");
  b["executable"] = link;
  auto started = e.call("agent.start", b);
  ASSERT_TRUE(started);
  ASSERT_EQ((*started)["result"], kOk);
  const auto servers = e.children();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(e.received("initialize").size(), 1u);

  // Stopping one leaves the other working on the same app-server; its turn, which would run on
  // there, is interrupted.
  send(e, "a", "never ends");
  // Waiting for "accepted" ensures the turn has its id before the stop, so the interrupt can name
  // it.
  ASSERT_TRUE(e.wait_type("accepted", "a"));
  ASSERT_TRUE(e.call("agent.stop", Json{{"panelId", "a"}}));
  ASSERT_TRUE(e.wait_received("turn/interrupt"));
  // The stopped panel's running turn is interrupted with its own thread and turn ids.
  EXPECT_EQ(to_compact(e.received("turn/interrupt").at(0)["params"]), R"({"threadId":"thr-1","turnId":"turn-1"})");
  size_t mark = e.events().size();
  send(e, "b", "go");
  ASSERT_TRUE(e.wait_status("Ready", "b", mark));
  // Panel b's turn ran on the same process.
  EXPECT_EQ(e.children(), servers);

  // The last panel gone, its app-server goes too.
  ASSERT_TRUE(e.call("agent.stop", Json{{"panelId", "b"}}));
  // Polls until alive_in_groups counts nothing left for the first app-server.
  EXPECT_TRUE(wait_until([&] { return alive_in_groups({servers[0]}) == 0; }));

  // And at the engine's exit.
  ASSERT_EQ(e.start("c"), kOk);
  const auto next = e.children();
  ASSERT_EQ(next.size(), 1u);
  // Closing the engine's input ends it, and it must not leave panel c's app-server running.
  e.engine().close_input();
  ASSERT_TRUE(e.engine().wait_exit(10s));
  EXPECT_TRUE(wait_until([&] { return alive_in_groups({next[0]}) == 0; }));
}

}  // namespace
}  // namespace tavik::test
