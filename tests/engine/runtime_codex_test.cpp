// Codex panels driven through their Backend with the scripted fake app-server: threads started and
// resumed with their exact parameters, whole turns with every kind of item, approvals and
// questions answered in each request's own vocabulary, the agent's retries, failures and
// withdrawals, interrupts that race the turn's start, two panels on one app-server, and an
// app-server that dies mid-turn.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "engine/host.hpp"
#include "engine/runtime_harness.hpp"
#include "platform/process_checks.hpp"

namespace tavik::runtime {
namespace {

using namespace std::chrono_literals;
using test::RuntimeHarness;
using test::text_of;
// Panel id used when a command names no other; the frames show it as panel 7.
constexpr uint64_t kPanel = RuntimeHarness::kPanel;

// Scripted app-server: it answers each request by the first matching "on <method>" block and logs
// every line it reads.
const std::string kFakeCodex = std::string(TAVIK_FIXTURE_BIN_DIR) + "/fake_codex";

// Every scenario starts threads with numbered ids, so that two panels get two threads, on the
// agent's default model.
constexpr std::string_view kThreads = R"(
on thread/start
  result {"thread":{"id":"thr-$SEQ","model":"gpt-5.5"},"model":"gpt-5.5"}
on thread/resume
  result {"thread":{"id":$P.threadId}}
)";

// Every scenario is prefixed with kThreads. Handlers for one method answer successive calls in the
// order written: the resume test relies on kThreads's echoing resume answering first. $SEQ counts
// up (thr-1, thr-2), and $P.<name> echoes a parameter of the request being answered.
class CodexHarness : public RuntimeHarness {
 public:
  // The base class is handed the full scenario; the variables point the fake at scenario.txt and
  // fake.log in the same home. They are process-wide, so only one harness may exist at a time.
  explicit CodexHarness(std::string_view scenario) : RuntimeHarness(std::string(kThreads) + std::string(scenario), kFakeCodex) {
    ::setenv("FAKE_CODEX_SCENARIO", (home().path() / "scenario.txt").c_str(), 1);
    ::setenv("FAKE_CODEX_LOG", (home().path() / "fake.log").c_str(), 1);
  }
  // The runtime and its app-server go first, then the variables.
  ~CodexHarness() {
    drop();
    ::unsetenv("FAKE_CODEX_SCENARIO");
    ::unsetenv("FAKE_CODEX_LOG");
  }

  // The request id is used for both id arguments; tests find their Started frame by it, and
  // several panels can each start under their own id.
  StartCommand codex_start(uint64_t panel = kPanel, uint64_t request_id = 1) const {
    StartCommand c = start_command("workspace-write", request_id, request_id);
    c.provider = "codex";
    c.panel = panel;
    return c;
  }
  // The generation is the dispatch_id that every status and turn_complete frame of the turn
  // carries.
  SendCommand codex_send(uint64_t generation, std::string text = "list the files", uint64_t panel = kPanel) const {
    SendCommand c = send_command(generation, std::move(text), "workspace-write");
    c.provider = "codex";
    c.panel = panel;
    return c;
  }
  // Waiting on this request id keeps another panel's Started from being taken; a null Json means
  // none arrived.
  Json start_codex(uint64_t panel = kPanel, uint64_t request_id = 1) {
    send(codex_start(panel, request_id));
    auto i = wait_index([&](const Event& e) { return e.kind == EventKind::Started && e.request_id() == request_id; });
    if (!i) return Json();
    return events()[*i].body["result"];
  }

  // The lines the fake read (its log), parsed; lines of the client's answers have no method.
  std::vector<Json> received() const {
    std::vector<Json> out;
    // Lines that do not parse as JSON are skipped.
    for (const auto& line : log_lines())
      if (auto j = try_parse_json(line)) out.push_back(std::move(*j));
    return out;
  }
  // Filters by method. Answers from the client have none, so they never match.
  std::vector<Json> received(std::string_view method) const {
    std::vector<Json> out;
    for (auto& j : received())
      if (member_string(j, "method") == method) out.push_back(std::move(j));
    return out;
  }
  // The client's answer to the server request with this id, once written.
  std::optional<Json> answer(const Json& id, std::chrono::milliseconds limit = 10s) const {
    // Polls the fake's log until a line with this id and no method appears, or the limit passes;
    // nullopt means it was never written, which the tests use to prove an answer was withheld.
    std::optional<Json> found;
    tavik::test::wait_until(
        [&] {
          for (auto& j : received())
            if (!member(j, "method") && j.contains("id") && j["id"] == id) {
              found = j;
              return true;
            }
          return false;
        },
        limit);
    return found;
  }
};

// The event's text with a duration the runtime measured itself (the agent gave none) left out.
std::string unclocked(const Event& e) {
  // Any numeric duration_ms becomes "measured", including one the agent reported, so checks of an
  // agent's own duration use text_of instead.
  Json body = e.body;
  if (body.contains("duration_ms") && body["duration_ms"].is_number()) body["duration_ms"] = "measured";
  return to_compact(body);
}

// Matches a Status frame with exactly this text; a missing status compares unequal.
bool is_status(const Event& e, std::string_view text) {
  return e.kind == EventKind::Status && e.string_field("status") == text;
}

std::vector<std::string> texts(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(text_of(e));
  return out;
}

// The events after `from`, of the given kinds, as text.
std::vector<std::string> kinds_after(CodexHarness& h, size_t from, std::initializer_list<EventKind> kinds) {
  // Suffices for a handful of kinds; the lookup is linear for each event.
  std::vector<std::string> out;
  const auto& all = h.events();
  for (size_t i = from; i < all.size(); ++i)
    if (std::find(kinds.begin(), kinds.end(), all[i].kind) != kinds.end()) out.push_back(unclocked(all[i]));
  return out;
}

TEST(RuntimeCodexTest, ThreadsStartAndResumeWithTheirExactParametersAndBadIdsAreRefused) {
  // Together with kThreads's resume, these answer four resumes in turn: an echo, a server error,
  // an unusable id, and a thread with no rollout.
  CodexHarness h(R"(
on thread/resume
  error -32603 thread store unavailable
on thread/resume
  result {"thread":{"id":"../escape"}}
on thread/resume
  error -32600 no rollout found for thread id never-ran
)");
  // Started without a model: the thread runs on the one the agent chose.
  ASSERT_EQ(h.start_codex(), (Json{{"ok", true}}));
  // A start without a model reports the one the agent chose, then the thread id as session, then
  // the result.
  EXPECT_EQ(texts(h.events()), (std::vector<std::string>{
                                   R"({"type":"meta","panel":7,"meta":{"model":"gpt-5.5","permissionMode":"workspace-write"}})",
                                   R"({"type":"session","panel":7,"id":"thr-1"})",
                                   R"({"type":"started","request_id":1,"panel":7,"result":{"ok":true}})"}));
  auto lines = h.received();
  // Exactly three lines: the initialize request, the initialized notification, and one
  // thread/start.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(to_compact(lines[0]),
            R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"tavik","title":"Tavik","version":"0.2.2"},"capabilities":{"experimentalApi":true,"requestAttestation":false,"mcpServerOpenaiFormElicitation":false}}})");
  EXPECT_EQ(to_compact(lines[1]), R"({"method":"initialized","params":{}})");
  // Without a model the start sends none. Workspace-write mode maps to approvalPolicy "on-request"
  // and sandbox "workspace-write".
  EXPECT_EQ(to_compact(lines[2]), R"({"id":2,"method":"thread/start","params":{"cwd":")" + h.cwd() +
                                      R"(","approvalPolicy":"on-request","sandbox":"workspace-write","serviceName":"tavik"}})");

  // A resumed thread, with a model, asks for the thread without its history.
  StartCommand resume = h.codex_start(8, 2);
  resume.resume_session = "thr-old";
  resume.model = "gpt-5";
  resume.mode = "bypass";
  h.send(resume);
  auto started = h.wait_index([](const Event& e) { return e.kind == EventKind::Started && e.request_id() == 2u; });
  ASSERT_TRUE(started);
  EXPECT_EQ(h.events()[*started].body["result"], (Json{{"ok", true}}));
  // Bypass maps to approvalPolicy "never" with "danger-full-access". The resume echoes the thread
  // id, carries the model, and sets excludeTurns so no history comes back.
  EXPECT_EQ(to_compact(h.received("thread/resume").at(0)["params"]),
            R"({"threadId":"thr-old","cwd":")" + h.cwd() +
                R"(","approvalPolicy":"never","sandbox":"danger-full-access","model":"gpt-5","serviceName":"tavik","excludeTurns":true})");
  // The second panel reused the first panel's app-server.
  EXPECT_EQ(h.received("initialize").size(), 1u);  // one app-server for both panels

  // The agent's refusal is the start's error; an id the engine would not use is refused.
  for (auto [request, expected] : {std::pair<uint64_t, std::string>{3, "Provider RPC error -32603: thread store unavailable"},
                                   {4, "Codex did not return a valid thread id"}}) {
    // Request 3 meets the server error and request 4 the "../escape" id; each gets its own Started
    // frame with ok false.
    StartCommand bad = h.codex_start(9, request);
    bad.resume_session = "missing-1";
    h.send(bad);
    auto i = h.wait_index([&](const Event& e) { return e.kind == EventKind::Started && e.request_id() == request; });
    ASSERT_TRUE(i);
    // The server's refusal reads "Provider RPC error <code>: <message>"; an unusable id gets the
    // runtime's own text.
    EXPECT_EQ(h.events()[*i].body["result"], (Json{{"ok", false}, {"error", expected}}));
  }

  // A thread that never had a turn has no rollout to resume from: the panel gets a fresh thread,
  // and its id as the session.
  const size_t mark = h.events().size();
  // The -32600 "no rollout found" answer leads to a fresh thread/start rather than a failed start.
  StartCommand never_ran = h.codex_start(10, 5);
  never_ran.resume_session = "never-ran";
  h.send(never_ran);
  auto i = h.wait_index([](const Event& e) { return e.kind == EventKind::Started && e.request_id() == 5u; }, mark);
  ASSERT_TRUE(i);
  // From the mark through this Started there are exactly three frames, so the fallback raised no
  // error. The session is the new thread thr-2, and the meta shows the default model and mode.
  EXPECT_EQ(texts(std::vector<Event>(h.events().begin() + static_cast<ptrdiff_t>(mark), h.events().begin() + static_cast<ptrdiff_t>(*i) + 1)),
            (std::vector<std::string>{R"({"type":"meta","panel":10,"meta":{"model":"gpt-5.5","permissionMode":"workspace-write"}})",
                                      R"({"type":"session","panel":10,"id":"thr-2"})",
                                      R"({"type":"started","request_id":5,"panel":10,"result":{"ok":true}})"}));
  // The fallback start sends the same parameters as a fresh start, with none of the resume's.
  EXPECT_EQ(to_compact(h.received("thread/start").back()["params"]),
            R"({"cwd":")" + h.cwd() + R"(","approvalPolicy":"on-request","sandbox":"workspace-write","serviceName":"tavik"})");
}

