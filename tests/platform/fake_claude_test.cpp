// The fake Claude Code that the runtime and end-to-end tests drive: the guarantees those tests
// lean on (what it logged is there before it answers, a delayed rule does not stop it from
// answering meanwhile, a long stream arrives whole, an ask and its answer round-trip).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/process.hpp"
#include "platform/providers.hpp"
#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"

namespace tavik::test {
namespace {

using namespace std::chrono_literals;

// Test wrapper around the fake agent binary. The temporary directory holds the scenario file and
// the log the fake writes. Members are destroyed in reverse order, so `process_` goes before
// `dir_` and its files.
class FakeClaude {
 public:
  // The scenario text goes into a file, and its path reaches the fake through
  // `FAKE_CLAUDE_SCENARIO`. The log path is passed the same way. A spawn failure is only an
  // expectation failure, so `process_` stays empty. The first test passes an empty scenario and
  // expects the default turn.
  explicit FakeClaude(std::string_view scenario, std::vector<std::string> args = {"-p"}) {
    ProcessSpec spec(fixture_binary("fake_claude"));
    spec.arguments = std::move(args);
    spec.environment_overrides["FAKE_CLAUDE_SCENARIO"] = dir_.write("scenario.txt", scenario).string();
    log_ = dir_.path() / "received.jsonl";
    spec.environment_overrides["FAKE_CLAUDE_LOG"] = log_.string();
    auto p = JsonlProcess::spawn(spec);
    EXPECT_TRUE(p) << (p ? "" : p.error().display());
    if (p) process_.emplace(std::move(*p));
  }

  // `ASSERT_TRUE` inside a helper only returns from `send`. The test keeps running after a failed
  // two-second write, and its later expectations then fail.
  void send(const Json& line) { ASSERT_TRUE(process_->send_json_timeout(line, 2s)); }

  // The next line the fake printed, or null after 10 s.
  Json next() {
    // A time-out, an error or any event that is not a JSON line all give null. That is also what
    // ends `until`.
    auto e = process_->recv_timeout(10s);
    if (!e || e->kind != ProcessEvent::Kind::Json) return nullptr;
    return e->value;
  }

  // Lines up to and including the first one whose "type" is `type`.
  std::vector<Json> until(std::string_view type) {
    std::vector<Json> lines;
    // If no line of the wanted type arrives, this returns every line seen before a 10 s silence.
    // That is why callers check `lines.empty()` before using `back()`.
    for (Json line = next(); !line.is_null(); line = next()) {
      lines.push_back(line);
      if (member_string(line, "type") == type) break;
    }
    return lines;
  }

  // The log file is read again on each call, so it shows what the fake had written by that moment.
  std::string log() const { return read_file(log_); }
  JsonlProcess& process() { return *process_; }

 private:
  TempDir dir_;
  std::filesystem::path log_;
  std::optional<JsonlProcess> process_;
};

// Builds the type, then `:event.type` if the line has an `event` member, then `:subtype` if
// present. For example, {"type":"stream_event","event":{"type":"message_start"}} gives
// "stream_event:message_start", {"type":"result","subtype":"success"} gives "result:success", and
// a plain user line gives "user".
std::string kind(const Json& line) {
  std::string k(member_string(line, "type").value_or(""));
  if (const Json* event = member(line, "event")) k += ":" + std::string(member_string(*event, "type").value_or(""));
  if (auto sub = member_string(line, "subtype")) k += ":" + std::string(*sub);
  return k;
}

TEST(FakeClaude, DefaultTurnHasTheRealAgentsLinesAndTheLogLeadsTheAnswer) {
  FakeClaude fake("", {"-p", "--model", "claude-test"});
  const Json user = providers::claude_user_message("hello");
  fake.send(user);
  // The first line is read before the log is checked. This is what proves the log is written
  // before the fake answers.
  Json first = fake.next();
  // The line that caused the answer is already in the log when the answer arrives.
  EXPECT_EQ(fake.log(), R"(ARGS ["-p","--model","claude-test"])" "\n" + to_compact(user) + "\n");
  // The init line carries the model named by `--model`.
  EXPECT_EQ(member_string(first, "model"), "claude-test");
  std::vector<std::string> kinds = {kind(first)};
  // `first` was already taken from the stream, so `until` starts at the second line. `kinds` then
  // holds the whole turn up to and including the result.
  for (const Json& line : fake.until("result")) kinds.push_back(kind(line));
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "system:init", "system:status", "stream_event:message_start",
                       "stream_event:content_block_start", "stream_event:content_block_delta", "assistant",
                       "stream_event:content_block_stop", "stream_event:message_delta",
                       "stream_event:message_stop", "result:success"}));
}

