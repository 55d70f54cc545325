// Antigravity sessions in the runtime, with the scripted fake `agy`: one process per turn, its
// events, the keys of its items, how its exit ends the turn, interrupts, the response limit,
// and finding the agent inside the Antigravity application without a named executable.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "engine/runtime/antigravity.hpp"  // kMaxAntigravityResponseBytes
#include "engine/runtime_harness.hpp"

namespace tavik::runtime {
namespace {

using namespace std::chrono_literals;
using test::RuntimeHarness;
using test::text_of;
// Panel id the harness gives every command; the expected frames below show it as panel 7.
constexpr uint64_t kPanel = RuntimeHarness::kPanel;
const std::string kFakeAgy = std::string(TAVIK_FIXTURE_BIN_DIR) + "/fake_agy";

// A runtime whose panel is an Antigravity session played by fake_agy.
class AgyHarness : public RuntimeHarness {
 public:
  // The scenario goes into the harness home, and two process-wide variables point the fake at it
  // and at its log. Each launched fake reads them, so two harnesses must never live at once.
  // Passing std::nullopt as the executable names none, which leaves the runtime to find the agent
  // on its own (last test).
  explicit AgyHarness(const std::string& scenario, std::optional<std::string> executable = kFakeAgy)
      : RuntimeHarness("", std::move(executable)) {
    // Kept so the same file can be rewritten between turns; each turn launches a new process that
    // reads the script afresh.
    scenario_ = home().write("agy-scenario.txt", scenario);
    // The fake writes its ARGS, CWD and STDIN lines here, one block of three per process, in
    // launch order.
    log_ = home().path() / "agy.log";
    ::setenv("FAKE_AGY_SCENARIO", scenario_.c_str(), 1);
    ::setenv("FAKE_AGY_LOG", log_.c_str(), 1);
  }
  // drop() ends the runtime and its child first; only then are the variables cleared, so the next
  // harness in a loop starts from its own values.
  ~AgyHarness() {
    drop();
    ::unsetenv("FAKE_AGY_SCENARIO");
    ::unsetenv("FAKE_AGY_LOG");
  }

  // Takes effect at the next turn only: a running process has already read the old script.
  void rewrite(const std::string& scenario) { home().write("agy-scenario.txt", scenario); }