// One turn with every kind of item. The reply comes 100 ms before turn/started. A delta arrives
// after its item completed, and an item belongs to a thread no panel owns.
constexpr std::string_view kWholeTurn = R"(
on turn/start
  result {"turn":{"id":"turn-$SEQ","status":"inProgress"}}
  sleep 100
  print {"method":"turn/started","params":{"threadId":$P.threadId,"turn":{"id":"turn-$SEQ"}}}
  print {"method":"item/started","params":{"threadId":$P.threadId,"item":{"type":"userMessage","id":"u-1","clientId":$P.clientUserMessageId,"content":[{"type":"text","text":"list the files"}]}}}
  print {"method":"item/started","params":{"threadId":$P.threadId,"item":{"type":"commandExecution","id":"cmd-1","command":"ls","status":"inProgress"}}}
  print {"method":"item/completed","params":{"threadId":$P.threadId,"item":{"type":"commandExecution","id":"cmd-1","command":"ls","status":"completed","aggregatedOutput":"a.txt\n"}}}
  print {"method":"item/completed","params":{"threadId":$P.threadId,"item":{"type":"mcpToolCall","id":"mcp-1","server":"docs","tool":"search","arguments":{"q":"x"},"status":"failed","error":{"message":"offline"}}}}
  print {"method":"item/completed","params":{"threadId":$P.threadId,"item":{"type":"imageView","id":"img-1","path":"/tmp/shot.PNG"}}}
  print {"method":"item/completed","params":{"threadId":$P.threadId,"item":{"type":"fileChange","id":"fc-1","changes":[{"path":"a.txt","kind":{"type":"add"},"diff":"+x"}],"status":"declined"}}}
  print {"method":"item/completed","params":{"threadId":$P.threadId,"item":{"type":"webSearch","id":"ws-1","query":"tavik","action":null,"status":"inProgress"}}}
  print {"method":"item/completed","params":{"threadId":$P.threadId,"item":{"type":"imageGeneration","id":"ig-1","status":"completed","revisedPrompt":"a cat","inputImages":[]}}}
  print {"method":"item/completed","params":{"threadId":$P.threadId,"item":{"type":"collabAgentToolCall","id":"col-1","tool":"spawnAgent","prompt":"look","status":"completed"}}}
  print {"method":"item/completed","params":{"threadId":$P.threadId,"item":{"type":"reasoning","id":"r-1","summary":["Looking."],"content":["Listing."]}}}
  print {"method":"item/completed","params":{"threadId":$P.threadId,"item":{"type":"agentMessage","id":"m-1","text":"One file."}}}
  print {"method":"item/agentMessage/delta","params":{"threadId":$P.threadId,"delta":"ignored"}}
  print {"method":"item/completed","params":{"threadId":"thr-unknown","item":{"type":"agentMessage","id":"m-2","text":"Not ours."}}}
  print {"method":"thread/tokenUsage/updated","params":{"threadId":$P.threadId,"tokenUsage":{"last":{"totalTokens":50000,"inputTokens":49000,"outputTokens":1000},"modelContextWindow":200000}}}
  print {"method":"turn/completed","params":{"threadId":$P.threadId,"turn":{"id":"turn-$SEQ","status":"completed","durationMs":1234}}}
)";