TEST(FakeClaude, DelayedRuleKeepsAnsweringAndAScriptedInterruptIsIgnored) {
  // The user rule sleeps 1.5 s before its turn, and the interrupt rule answers at once. So the
  // control response must arrive first while the delayed turn is still pending.
  FakeClaude fake(R"(
on user
  sleep 1500
  turn late
on control_request interrupt
  respond {"still_queued":[]}
)");
  fake.send(providers::claude_user_message("slow"));
  // The interrupt is sent during the sleep of the user rule.
  fake.send(providers::claude_interrupt("int-1"));
  Json answer = fake.next();
  EXPECT_EQ(to_compact(answer),
            R"({"type":"control_response","response":{"subtype":"success","request_id":"int-1","response":{"still_queued":[]}}})");
  auto lines = fake.until("result");
  ASSERT_FALSE(lines.empty());
  // The turn's own text "late" shows that the scripted interrupt did not cut the turn short.
  EXPECT_EQ(member_string(lines.back(), "result"), "late");
}

TEST(FakeClaude, DefaultInterruptEndsTheTurnAsTheRealAgentDoes) {
  // The scenario has no interrupt rule, so the fake uses its default handling. The 5 s sleep keeps
  // the turn open long enough for the interrupt to land while the permission ask is still pending.
  FakeClaude fake(R"(
on user
  tool-use Bash {"command":"ls"}
  ask-permission Bash {"command":"ls"}
  sleep 5000
  result never
)");
  fake.send(providers::claude_user_message("go"));
  auto lines = fake.until("control_request");
  ASSERT_FALSE(lines.empty());
  // The last line `until` returned is the permission ask, and its id is kept to match against the
  // cancel.
  const std::string ask_id = lines.back()["request_id"].get<std::string>();
  EXPECT_EQ(kind(fake.next()), "stream_event:message_stop");  // the real agent asks before it
  fake.send(providers::claude_interrupt("int-1"));
  lines = fake.until("result");
  std::vector<std::string> kinds;
  for (const Json& line : lines) kinds.push_back(kind(line));
  EXPECT_EQ(kinds, (std::vector<std::string>{"control_cancel_request", "control_response", "user", "user",
                                             "result:error_during_execution"}));
  // The size is asserted before `lines[0]` and `lines[4]` are indexed.
  ASSERT_EQ(lines.size(), 5u);
  // The cancel names the ask that was still open.
  EXPECT_EQ(lines[0]["request_id"], ask_id);
  EXPECT_EQ(lines[4]["is_error"], true);
  EXPECT_FALSE(lines[4].contains("result"));
}

TEST(FakeClaude, AskRoundTripAndLongStream) {
  // `$RESPONSE` takes the payload of the control response the test sends. `stream` sends 20000
  // deltas of the 16-character text.
  FakeClaude fake(R"(
on user
  tool-use Bash {"command":"ls"}
  ask-permission Bash {"command":"ls"}
on control_response
  tool-result $RESPONSE
  stream 20000 0123456789abcdef
)");
  fake.send(providers::claude_user_message("go"));
  auto lines = fake.until("control_request");
  ASSERT_FALSE(lines.empty());
  const Json& ask = lines.back();
  // The ask points at the tool use the scenario opened, with the fake's fixed id.
  EXPECT_EQ(to_compact(ask["request"]["tool_use_id"]), R"("toolu_fake_1")");
  fake.send(providers::claude_control_response(ask["request_id"].get<std::string>(),
                                               Json{{"behavior", "allow"}, {"updatedInput", {{"command", "ls -a"}}}}));
  lines = fake.until("result");
  size_t deltas = 0;
  std::string tool_result;
  for (const Json& line : lines) {
    if (kind(line) == "stream_event:content_block_delta") ++deltas;
    // The tool result travels in a user line, and it ends up holding the allow payload exactly as
    // sent.
    if (kind(line) == "user") tool_result = line["message"]["content"][0]["content"].get<std::string>();
  }
  EXPECT_EQ(tool_result, R"({"behavior":"allow","updatedInput":{"command":"ls -a"}})");
  EXPECT_EQ(deltas, 20000u);
  ASSERT_FALSE(lines.empty());
  // The final result is every delta joined: 20000 × 16 = 320000 characters.
  EXPECT_EQ(lines.back()["result"].get<std::string>().size(), 20000u * 16);
}

}  // namespace
}  // namespace tavik::test