  // A start in "accept-edits" mode switched to this provider; the model given here shows up in the
  // start's meta frame.
  StartCommand agy_start(std::string model = "") const {
    auto c = start_command("accept-edits");
    c.provider = "antigravity";
    c.model = std::move(model);
    return c;
  }
  // The generation becomes the turn's dispatch_id and the prefix of its item keys: generation 5
  // yields keys such as "agy-5:response".
  SendCommand agy_send(uint64_t generation, std::string text = "Fix the login bug", std::string model = "") const {
    auto c = send_command(generation, std::move(text), "accept-edits");
    c.provider = "antigravity";
    c.model = std::move(model);
    return c;
  }
  // Yields the Started frame's result, or a null Json if none arrives, so a comparison with
  // {"ok":true} fails instead of crashing.
  Json start_agy(std::string model = "") {
    send(agy_start(std::move(model)));
    auto started = wait_for(EventKind::Started);
    return started ? started->body["result"] : Json();
  }
  // Runs one turn to its "Ready"; the index of its first event.
  size_t turn(SendCommand command) {
    // Taken before sending, so that the Ready search and the caller's since() see only this turn's
    // events.
    const size_t from = events().size();
    const uint64_t generation = command.generation;
    send(std::move(command));
    // EXPECT rather than ASSERT, so a turn that never reaches Ready still returns its start index
    // and the caller's checks report what did arrive.
    EXPECT_TRUE(wait_index(
        [&](const Event& e) {
          // Matching the dispatch_id keeps a Ready left over from an earlier turn from ending the
          // wait.
          return e.kind == EventKind::Status && e.string_field("status") == "Ready" && e.dispatch_id() == generation;
        },
        from));
    return from;
  }
  // Collects the events of one kind from index `from` on, in arrival order.
  std::vector<Event> since(size_t from, EventKind kind) {
    std::vector<Event> out;
    for (size_t i = from; i < events().size(); ++i)
      if (events()[i].kind == kind) out.push_back(events()[i]);
    return out;
  }
  std::vector<std::string> agy_log() const {
    std::vector<std::string> lines;
    std::istringstream in(tavik::test::read_file(log_));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

 private:
  std::filesystem::path scenario_;
  std::filesystem::path log_;
};

TEST(RuntimeAgyTest, AWholeTurnStreamsKeyedItemsAndTheNextTurnResumesTheConversation) {
  // The script exercises tool steps keyed by index. Index 2 with state "running" and then "Done"
  // becomes one tool that goes to "complete". A string index "7" becomes key agy-5:"7". A step
  // without an index becomes agy-5:null. The planner note, the progress event and the non-JSON
  // line produce nothing. The result's "unused" response is dropped because the deltas already
  // gave the answer.
  AgyHarness h(R"(run
  wait-eof
  init conv-1
  delta Hel
  delta lo
  print {"event":"step_update","step_update":{"step_type":"tool","step_index":2,"tool_name":"run_command","tool_info":{"parameters":{"command":"ls"}},"state":"running"}}
  print {"event":"step_update","step_update":{"step_type":"tool","step_index":2,"tool_info":{"name":"run_command","parameters":{"command":"ls"},"output":{"a":1}},"state":"Done"}}
  print {"event":"step_update","step_update":{"step_type":"tool","step_index":"7","tool_info":{"name":"view_file","output":"line 1"},"state":"done"}}
  print {"event":"step_update","step_update":{"step_type":"tool","state":"done","tool_info":{}}}
  print {"event":"step_update","step_update":{"step_type":"planner_note","text_delta":"ignored"}}
  print {"event":"progress","text_delta":"ignored"}
  raw not json
  print {"event":"result","result":{"status":"success","response":"unused","usage":{"input_tokens":1200,"output_tokens":345}}}
)");
  // A start launches nothing; it reports the settings and the conversation it resumes.
  auto start = h.agy_start("Claude Sonnet 4.5");
  // A resumed conversation is reported as the session at start, before any process runs.
  start.resume_session = "conv-0";
  h.send(start);
  auto started = h.wait_for(EventKind::Started);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->body["result"], (Json{{"ok", true}}));
  // The meta frame carries the model and the mode from the start command.
  EXPECT_EQ(text_of(h.of(EventKind::Meta).at(0)),
            R"({"type":"meta","panel":7,"meta":{"model":"Claude Sonnet 4.5","permissionMode":"accept-edits"}})");
  EXPECT_EQ(text_of(h.of(EventKind::Session).at(0)), R"({"type":"session","panel":7,"id":"conv-0"})");
  // Nothing is launched until a turn is sent.
  EXPECT_TRUE(tavik::test::own_children().empty());
  const size_t from = h.turn(h.agy_send(5, "Fix the login bug", "Claude Sonnet 4.5"));