TEST(RuntimeCodexTest, AWholeTurnReportsEveryItemAndCompletesOnce) {
  CodexHarness h(kWholeTurn);
  ASSERT_EQ(h.start_codex(), (Json{{"ok", true}}));
  // Skill roots are stored and sent only when the next turn starts.
  h.send(SkillRootsCommand{kPanel, {"/skills/a"}});
  const size_t mark = h.events().size();
  h.send(h.codex_send(11));
  ASSERT_TRUE(h.wait_status("Ready", mark));

  const auto turn_start = h.received("turn/start").at(0);
  const std::string client_id(member_string(turn_start["params"], "clientUserMessageId").value_or(""));
  // 36 characters is the textual UUID form, and character 14 is its version digit.
  ASSERT_EQ(client_id.size(), 36u);
  EXPECT_EQ(client_id[14], '4');  // a version-4 UUID
  // The input carries empty text_elements. The sandbox policy makes the working directory the only
  // writable root, with network off.
  EXPECT_EQ(to_compact(turn_start["params"]),
            R"({"threadId":"thr-1","clientUserMessageId":")" + client_id +
                R"(","input":[{"type":"text","text":"list the files","text_elements":[]}],"cwd":")" + h.cwd() +
                R"(","approvalPolicy":"on-request","sandboxPolicy":{"type":"workspaceWrite","writableRoots":[")" +
                h.cwd() + R"("],"networkAccess":false,"excludeTmpdirEnvVar":false,"excludeSlashTmp":false}})");
  // The skill roots are set right before the turn.
  const auto lines = h.received();
  // The request just before turn/start must be the skill roots, with id 3 after initialize (1) and
  // thread/start (2).
  auto at = std::find_if(lines.begin(), lines.end(), [](const Json& j) { return member_string(j, "method") == "turn/start"; });
  ASSERT_NE(at, lines.begin());
  EXPECT_EQ(to_compact(*(at - 1)), R"({"id":3,"method":"skills/extraRoots/set","params":{"extraRoots":["/skills/a"]}})");

  // Each frame is collected as its unclocked text, so the checks below compare whole frames.
  const auto events = kinds_after(h, mark, {EventKind::Status, EventKind::Accepted, EventKind::ProviderTurnStarted,
                                            EventKind::Tool, EventKind::Block, EventKind::Text, EventKind::Usage,
                                            EventKind::TurnComplete, EventKind::Error});
  auto has = [&](const std::string& line) { return std::find(events.begin(), events.end(), line) != events.end(); };
  EXPECT_EQ(events.front(), R"({"type":"status","dispatch_id":11,"panel":7,"status":"Starting"})");
  EXPECT_EQ(events.back(), R"({"type":"status","dispatch_id":11,"panel":7,"status":"Ready"})");
  // Accepted carries both the agent's turn id and the client id the runtime generated for the
  // message.
  EXPECT_TRUE(has(R"({"type":"accepted","dispatch_id":11,"panel":7,"text":"list the files","provider_turn_id":"turn-1","provider_client_id":")" + client_id + R"("})"));
  // Once, though the agent confirms the turn twice (the reply to "turn/start" and "turn/started").
  EXPECT_EQ(std::count(events.begin(), events.end(), R"({"type":"provider_turn_started","panel":7})"), 1);
  // A command is a "command" tool whose input is the command line; inProgress shows as "running".
  EXPECT_TRUE(has(R"({"type":"tool","panel":7,"key":"cmd-1","name":"command","input":"ls","status":"running"})"));
  EXPECT_TRUE(has(R"({"type":"tool","panel":7,"key":"cmd-1","name":"command","input":"ls","status":"completed"})"));
  // The command's output becomes a tool_result block keyed "<item>:result" and tied to the tool's
  // key.
  EXPECT_TRUE(has(R"({"type":"block","panel":7,"key":"cmd-1:result","role":"tool","kind":"tool_result","text":"a.txt\n","label":null,"tool_use_id":"cmd-1","pending":false})"));
  // Tool calls from a tool server are named "server/tool"; a failed call's error message becomes
  // its result text.
  EXPECT_TRUE(has(R"({"type":"tool","panel":7,"key":"mcp-1","name":"docs/search","input":{"q":"x"},"status":"failed"})"));
  EXPECT_TRUE(has(R"({"type":"block","panel":7,"key":"mcp-1:result","role":"tool","kind":"tool_result","text":"offline","label":null,"tool_use_id":"mcp-1","pending":false})"));
  // A change the user refused is not shown as made; a status the host does not know is the phase's.
  EXPECT_TRUE(has(R"({"type":"tool","panel":7,"key":"fc-1","name":"file_change","input":[{"path":"a.txt","kind":{"type":"add"},"diff":"+x"}],"status":"declined"})"));
  EXPECT_TRUE(has(R"({"type":"tool","panel":7,"key":"ws-1","name":"web_search","input":"tavik","status":"completed"})"));
  // The revised prompt is the image generation's input.
  EXPECT_TRUE(has(R"({"type":"tool","panel":7,"key":"ig-1","name":"image_generation","input":"a cat","status":"completed"})"));
  // Viewing an image becomes an assistant tool_use block labelled Read, with the path as file_path
  // JSON, and no tool frame.
  EXPECT_TRUE(has(R"({"type":"block","panel":7,"key":"img-1","role":"assistant","kind":"tool_use","text":"{\"file_path\":\"/tmp/shot.PNG\"}","label":"Read","tool_use_id":null,"pending":false})"));
  // A spawned agent's result is the item's status as indented JSON, labelled spawn_agent.
  EXPECT_TRUE(has(R"({"type":"block","panel":7,"key":"col-1:result","role":"tool","kind":"tool_result","text":"{\n  \"status\": \"completed\"\n}","label":"spawn_agent","tool_use_id":"col-1","pending":false})"));
  // Summary and raw content are joined by a blank line.
  EXPECT_TRUE(has(R"({"type":"block","panel":7,"key":"r-1","role":"assistant","kind":"thinking","text":"Looking.\n\nListing.","label":null,"tool_use_id":null,"pending":false})"));
  EXPECT_TRUE(has(R"({"type":"text","panel":7,"key":"m-1","text":"One file.","pending":false})"));
  // contextPercent is 50000 / 200000 = 20%, with contextTokens taken from the last totalTokens.
  EXPECT_TRUE(has(R"({"type":"usage","panel":7,"usage":{"contextTokens":50000,"contextWindow":200000,"contextPercent":20,"inputTokens":49000,"outputTokens":1000}})"));
  // The runtime's own user message is no block; another thread's items reach nobody.
  for (const auto& e : events) {
    // The runtime's own user message u-1 never becomes a frame.
    EXPECT_EQ(e.find("u-1"), std::string::npos) << e;
    // The other thread's message reaches no panel.
    EXPECT_EQ(e.find("Not ours"), std::string::npos) << e;
  }
  const auto complete = h.of(EventKind::TurnComplete);
  ASSERT_EQ(complete.size(), 1u);
  // The agent's 1234 ms is reported as given; no cost is known.
  EXPECT_EQ(text_of(complete[0]),
            R"({"type":"turn_complete","panel":7,"dispatch_id":11,"outcome":"success","response_received":true,"cost_usd":null,"duration_ms":1234,"failure_reason":null})");
}

// Held requests in both the current and the older method shapes. a-109 has a string id. 113 asks
// no questions, and 114 names another thread. 112 is withdrawn 300 ms later. The interrupt handler
// ends the turn.
constexpr std::string_view kRequests = R"(
on turn/start
  result {"turn":{"id":"turn-$SEQ"}}
  print {"id":101,"method":"item/commandExecution/requestApproval","params":{"threadId":$P.threadId,"turnId":"turn-1","itemId":"c1","command":"rm -rf build","cwd":"/p","reason":"clean"}}
  print {"id":102,"method":"item/commandExecution/requestApproval","params":{"threadId":$P.threadId,"itemId":"c2","command":"ls"}}
  print {"id":103,"method":"item/fileChange/requestApproval","params":{"threadId":$P.threadId,"itemId":"f1"}}
  print {"id":104,"method":"item/fileChange/requestApproval","params":{"threadId":$P.threadId,"itemId":"f2"}}
  print {"id":105,"method":"item/permissions/requestApproval","params":{"threadId":$P.threadId,"itemId":"p1","permissions":{"network":{"enabled":true},"fileSystem":null}}}
  print {"id":106,"method":"item/permissions/requestApproval","params":{"threadId":$P.threadId,"itemId":"p2","permissions":{"network":{"enabled":true}}}}
  print {"id":107,"method":"execCommandApproval","params":{"conversationId":$P.threadId,"callId":"e1","command":["ls"],"cwd":"/p","parsedCmd":[]}}
  print {"id":108,"method":"execCommandApproval","params":{"conversationId":$P.threadId,"callId":"e2","command":["ls"],"cwd":"/p","parsedCmd":[]}}
  print {"id":"a-109","method":"applyPatchApproval","params":{"conversationId":$P.threadId,"callId":"a1","fileChanges":{}}}
  print {"id":110,"method":"applyPatchApproval","params":{"conversationId":$P.threadId,"callId":"a2","fileChanges":{}}}
  print {"id":111,"method":"item/tool/requestUserInput","params":{"threadId":$P.threadId,"itemId":"q1","questions":[{"id":"color","question":"Which color?"}],"autoResolutionMs":null}}
  print {"id":112,"method":"item/tool/requestUserInput","params":{"threadId":$P.threadId,"itemId":"q2","questions":[{"id":"size","question":"Which size?"}]}}
  print {"id":113,"method":"item/tool/requestUserInput","params":{"threadId":$P.threadId,"itemId":"q3"}}
  print {"id":114,"method":"item/commandExecution/requestApproval","params":{"threadId":"thr-elsewhere","itemId":"c9"}}
  print {"id":115,"method":"item/commandExecution/requestApproval","params":{"threadId":$P.threadId,"itemId":"c3","command":"make"}}
  sleep 300
  print {"method":"serverRequest/resolved","params":{"threadId":$P.threadId,"requestId":112}}
on turn/interrupt
  result {}
  print {"method":"turn/completed","params":{"threadId":$P.threadId,"turn":{"id":$P.turnId,"status":"interrupted"}}}
)";