  std::vector<std::string> lines;
  for (size_t i = from; i < h.events().size(); ++i) lines.push_back(text_of(h.events()[i]));
  // The order matters here: statuses come first, then the session id from the process's init, then
  // the turn start and the acceptance. The text frames are cumulative ("Hel", then "Hello") and
  // pending. The final, non-pending text comes only after usage and the usage record, and
  // contextTokens equals the input tokens (1200).
  const std::vector<std::string> expected = {
      R"({"type":"status","dispatch_id":5,"panel":7,"status":"Starting"})",
      R"({"type":"status","dispatch_id":5,"panel":7,"status":"Running"})",
      R"({"type":"session","panel":7,"id":"conv-1"})",
      R"({"type":"provider_turn_started","panel":7})",
      R"({"type":"accepted","dispatch_id":5,"panel":7,"text":"Fix the login bug","provider_turn_id":null,"provider_client_id":null})",
      R"({"type":"text","panel":7,"key":"agy-5:response","text":"Hel","pending":true})",
      R"({"type":"text","panel":7,"key":"agy-5:response","text":"Hello","pending":true})",
      R"({"type":"tool","panel":7,"key":"agy-5:2","name":"run_command","input":{"command":"ls"},"status":"running"})",
      R"({"type":"tool","panel":7,"key":"agy-5:2","name":"run_command","input":{"command":"ls"},"status":"complete"})",
      R"({"type":"block","panel":7,"key":"agy-5:2:result","role":"tool","kind":"tool_result","text":"{\"a\":1}","label":null,"tool_use_id":"agy-5:2","pending":false})",
      R"({"type":"tool","panel":7,"key":"agy-5:\"7\"","name":"view_file","input":null,"status":"complete"})",
      R"({"type":"block","panel":7,"key":"agy-5:\"7\":result","role":"tool","kind":"tool_result","text":"line 1","label":null,"tool_use_id":"agy-5:\"7\"","pending":false})",
      R"({"type":"tool","panel":7,"key":"agy-5:null","name":"tool","input":null,"status":"complete"})",
      R"({"type":"usage","panel":7,"usage":{"contextTokens":1200,"contextWindow":200000,"inputTokens":1200,"outputTokens":345}})",
      R"({"type":"usage_record","record":{"sessionId":"conv-1","cwd":")" + h.cwd() +
          R"(","model":"Claude Sonnet 4.5","title":"Fix the login bug","input":1200,"output":345}})",
      R"({"type":"text","panel":7,"key":"agy-5:response","text":"Hello","pending":false})",
  };
  // The expected prefix must be followed by at least three more frames; the checks below read the
  // first of them (the turn_complete) and the last (Ready).
  ASSERT_GE(lines.size(), expected.size() + 3);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
  const auto complete = h.since(from, EventKind::TurnComplete);
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].body["outcome"], "success");
  EXPECT_EQ(complete[0].body["response_received"], true);
  EXPECT_EQ(lines[expected.size()], text_of(complete[0]));
  EXPECT_EQ(lines.back(), R"({"type":"status","dispatch_id":5,"panel":7,"status":"Ready"})");
  // Neither the unparseable line nor the ignored events raise an Error.
  EXPECT_TRUE(h.since(from, EventKind::Error).empty());

  // One process per turn, launched with the prompt and the mode, its input closed.
  auto log = h.agy_log();
  ASSERT_GE(log.size(), 3u);
  // The prompt follows --print, output is stream-json with a 2h print timeout, and the start's
  // mode and model are passed as --mode and --model.
  EXPECT_EQ(log[0],
            R"(ARGS ["--print","Fix the login bug","--output-format","stream-json","--print-timeout","2h","--mode","accept-edits","--model","Claude Sonnet 4.5"])");
  EXPECT_EQ(log[1], "CWD " + h.cwd());
  // The scenario's wait-eof step proceeds only once the runtime has closed the process's input;
  // this line records that it did.
  EXPECT_EQ(log[2], "STDIN eof");

  // The next turn resumes the agent's conversation, in the mode switched to meanwhile.
  h.rewrite("run\n  init\n  result Done again.\n");
  h.send(SetModeCommand{kPanel, "bypass"});
  ASSERT_TRUE(h.wait_index([](const Event& e) { return e.kind == EventKind::Mode; }));
  // The camel-case spelling is refused with an Error, so the mode stays "bypass" for the next
  // turn.
  h.send(SetModeCommand{kPanel, "acceptEdits"});
  ASSERT_TRUE(h.wait_index([](const Event& e) { return e.kind == EventKind::Error; }));
  auto second = h.agy_send(6, "And the signup page", "gpt-oss-120b");
  // The conversation reported by the first turn, passed back so the second process gets
  // --conversation conv-1.
  second.provider_session = "conv-1";
  const size_t from2 = h.turn(second);
  // Only one Mode frame exists: the refused switch produced none.
  EXPECT_EQ(text_of(h.of(EventKind::Mode).at(0)), R"({"type":"mode","panel":7,"mode":"bypass"})");
  EXPECT_EQ(text_of(h.of(EventKind::Error).at(0)), R"({"type":"error","panel":7,"message":"Invalid Antigravity mode"})");
  log = h.agy_log();
  // Index 3 is the second process's ARGS line. Bypass mode replaces --mode with
  // --dangerously-skip-permissions, and the turn's own model replaces the start's.
  EXPECT_EQ(log.at(3),
            R"(ARGS ["--print","And the signup page","--output-format","stream-json","--print-timeout","2h","--dangerously-skip-permissions","--model","gpt-oss-120b","--conversation","conv-1"])");
  const auto texts = h.since(from2, EventKind::Text);
  ASSERT_EQ(texts.size(), 1u);
  // With no deltas, the result's text is the one final text frame.
  EXPECT_EQ(text_of(texts[0]), R"({"type":"text","panel":7,"key":"agy-6:response","text":"Done again.","pending":false})");
  // The context window follows the model: 200000 on the first turn, 131072 here.
  EXPECT_EQ(h.since(from2, EventKind::Usage).at(0).body["usage"]["contextWindow"], 131072);
  EXPECT_EQ(h.since(from2, EventKind::TurnComplete).at(0).body["outcome"], "success");
  h.drop();
  // Dropping the runtime leaves no child process behind.
  EXPECT_TRUE(tavik::test::wait_until([] { return tavik::test::own_children().empty(); }));
}