TEST(RuntimeCodexTest, ApprovalsAndQuestionsAreHeldAndAnsweredInEachRequestsOwnWords) {
  CodexHarness h(kRequests);
  ASSERT_EQ(h.start_codex(), (Json{{"ok", true}}));
  // Every request arrives while this turn runs.
  h.send(h.codex_send(21));
  // 101-112 and 115 are held; 113 (no questions) and 114 (another thread) are answered at once.
  ASSERT_TRUE(h.wait_index([](const Event& e) { return e.kind == EventKind::Permission && e.body["request"]["requestId"] == "115"; }));
  // The withdrawal of 112 reaches the host as a cancellation.
  ASSERT_TRUE(h.wait_index([](const Event& e) { return e.kind == EventKind::RequestCancelled && e.string_field("request_id") == "112"; }));
  // A question request with no questions is answered at once with empty answers.
  EXPECT_EQ(to_compact(*h.answer(113)), R"({"id":113,"result":{"answers":{}}})");
  // A request for another thread is refused with a method-not-found style error.
  EXPECT_EQ(to_compact(*h.answer(114)), R"({"id":114,"error":{"code":-32601,"message":"Unknown thread"}})");
  const auto first = h.of(EventKind::Permission).at(0);
  // The id becomes a string, and the raw params are the input. cwd is shown as the path and reason
  // as the description, and the suggestion offers the panel's current mode for the session.
  EXPECT_EQ(text_of(first),
            R"({"type":"permission","panel":7,"request":{"requestId":"101","toolName":"Command","displayName":"Command","input":{"threadId":"thr-1","turnId":"turn-1","itemId":"c1","command":"rm -rf build","cwd":"/p","reason":"clean"},"command":"rm -rf build","path":"/p","permissions":null,"description":"clean","suggestions":[{"type":"setMode","mode":"workspace-write","destination":"session"}]}})");
  std::vector<std::string> labels;
  for (const auto& e : h.of(EventKind::Permission)) labels.emplace_back(e.body["request"]["toolName"].get<std::string>());
  // Eleven held approvals: 101 to 110 and 115, labelled by kind whatever the method's shape.
  EXPECT_EQ(labels, (std::vector<std::string>{"Command", "Command", "File change", "File change", "Permissions", "Permissions",
                                              "Command", "Command", "File change", "File change", "Command"}));
  const auto questions = h.of(EventKind::UserInput);
  // Only 111 and 112 are shown; 113 was answered without asking.
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(text_of(questions[0]),
            R"({"type":"user_input","panel":7,"request":{"requestId":"111","itemId":"q1","questions":[{"id":"color","question":"Which color?"}],"autoResolutionMs":null}})");

  struct Case {
    Json id;
    bool allow;
    std::string_view answer;
  };
  // Each shape answers in its own words. Command and file requests get acceptForSession or
  // decline. Permission requests get back the granted permissions: on allow the requested ones
  // minus the null fileSystem, on deny none. The older requests get approved_for_session or a
  // denied object.
  const Case cases[] = {
      {101, true, R"({"decision":"acceptForSession"})"},
      {102, false, R"({"decision":"decline"})"},
      {103, true, R"({"decision":"acceptForSession"})"},
      {104, false, R"({"decision":"decline"})"},
      {105, true, R"({"permissions":{"network":{"enabled":true}},"scope":"session"})"},
      {106, false, R"({"permissions":{},"scope":"session"})"},
      {107, true, R"({"decision":"approved_for_session"})"},
      {108, false, R"({"decision":{"denied":{"rejection":"Denied by user"}}})"},
      {"a-109", true, R"({"decision":"approved_for_session"})"},
      {110, false, R"({"decision":{"denied":{"rejection":"Denied by user"}}})"},
  };
  for (const auto& c : cases) {
    PermissionCommand answer;
    answer.panel = kPanel;
    // String ids pass as they are; numeric ids as their JSON text, e.g. 101 becomes "101".
    answer.request_id = c.id.is_string() ? c.id.get<std::string>() : to_compact(c.id);
    answer.allow = c.allow;
    answer.scope = "session";
    h.send(answer);
    // Waits for the written answer under the id's own JSON type.
    auto written = h.answer(c.id);
    ASSERT_TRUE(written) << c.id;
    EXPECT_EQ(to_compact((*written)["result"]), c.answer) << c.id;
  }
  UserInputCommand reply{kPanel, "111", Json::parse(R"({"color":{"answers":["Red"]}})")};
  h.send(reply);
  // The host's answers are wrapped under "answers".
  EXPECT_EQ(to_compact(*h.answer(111)), R"({"id":111,"result":{"answers":{"color":{"answers":["Red"]}}}})");
  // The withdrawn question is never answered, however late the host's answer comes.
  h.send(UserInputCommand{kPanel, "112", Json::object()});

  // An interrupt refuses what is still open (115) and the agent ends the turn.
  const size_t mark = h.events().size();
  h.send(InterruptCommand{kPanel});
  // The interrupt declines the request still open.
  EXPECT_EQ(to_compact(*h.answer(115)), R"({"id":115,"result":{"decision":"decline"}})");
  ASSERT_TRUE(h.wait_status("Ready", mark));
  EXPECT_EQ(unclocked(h.of(EventKind::TurnComplete).at(0)),
            R"({"type":"turn_complete","panel":7,"dispatch_id":21,"outcome":"interrupted","response_received":false,"cost_usd":null,"duration_ms":"measured","failure_reason":null})");
  // The 200 ms wait finds no answer to the withdrawn 112, though the host answered it.
  EXPECT_FALSE(h.answer(112, 200ms));
  // One interrupt request only.
  EXPECT_EQ(h.received("turn/interrupt").size(), 1u);
  // Every held request left the host's view exactly once.
  std::vector<std::string> cancelled;
  // Each held request is cancelled once, whether it was answered, withdrawn or cut off by the
  // interrupt; 113 and 114 were never held.
  for (const auto& e : h.of(EventKind::RequestCancelled)) cancelled.emplace_back(*e.string_field("request_id"));
  // Sorting puts "a-109" last, since digits sort before letters.
  std::sort(cancelled.begin(), cancelled.end());
  EXPECT_EQ(cancelled, (std::vector<std::string>{"101", "102", "103", "104", "105", "106", "107", "108", "110", "111", "112", "115", "a-109"}));
}

TEST(RuntimeCodexTest, RetriesShowAsStatusAndAFailedTurnsErrorIsShownOnce) {
  // Three turns: a retry and then a failure with a message, a failure without messages, and a
  // cancelled turn.
  CodexHarness h(R"(
on turn/start
  result {"turn":{"id":"turn-$SEQ"}}
  print {"method":"error","params":{"threadId":$P.threadId,"turnId":"turn-$SEQ","willRetry":true,"error":{"message":"Reconnecting... 2/5","additionalDetails":"no network"}}}
  print {"method":"error","params":{"threadId":$P.threadId,"turnId":"turn-$SEQ","willRetry":false,"error":{"message":"stream disconnected"}}}
  print {"method":"turn/completed","params":{"threadId":$P.threadId,"turn":{"id":"turn-$SEQ","status":"failed","error":{"message":"stream disconnected"}}}}
on turn/start
  result {"turn":{"id":"turn-$SEQ"}}
  print {"method":"error","params":{"threadId":$P.threadId,"turnId":"turn-$SEQ","willRetry":false}}
  print {"method":"turn/completed","params":{"threadId":$P.threadId,"turn":{"id":"turn-$SEQ","status":"failed"}}}
on turn/start
  result {"turn":{"id":"turn-$SEQ"}}
  print {"method":"turn/completed","params":{"threadId":$P.threadId,"turn":{"id":"turn-$SEQ","status":"cancelled"}}}
)");
  ASSERT_EQ(h.start_codex(), (Json{{"ok", true}}));
  size_t mark = h.events().size();
  h.send(h.codex_send(31));
  ASSERT_TRUE(h.wait_status("Ready", mark));
  // A retrying error shows only its message as status, without the additional details. The final
  // error is shown once, though the failed turn repeats it.
  EXPECT_EQ(kinds_after(h, mark, {EventKind::Status, EventKind::Error, EventKind::TurnComplete}),
            (std::vector<std::string>{
                R"({"type":"status","dispatch_id":31,"panel":7,"status":"Starting"})",
                R"({"type":"status","dispatch_id":31,"panel":7,"status":"Running"})",
                R"({"type":"status","dispatch_id":31,"panel":7,"status":"Reconnecting... 2/5"})",
                R"({"type":"error","panel":7,"message":"stream disconnected"})",
                R"({"type":"turn_complete","panel":7,"dispatch_id":31,"outcome":"failed","response_received":false,"cost_usd":null,"duration_ms":"measured","failure_reason":null})",
                R"({"type":"status","dispatch_id":31,"panel":7,"status":"Ready"})"}));

  // Without texts: each report has its own words, so both are shown.
  mark = h.events().size();
  h.send(h.codex_send(32));
  ASSERT_TRUE(h.wait_status("Ready", mark));
  // Without messages each report gets its own fallback text; the two differ, so both appear.
  EXPECT_EQ(kinds_after(h, mark, {EventKind::Error}),
            (std::vector<std::string>{R"({"type":"error","panel":7,"message":"Codex reported an error"})",
                                      R"({"type":"error","panel":7,"message":"Codex turn failed"})"}));

  // "cancelled" is an interrupted turn.
  mark = h.events().size();
  h.send(h.codex_send(33));
  ASSERT_TRUE(h.wait_status("Ready", mark));
  // A "cancelled" status counts as interrupted.
  EXPECT_EQ(h.of(EventKind::TurnComplete).back().body["outcome"], "interrupted");
}

TEST(RuntimeCodexTest, AnInterruptDuringTurnStartInterruptsOnceTheTurnIdArrives) {
  // The reply comes 500 ms late, after turn/started, so an interrupt can arrive before the turn id
  // is known.
  CodexHarness h(R"(
on turn/start
  sleep 500
  print {"method":"turn/started","params":{"threadId":$P.threadId,"turn":{"id":"turn-late"}}}
  result {"turn":{"id":"turn-late"}}
on turn/interrupt
  result {}
  print {"method":"turn/completed","params":{"threadId":$P.threadId,"turn":{"id":$P.turnId,"status":"interrupted"}}}
)");
  ASSERT_EQ(h.start_codex(), (Json{{"ok", true}}));
  const size_t mark = h.events().size();
  h.send(h.codex_send(41));
  // The fake has read turn/start, so the interrupt lands while its reply is still pending.
  ASSERT_TRUE(h.wait_logged("turn/start"));
  h.send(InterruptCommand{kPanel});
  ASSERT_TRUE(h.wait_status("Ready", mark));
  // One interrupt, for the turn the reply named, written after the reply.
  const auto interrupts = h.received("turn/interrupt");
  ASSERT_EQ(interrupts.size(), 1u);
  // The interrupt names the turn from the reply.
  EXPECT_EQ(to_compact(interrupts[0]["params"]), R"({"threadId":"thr-1","turnId":"turn-late"})");
  EXPECT_EQ(unclocked(h.of(EventKind::TurnComplete).at(0)),
            R"({"type":"turn_complete","panel":7,"dispatch_id":41,"outcome":"interrupted","response_received":false,"cost_usd":null,"duration_ms":"measured","failure_reason":null})");
  EXPECT_EQ(h.of(EventKind::Status).back().body["status"], "Ready");
  // Exactly one Ready after the mark: the turn ends once.
  EXPECT_EQ(std::count_if(h.events().begin() + mark, h.events().end(), [](const Event& e) { return is_status(e, "Ready"); }), 1);
}

TEST(RuntimeCodexTest, ModeSwitchesGoToTheThreadAndARemoteUsersTurnIsShown) {
  // The second settings update is also the moment a remote user writes to the thread: the fake
  // only acts on what it reads.
  CodexHarness h(R"(
on thread/settings/update
  result {}
  print {"method":"thread/settings/updated","params":{"threadId":$P.threadId,"threadSettings":{"approvalPolicy":"never","sandboxPolicy":{"type":"dangerFullAccess"}}}}
on thread/settings/update
  result {}
  print {"method":"turn/started","params":{"threadId":"thr-1","turn":{"id":"turn-r"}}}
  print {"method":"item/started","params":{"threadId":"thr-1","item":{"type":"userMessage","id":"u-9","clientId":"phone-1","content":[{"type":"text","text":"from my phone"},{"type":"image","url":"x"}]}}}
  print {"method":"item/completed","params":{"threadId":"thr-1","item":{"type":"agentMessage","id":"m-9","text":"Hi phone."}}}
  print {"method":"turn/completed","params":{"threadId":"thr-1","turn":{"id":"turn-r","status":"completed","durationMs":5}}}
)");
  ASSERT_EQ(h.start_codex(), (Json{{"ok", true}}));
  size_t mark = h.events().size();
  h.send(SetModeCommand{kPanel, "bypass"});
  // A Meta without a model comes from the mode switch, not from the start.
  ASSERT_TRUE(h.wait_index([](const Event& e) { return e.kind == EventKind::Meta && !e.body["meta"].contains("model"); }, mark));
  // The switch reports the mode, then a meta with only the permission mode.
  EXPECT_EQ(kinds_after(h, mark, {EventKind::Mode, EventKind::Meta}),
            (std::vector<std::string>{R"({"type":"mode","panel":7,"mode":"bypass"})",
                                      R"({"type":"meta","panel":7,"meta":{"permissionMode":"bypass"}})"}));
  // Bypass is sent to the thread as approvalPolicy never with the dangerFullAccess sandbox policy.
  EXPECT_EQ(to_compact(h.received("thread/settings/update").at(0)["params"]),
            R"({"threadId":"thr-1","approvalPolicy":"never","sandboxPolicy":{"type":"dangerFullAccess"}})");
  // Codex's own name for the mode is not one of the engine's.
  h.send(SetModeCommand{kPanel, "danger-full-access"});
  // The refused name gets an Error and sends no update; the next update is still the second
  // handler.
  ASSERT_TRUE(h.wait_index([](const Event& e) { return e.kind == EventKind::Error; }, mark));
  EXPECT_EQ(h.of(EventKind::Error).back().body["message"], "Invalid Codex sandbox mode");

  mark = h.events().size();
  // The second handler plays a turn the runtime did not start.
  h.send(SetModeCommand{kPanel, "read-only"});
  ASSERT_TRUE(h.wait_status("Ready", mark));
  // The other client's turn has dispatch_id 0 and no Starting or Running status. Its message is a
  // user block labelled Remote, and only the text part is kept.
  EXPECT_EQ(kinds_after(h, mark, {EventKind::Block, EventKind::Text, EventKind::ProviderTurnStarted, EventKind::TurnComplete,
                                  EventKind::Status}),
            (std::vector<std::string>{
                R"({"type":"provider_turn_started","panel":7})",
                R"({"type":"block","panel":7,"key":"u-9","role":"user","kind":"text","text":"from my phone","label":"Remote","tool_use_id":null,"pending":false})",
                R"({"type":"text","panel":7,"key":"m-9","text":"Hi phone.","pending":false})",
                R"({"type":"turn_complete","panel":7,"dispatch_id":0,"outcome":"success","response_received":true,"cost_usd":null,"duration_ms":"measured","failure_reason":null})",
                R"({"type":"status","dispatch_id":0,"panel":7,"status":"Ready"})"}));
}