TEST(RuntimeAgyTest, HowTheProcessEndsDecidesTheTurn) {
  // accepted counts Accepted frames, final_texts counts non-pending Text frames, and sessions
  // lists the ids reported during the turn.
  struct Case {
    const char* name;
    std::string scenario;
    std::string outcome;
    bool response_received;
    std::vector<std::string> errors;
    std::vector<std::string> sessions;
    size_t accepted;
    size_t final_texts;
  };
  // 201 characters, one of the ids the second-to-last case expects to be refused.
  const std::string long_id(201, 'c');
  // Read across the cases: an error line fails the turn even after exit 0. response_received is
  // true whenever a delta or a shown answer arrived. A non-zero exit gives its standard error text
  // if any, skipping blank lines, else the code. Status matching ignores case, and a blank answer
  // is not shown. Without a usable init there is no Accepted and no session, yet the turn can
  // still succeed. With two inits both are reported, but only one Accepted is produced.
  const std::vector<Case> cases = {
      {"an error line, then exit 0", "run\n  init\n  delta Working\n  error Quota exhausted\n  exit 0\n", "failed",
       true, {"Quota exhausted"}, {"conv-fake-1"}, 1, 0},
      {"an error line without a message", "run\n  init\n  print {\"event\":\"error\"}\n", "failed", false,
       {"Antigravity turn failed"}, {"conv-fake-1"}, 1, 0},
      {"exit code 2 with nothing on standard error", "run\n  init\n  delta Half\n  exit 2\n", "failed", true,
       {"Antigravity exited with code 2"}, {"conv-fake-1"}, 1, 0},
      {"exit code 3 with its reason on standard error", "run\n  init\n  stderr \n  stderr model overloaded\n  exit 3\n",
       "failed", false, {"model overloaded"}, {"conv-fake-1"}, 1, 0},
      {"a result whose status is failed", "run\n  init\n  print {\"event\":\"result\",\"result\":{\"status\":\"failed\"}}\n",
       "failed", false, {"Antigravity turn failed"}, {"conv-fake-1"}, 1, 0},
      {"a result with the agent's reason",
       "run\n  init\n  print {\"event\":\"result\",\"result\":{\"status\":\"error\",\"error\":\"Rate limited\"}}\n",
       "failed", false, {"Rate limited"}, {"conv-fake-1"}, 1, 0},
      {"success in capitals, the answer only in the result",
       "run\n  init\n  print {\"event\":\"result\",\"result\":{\"status\":\"SUCCESS\",\"response\":\"All good\"}}\n",
       "success", true, {}, {"conv-fake-1"}, 1, 1},
      {"a blank answer is not shown",
       "run\n  init\n  print {\"event\":\"result\",\"result\":{\"status\":\"success\",\"response\":\"  \"}}\n", "success",
       false, {}, {"conv-fake-1"}, 1, 0},
      {"no init at all", "run\n  delta Hello\n  result\n", "success", false, {}, {}, 0, 1},
      {"an init with an unusable id",
       "run\n  init ../escape\n  init a/b\n  init " + long_id + "\n  print {\"event\":\"init\"}\n  delta Hello\n  result\n",
       "success", false, {}, {}, 0, 1},
      {"two inits: both report, the first accepts", "run\n  init-nested conv-n\n  init conv-m\n  delta Hi\n  result\n",
       "success", true, {}, {"conv-n", "conv-m"}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness per case, so each runs its own script with newly set variables.
    AgyHarness h(c.scenario);
    ASSERT_EQ(h.start_agy(), (Json{{"ok", true}}));
    const size_t from = h.turn(h.agy_send(4));
    const auto complete = h.since(from, EventKind::TurnComplete);
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].body["outcome"], c.outcome);
    EXPECT_EQ(complete[0].body["response_received"], c.response_received);
    std::vector<std::string> errors, sessions;
    // Every Error in these scenarios carries a message, so the dereference holds.
    for (const auto& e : h.since(from, EventKind::Error)) errors.emplace_back(*e.string_field("message"));
    for (const auto& e : h.since(from, EventKind::Session)) sessions.emplace_back(*e.string_field("id"));
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(sessions, c.sessions);
    EXPECT_EQ(h.since(from, EventKind::Accepted).size(), c.accepted);
    size_t finals = 0;
    for (const auto& e : h.since(from, EventKind::Text)) finals += e.is_pending() ? 0 : 1;
    EXPECT_EQ(finals, c.final_texts);
    // Each case launched its process; failures show as the turn's outcome, never as a refused
    // send.
    EXPECT_EQ(h.since(from, EventKind::SendFailed).size(), 0u);
  }
}