// A piece of an agent message, and of a reasoning item's summary (part S) or raw text (part C).
std::string message_delta(std::string_view item, std::string_view text) {
  // The text goes into the JSON unescaped, so callers pass text without quotes or backslashes.
  return R"(  print {"method":"item/agentMessage/delta","params":{"threadId":$P.threadId,"turnId":"t","itemId":")" +
         std::string(item) + R"(","delta":")" + std::string(text) + "\"}}\n";
}
// The method and the name of the index field vary with the kind of part: summaryTextDelta with
// summaryIndex, or textDelta with contentIndex.
std::string reasoning_delta(std::string_view item, std::string_view method, std::string_view index, int at,
                            std::string_view text) {
  return R"(  print {"method":"item/reasoning/)" + std::string(method) + R"(","params":{"threadId":$P.threadId,"itemId":")" +
         std::string(item) + R"(",")" + std::string(index) + "\":" + std::to_string(at) + R"(,"delta":")" +
         std::string(text) + "\"}}\n";
}

// Five turn/start handlers serve turns 61 to 65 in order. Turn 62's interrupt is answered with a
// completion; turn 64's is answered without one.
std::string streaming_scenario() {
  // Fifty "aa" deltas add up to these 100 characters.
  const std::string answer(100, 'a');
  std::string s = R"(
on turn/start
  result {"turn":{"id":"turn-1"}}
  print {"method":"turn/started","params":{"threadId":$P.threadId,"turn":{"id":"turn-1"}}}
  print {"method":"item/started","params":{"threadId":$P.threadId,"item":{"type":"reasoning","id":"r-1","summary":[],"content":[]}}}
  print {"method":"item/reasoning/summaryPartAdded","params":{"threadId":$P.threadId,"itemId":"r-1","summaryIndex":0}}
)";
  s += reasoning_delta("r-1", "summaryTextDelta", "summaryIndex", 0, "Looking");
  s += reasoning_delta("r-1", "summaryTextDelta", "summaryIndex", 1, "Listing.");
  // r-2 gets raw text without any item/started.
  s += reasoning_delta("r-2", "textDelta", "contentIndex", 0, "Raw.");
  // A burst of 50 deltas the runtime has to pace.
  s += R"(  repeat 50 {"method":"item/agentMessage/delta","params":{"threadId":$P.threadId,"itemId":"m-1","delta":"aa"}})" "\n";
  // The command start follows the burst, so the paced text is flushed first. The pause holds the
  // completions back until then.
  s += R"(  print {"method":"item/started","params":{"threadId":$P.threadId,"item":{"type":"commandExecution","id":"cmd-1","command":"ls","status":"inProgress"}}}
  sleep 200
  print {"method":"item/completed","params":{"threadId":$P.threadId,"item":{"type":"reasoning","id":"r-1","summary":["Looking","Listing."],"content":[]}}}
  print {"method":"item/completed","params":{"threadId":$P.threadId,"item":{"type":"reasoning","id":"r-2","summary":[],"content":[]}}}
  print {"method":"item/completed","params":{"threadId":$P.threadId,"item":{"type":"agentMessage","id":"m-1","text":")" + answer + R"("}}}
  print {"method":"turn/completed","params":{"threadId":$P.threadId,"turn":{"id":"turn-1","status":"completed"}}}
on turn/start
  result {"turn":{"id":"turn-2"}}
  print {"method":"turn/started","params":{"threadId":$P.threadId,"turn":{"id":"turn-2"}}}
)" + message_delta("m-2", "Partial") + R"(on turn/interrupt
  result {}
  print {"method":"turn/completed","params":{"threadId":$P.threadId,"turn":{"id":"turn-2","status":"interrupted"}}}
on turn/start
  result {"turn":{"id":"turn-3"}}
  print {"method":"turn/started","params":{"threadId":$P.threadId,"turn":{"id":"turn-3"}}}
)" + message_delta("m-3", "Cut") + R"(  print {"method":"error","params":{"threadId":$P.threadId,"turnId":"turn-3","willRetry":false,"error":{"message":"stream disconnected before completion"}}}
  print {"method":"turn/completed","params":{"threadId":$P.threadId,"turn":{"id":"turn-3","status":"failed","error":{"message":"stream disconnected before completion"}}}}
on turn/start
  result {"turn":{"id":"turn-4"}}
  print {"method":"turn/started","params":{"threadId":$P.threadId,"turn":{"id":"turn-4"}}}
)" + message_delta("m-4", "Ignored") + R"(on turn/interrupt
  result {}
on turn/start
  result {"turn":{"id":"turn-5"}}
  print {"method":"turn/started","params":{"threadId":$P.threadId,"turn":{"id":"turn-5"}}}
)" + message_delta("m-5", "Dying") + R"(  sleep 100
  exit 1
)";
  // The fifth turn streams a piece, then the app-server exits with code 1.
  return s;
}

// The streamed frames of a turn (texts, thinking, tools, errors, its end) as "key text pending".
std::vector<std::string> streamed(CodexHarness& h, size_t from) {
  std::vector<std::string> out;
  const auto& all = h.events();
  for (size_t i = from; i < all.size(); ++i) {
    const Json& b = all[i].body;
    switch (all[i].kind) {
      case EventKind::Text:
      case EventKind::Block:
        // Text and blocks as "key text", with " pending" while not final.
        out.push_back(b["key"].get<std::string>() + " " + b["text"].get<std::string>() + (b["pending"] == true ? " pending" : ""));
        break;
      case EventKind::Tool:
        out.push_back("tool " + b["key"].get<std::string>() + " " + b["status"].get<std::string>());
        break;
      case EventKind::Error:
        out.push_back("error " + b["message"].get<std::string>());
        break;
      case EventKind::TurnComplete:
        // The turn's end, marked " answered" when response_received is true.
        out.push_back("end " + b["outcome"].get<std::string>() + (b["response_received"] == true ? " answered" : ""));
        break;
      default:
        break;
    }
  }
  return out;
}