TEST(RuntimeAgyTest, AnInterruptShutsTheProcessDownAndTheTurnEndsInterruptedWithoutAnError) {
  // The script ignores termination and never exits on its own, so the runtime has to force the
  // process down.
  AgyHarness h("run\n  init\n  delta Thinking about it\n  ignore-term\n  hang\n");
  ASSERT_EQ(h.start_agy(), (Json{{"ok", true}}));
  h.send(h.agy_send(9));
  // Waiting for the first text ensures the process is running before the interrupt.
  ASSERT_TRUE(h.wait_index([](const Event& e) { return e.kind == EventKind::Text; }));
  ASSERT_EQ(tavik::test::own_children().size(), 1u);
  const size_t mark = h.events().size();
  h.send(InterruptCommand{kPanel});
  // A longer limit than the default, to cover forcing the process after it ignores termination.
  ASSERT_TRUE(h.wait_status("Ready", mark, 10s));
  const auto complete = h.of(EventKind::TurnComplete);
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].body["outcome"], "interrupted");
  // An interrupted turn ends without any Error frame.
  EXPECT_TRUE(h.of(EventKind::Error).empty());
  EXPECT_TRUE(tavik::test::wait_until([] { return tavik::test::own_children().empty(); }));

  // A stop in the middle of a turn takes the process with it, and says nothing more.
  h.send(h.agy_send(10));
  // Accepted means the second process is up and the turn is under way before the stop.
  ASSERT_TRUE(h.wait_index([](const Event& e) { return e.kind == EventKind::Accepted && e.dispatch_id() == 10u; }));
  const size_t before_stop = h.events().size();
  h.send(StopCommand{kPanel});
  EXPECT_TRUE(tavik::test::wait_until([] { return tavik::test::own_children().empty(); }));
  // Its result can only arrive after the loop has handled the stop, so the scan below covers
  // everything the stop produced.
  h.send(RemoteControlCommand{99, 1, true, std::nullopt});  // a marker: the loop has moved on
  ASSERT_TRUE(h.wait_index([](const Event& e) { return e.kind == EventKind::RemoteControlResult; }, before_stop));
  for (size_t i = before_stop; i < h.events().size(); ++i)
    EXPECT_NE(h.events()[i].kind, EventKind::Error) << text_of(h.events()[i]);
}