TEST(RuntimeCodexTest, AnswersStreamPacedAndEndWithTheirItemOrWithTheTurn) {
  CodexHarness h(streaming_scenario());
  ASSERT_EQ(h.start_codex(), (Json{{"ok", true}}));
  size_t mark = h.events().size();
  h.send(h.codex_send(61));
  ASSERT_TRUE(h.wait_status("Ready", mark));
  const auto first = streamed(h, mark);
  const std::string answer(100, 'a');
  // Each piece re-sends its item's text so far, at once while the item is quiet; a burst of 50
  // is paced into a few frames, the last of which shows all of it before the next thing the turn
  // reports. The completions are the final frames.
  ASSERT_GE(first.size(), 9u);
  EXPECT_EQ(first[0], "r-1 Looking pending");
  // Each reasoning part is appended to the item's text after a blank line.
  EXPECT_EQ(first[1], "r-1 Looking\n\nListing. pending");
  EXPECT_EQ(first[2], "r-2 Raw. pending");
  EXPECT_EQ(first[3], "m-1 aa pending");
  const auto tool = std::find(first.begin(), first.end(), "tool cmd-1 running");
  ASSERT_NE(tool, first.end());
  // The frame just before the tool holds all 100 characters: the pacing flushes before the next
  // item.
  EXPECT_EQ(*(tool - 1), "m-1 " + answer + " pending");
  const auto paced = std::count_if(first.begin(), tool, [](const std::string& f) { return f.starts_with("m-1 "); });
  EXPECT_GE(paced, 2);
  // More than one frame and fewer than the 50 deltas.
  EXPECT_LT(paced, 50);
  for (auto f = first.begin() + 3; f != tool; ++f) EXPECT_TRUE(f->starts_with("m-1 a") && f->ends_with(" pending")) << *f;
  // After the tool come the completions as final frames, then the successful end.
  EXPECT_EQ(std::vector<std::string>(tool + 1, first.end()),
            (std::vector<std::string>{"r-1 Looking\n\nListing.", "r-2 Raw.", "m-1 " + answer, "end success answered"}));

  // Interrupted (the agent completes no item then), cut off by a failed model stream, ended by
  // the engine after the agent ignored the interrupt: each text ends as far as it got.
  mark = h.events().size();
  h.send(h.codex_send(62));
  // A text has arrived, so the interrupt comes mid-answer.
  ASSERT_TRUE(h.wait_index([](const Event& e) { return e.kind == EventKind::Text; }, mark));
  h.send(InterruptCommand{kPanel});
  ASSERT_TRUE(h.wait_status("Ready", mark));
  // The interrupted text becomes final as far as it got, and counts as answered.
  EXPECT_EQ(streamed(h, mark), (std::vector<std::string>{"m-2 Partial pending", "m-2 Partial", "end interrupted answered"}));

  mark = h.events().size();
  h.send(h.codex_send(63));
  ASSERT_TRUE(h.wait_status("Ready", mark));
  // The error comes before the cut text is made final.
  EXPECT_EQ(streamed(h, mark), (std::vector<std::string>{"m-3 Cut pending", "error stream disconnected before completion",
                                                         "m-3 Cut", "end failed answered"}));

  mark = h.events().size();
  h.send(h.codex_send(64));
  ASSERT_TRUE(h.wait_index([](const Event& e) { return e.kind == EventKind::Text; }, mark));
  h.send(InterruptCommand{kPanel});
  // The second turn/interrupt overall; the first was turn 62's.
  ASSERT_TRUE(tavik::test::wait_until([&] { return h.received("turn/interrupt").size() == 2; }));
  // Moves the runtime's clock past its wait for the agent to end the interrupted turn.
  h.advance(6s);
  ASSERT_TRUE(h.wait_status("Ready", mark));
  // The engine ends the turn itself as interrupted.
  EXPECT_EQ(streamed(h, mark), (std::vector<std::string>{"m-4 Ignored pending", "m-4 Ignored", "end interrupted answered"}));

  // The app-server dies mid-answer.
  mark = h.events().size();
  h.send(h.codex_send(65));
  ASSERT_TRUE(h.wait_index([](const Event& e) { return e.kind == EventKind::Exit; }, mark));
  // The server's death makes the text final, reports the exit code, and fails the turn.
  EXPECT_EQ(streamed(h, mark), (std::vector<std::string>{"m-5 Dying pending", "m-5 Dying", "error Codex App Server exited (1)",
                                                         "end failed answered"}));
}

// A text is streamed up to the size of one agent message line; what comes beyond is left to the
// item's completion.
TEST(RuntimeCodexTest, AStreamedTextStopsGrowingAtItsLimit) {
  // Nine of these are sent as one item's deltas.
  const std::string mebibyte(1024 * 1024, 'x');
  // The command start flushes the streamed text; the completion replaces it with a 9-character
  // answer.
  CodexHarness h(R"(
on turn/start
  result {"turn":{"id":"turn-1"}}
  repeat 9 {"method":"item/agentMessage/delta","params":{"threadId":$P.threadId,"itemId":"m-1","delta":")" + mebibyte + R"("}}
  print {"method":"item/started","params":{"threadId":$P.threadId,"item":{"type":"commandExecution","id":"cmd-1","command":"ls"}}}
  print {"method":"item/completed","params":{"threadId":$P.threadId,"item":{"type":"agentMessage","id":"m-1","text":"In short."}}}
  print {"method":"turn/completed","params":{"threadId":$P.threadId,"turn":{"id":"turn-1","status":"completed"}}}
)");
  ASSERT_EQ(h.start_codex(), (Json{{"ok", true}}));
  const size_t mark = h.events().size();
  h.send(h.codex_send(71));
  ASSERT_TRUE(h.wait_status("Ready", mark));
  std::vector<std::pair<size_t, bool>> frames;  // text size, pending
  for (size_t i = mark; i < h.events().size(); ++i)
    if (h.events()[i].kind == EventKind::Text)
      frames.emplace_back(h.events()[i].body["text"].get_ref<const std::string&>().size(), h.events()[i].body["pending"] == true);
  ASSERT_GE(frames.size(), 2u);
  // The first frame shows the first mebibyte.
  EXPECT_EQ(frames.front(), (std::pair<size_t, bool>{mebibyte.size(), true}));
  // The last streamed frame holds 8 MiB, though 9 were sent.
  EXPECT_EQ(frames[frames.size() - 2], (std::pair<size_t, bool>{8 * mebibyte.size(), true}));
  // The completion's "In short." is the final text.
  EXPECT_EQ(frames.back(), (std::pair<size_t, bool>{9, false}));
}