TEST(RuntimeAgyTest, AResponseAboveEightMebibytesStopsTheAgentAndFailsTheTurn) {
  // Nine deltas of 1 MiB: the ninth would pass the limit. The agent would go on forever.
  AgyHarness h("run\n  init\n  stream 9 1048576\n  hang\n");
  ASSERT_EQ(h.start_agy(), (Json{{"ok", true}}));
  const size_t from = h.turn(h.agy_send(3));
  const auto texts = h.since(from, EventKind::Text);
  ASSERT_FALSE(texts.empty());
  // The pace keeps the frames far fewer than the deltas; the last shows the whole 8 MiB kept.
  EXPECT_LE(texts.size(), 9u);
  // The last frame holds exactly the limit: eight deltas fit, and the ninth is refused whole.
  EXPECT_EQ(texts.back().string_field("text")->size(), kMaxAntigravityResponseBytes);
  // No final frame is sent for an answer cut at the limit.
  for (const auto& t : texts) EXPECT_TRUE(t.is_pending());
  const auto complete = h.since(from, EventKind::TurnComplete);
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].body["outcome"], "failed");
  // A turn cut at the limit reports no usage.
  EXPECT_TRUE(h.since(from, EventKind::Usage).empty());
  std::vector<std::string> errors;
  for (const auto& e : h.since(from, EventKind::Error)) errors.emplace_back(*e.string_field("message"));
  // The only error is the process's exit message, with code -1; no separate message names the
  // limit.
  EXPECT_EQ(errors, std::vector<std::string>{"Antigravity exited with code -1"});
  EXPECT_TRUE(tavik::test::wait_until([] { return tavik::test::own_children().empty(); }));

  // An agent that ends on its own, with success, before it is stopped still gave a cut answer.
  h.rewrite("run\n  init\n  stream 9 1048576\n  result\n  exit 0\n");
  const size_t again = h.turn(h.agy_send(4));
  // Even so, the cut answer makes the turn fail.
  EXPECT_EQ(h.since(again, EventKind::TurnComplete).at(0).body["outcome"], "failed");
  EXPECT_TRUE(h.since(again, EventKind::Usage).empty());
}

TEST(RuntimeAgyTest, WithoutANamedExecutableTheAgentIsFoundInsideTheAntigravityApplication) {
  // std::nullopt: no executable is named, so the runtime has to look for one itself.
  AgyHarness h("run\n  init\n  result Found you.\n", std::nullopt);
  // Not installed yet: the start and a turn say so.
  EXPECT_EQ(h.start_agy(), (Json{{"ok", false}, {"error", "antigravity CLI is not installed"}}));
  // The send is refused with SendFailed, yet the turn still ends with a Ready status for this
  // dispatch.
  size_t from = h.turn(h.agy_send(2));
  EXPECT_EQ(h.since(from, EventKind::SendFailed).at(0).string_field("message"), "Antigravity CLI is not installed");

  // The application keeps the command in its bundle; the user's ~/.local/bin links to it.
  namespace fs = std::filesystem;
  // The agent placed inside an application bundle under the harness home.
  const fs::path bundled = h.home().path() / "Applications/Antigravity.app/Contents/Resources/app/bin/agy";
  fs::create_directories(bundled.parent_path());
  fs::copy_file(kFakeAgy, bundled);
  fs::create_directories(h.home().path() / ".local/bin");
  // The link in the home's .local/bin points at the bundled copy.
  fs::create_symlink(bundled, h.home().path() / ".local/bin/agy");

  // Marks the event count so the earlier failed Started is not matched again.
  const size_t mark = h.events().size();
  h.send(h.agy_start());
  auto started = h.wait_index([](const Event& e) { return e.kind == EventKind::Started; }, mark);
  ASSERT_TRUE(started);
  EXPECT_EQ(h.events()[*started].body["result"], (Json{{"ok", true}}));
  from = h.turn(h.agy_send(3));
  const auto texts = h.since(from, EventKind::Text);
  ASSERT_EQ(texts.size(), 1u);
  // The answer comes from the script, which proves the bundled copy ran.
  EXPECT_EQ(texts[0].string_field("text"), "Found you.");
  EXPECT_EQ(h.since(from, EventKind::TurnComplete).at(0).body["outcome"], "success");
}

}  // namespace
}  // namespace tavik::runtime