TEST(RuntimeCodexTest, TwoPanelsShareOneAppServerAndItsDeathReachesBoth) {
  // The first turn/start starts a turn that never ends. The second asks approval 201, then the
  // server exits with code 3.
  CodexHarness h(R"(
on turn/start
  result {"turn":{"id":"turn-$SEQ"}}
  print {"method":"turn/started","params":{"threadId":$P.threadId,"turn":{"id":"turn-$SEQ"}}}
on turn/start
  result {"turn":{"id":"turn-$SEQ"}}
  print {"id":201,"method":"item/commandExecution/requestApproval","params":{"threadId":$P.threadId,"itemId":"c1","command":"ls"}}
  sleep 100
  exit 3
)");
  ASSERT_EQ(h.start_codex(7, 1), (Json{{"ok", true}}));
  ASSERT_EQ(h.start_codex(8, 2), (Json{{"ok", true}}));
  EXPECT_EQ(h.received("initialize").size(), 1u);
  // -1 unless exactly one child exists, so the check below fails.
  const pid_t server = [&] {
    auto children = tavik::test::own_children();
    return children.size() == 1 ? children[0] : -1;
  }();
  ASSERT_GT(server, 0);

  // Panel 7 runs a turn that never ends; panel 8's turn is cut short by the app-server's death.
  h.send(h.codex_send(51, "long", 7));
  // Panel 7 has taken the first turn/start handler before panel 8 sends.
  ASSERT_TRUE(h.wait_index([](const Event& e) { return e.kind == EventKind::Accepted && e.dispatch_id() == 51u; }));
  const size_t mark = h.events().size();
  h.send(h.codex_send(52, "short", 8));
  // Both panels must see the exit, not only the one whose turn was running into it.
  ASSERT_TRUE(h.wait_index([](const Event& e) { return e.kind == EventKind::Exit && e.panel() == 8u; }, mark));
  ASSERT_TRUE(h.wait_index([](const Event& e) { return e.kind == EventKind::Exit && e.panel() == 7u; }, mark));
  for (uint64_t panel : {7u, 8u}) {
    std::vector<std::string> seen;
    // The trailing comma keeps panel 7 from matching another panel whose id starts with 7.
    for (const auto& line : kinds_after(h, mark, {EventKind::Error, EventKind::TurnComplete, EventKind::Exit, EventKind::RequestCancelled}))
      if (line.find("\"panel\":" + std::to_string(panel) + ",") != std::string::npos) seen.push_back(line);
    const std::string p = std::to_string(panel);
    const std::string dispatch = panel == 7 ? "51" : "52";
    // Each panel gets an error, then a failed turn with failure_reason "process-exit". Only panel
    // 8 held request 201, so only it gets a cancellation. The exit comes last.
    std::vector<std::string> expected = {
        R"({"type":"error","panel":)" + p + R"j(,"message":"Codex App Server exited (3)"})j",
        R"({"type":"turn_complete","panel":)" + p + R"(,"dispatch_id":)" + dispatch +
            R"(,"outcome":"failed","response_received":false,"cost_usd":null,"duration_ms":"measured","failure_reason":"process-exit"})"};
    if (panel == 8) expected.push_back(R"({"type":"request_cancelled","panel":8,"request_id":"201"})");
    expected.push_back(R"({"type":"exit","panel":)" + p + R"(,"code":3})");
    EXPECT_EQ(seen, expected) << panel;
  }
  // The dead app-server's process is gone.
  ASSERT_TRUE(tavik::test::wait_until([&] { return !tavik::test::process_alive(server); }));

  // A new start launches a new app-server and resumes the thread; stopping one panel leaves the
  // other working.
  StartCommand again = h.codex_start(8, 3);
  // Panel 8's thread from before the death.
  again.resume_session = "thr-2";
  h.send(again);
  ASSERT_TRUE(h.wait_index([](const Event& e) { return e.kind == EventKind::Started && e.request_id() == 3u && e.body["result"]["ok"] == true; }));
  // A second initialize means a new app-server.
  EXPECT_EQ(h.received("initialize").size(), 2u);
  h.send(StopCommand{7});
  const size_t after = h.events().size();
  h.send(h.codex_send(53, "again", 8));
  // Panel 8 still works after panel 7 is stopped.
  ASSERT_TRUE(h.wait_index([](const Event& e) { return e.kind == EventKind::Accepted && e.dispatch_id() == 53u; }, after));
  // The new turn runs on the resumed thread.
  EXPECT_EQ(h.received("turn/start").back()["params"]["threadId"], "thr-2");
}

// The session host with real runtimes and a clock of the test's: a failed start stopped for a
// retry keeps its app-server for 30 seconds, and only that long.
TEST(RuntimeCodexTest, AFailedStartKeepsItsAppServerForARetryWithinTheLease) {
  tavik::test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "project");
  // Every thread/start fails, so each start fails too.
  const auto scenario = dir.write("scenario.txt", R"(
on thread/start
  error -32000 model unavailable
)");
  const auto log = dir.path() / "fake.log";
  ::setenv("FAKE_CODEX_SCENARIO", scenario.c_str(), 1);
  ::setenv("FAKE_CODEX_LOG", log.c_str(), 1);
  // The captured `now` is the host's clock: moving it moves the host's time.
  Instant now = SteadyClock::now();
  HostOptions options;
  options.clock = [&] { return now; };
  // Each runtime is built with the executable the start names and a fixed PATH.
  options.backends = [](std::optional<std::string> executable) {
    RuntimeOptions o;
    o.environment.path = {"/usr/bin", "/bin"};
    o.executable = std::move(executable);
    return Backend::start(std::move(o));
  };
  auto host = std::make_unique<Host>(std::move(options));
  uint64_t id = 0;
  // dispatch may answer at once; otherwise poll() is read for up to 20 s. A null Json means no
  // answer came.
  auto call = [&](std::string method, Json params) {
    const uint64_t mine = ++id;
    for (auto& f : host->dispatch(frame::Request{mine, std::move(method), std::move(params)}))
      if (f.contains("id") && f["id"] == mine) return f;
    std::optional<Json> reply;
    tavik::test::wait_until([&] {
      for (auto& f : host->poll())
        if (f.contains("id") && f["id"] == mine) reply = f;
      return reply.has_value();
    }, 20s);
    return reply.value_or(Json());
  };
  const Json start{{"panelId", "a"}, {"engine", "codex"}, {"cwd", (dir.path() / "project").string()},
                   {"executable", kFakeCodex}, {"mode", "read-only"}};
  const Json failed = Json::parse(R"({"ok":false,"error":"Provider RPC error -32000: model unavailable"})");
  // Counts "initialize" in the fake's log; each new app-server sends it once.
  auto initializes = [&] {
    const std::string text = tavik::test::read_file(log);
    size_t n = 0;
    for (size_t at = text.find("\"initialize\""); at != std::string::npos; at = text.find("\"initialize\"", at + 1)) ++n;
    return n;
  };

  // The first start fails and leaves one app-server running.
  EXPECT_EQ(call("agent.start", start)["result"], failed);
  const auto servers = tavik::test::own_children();
  ASSERT_EQ(servers.size(), 1u);
  // retainForRetry keeps the app-server after the stop.
  EXPECT_EQ(call("agent.stop", Json{{"panelId", "a"}, {"retainForRetry", true}})["result"], (Json{{"stopped", true}}));
  // Within the 30-second lease.
  now += 29s;
  // poll() is where the host checks the lease against its clock.
  host->poll();
  // The retry within the lease finds the same app-server.
  EXPECT_EQ(call("agent.start", start)["result"], failed);
  // The same process, and still one initialize.
  EXPECT_EQ(tavik::test::own_children(), servers);
  EXPECT_EQ(initializes(), 1u);
  // The lease starts again from this stop.
  EXPECT_EQ(call("agent.stop", Json{{"panelId", "a"}, {"retainForRetry", true}})["result"], (Json{{"stopped", true}}));
  now += 29s;
  host->poll();
  // 58 seconds after the first stop, but 29 after this one, the server is alive.
  EXPECT_TRUE(tavik::test::process_alive(servers[0]));
  // Past the lease it is gone with its runtime.
  now += 2s;
  // 31 seconds after the second stop the lease has passed.
  host->poll();
  EXPECT_TRUE(tavik::test::wait_until([] { return tavik::test::own_children().empty(); }));
  // The host goes before the variables are cleared.
  host.reset();
  ::unsetenv("FAKE_CODEX_SCENARIO");
  ::unsetenv("FAKE_CODEX_LOG");
}

}  // namespace
}  // namespace tavik::runtime
