// Agents whose output or input is bad cannot hurt the engine: four panels at once through the
// engine binary, one printing garbage, one a line of 9 MiB, one a block above 8 MiB and one that
// never reads its input. Each turn ends as it must, the engine keeps answering throughout, and
// no agent is left.
#include <gtest/gtest.h>

#include "support/session_engine.hpp"

namespace tavik::test {
namespace {

using namespace std::chrono_literals;

std::string delta_line(const std::string& text) {
  return "  print {\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
         "{\"type\":\"text_delta\",\"text\":\"" + text + "\"}},\"session_id\":$SESSION,\"parent_tool_use_id\":null}\n";
}

TEST(SessionBadAgent, BadOutputOrInputEndsOnlyItsOwnTurn) {
  SessionEngine s;
  const std::string garbage = s.fake_claude("garbage", R"(
on user
  init
  raw not json
  raw {"type":
  raw [1,2,3]
  raw {"type":"no_such_kind"}
  raw {"type":"stream_event","event":{"type":"content_block_delta","index":-5,"delta":{"text":7}}}
  raw {"type":"control_request","request_id":"../x","request":{"subtype":"can_use_tool"}}
  raw {"type":"result","num_turns":"many"}
  turn Still fine.
)");
  const std::string huge_line = s.fake_claude("huge-line", "on user\n  init\n  big 9437184\n  turn Never seen.\n");
  // 20 pieces of 450,000 bytes: the block passes 8 MiB at the 19th.
  std::string block =
      "on user\n  init\n"
      "  print {\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
      "{\"type\":\"text\",\"text\":\"\"}},\"session_id\":$SESSION,\"parent_tool_use_id\":null}\n";
  for (int i = 0; i < 20; ++i) block += delta_line(std::string(450'000, 'x'));
  block += "  result\n";
  const std::string huge_block = s.fake_claude("huge-block", block);
  const std::string deaf = s.fake_claude("deaf", "on start\n  stop-reading\n");

  const std::vector<std::string> panels = {"garbage", "huge-line", "huge-block", "deaf"};
  uint64_t id = 0;
  ASSERT_EQ(s.start(++id, "garbage", garbage), (Json{{"ok", true}}));
  ASSERT_EQ(s.start(++id, "huge-line", huge_line), (Json{{"ok", true}}));
  ASSERT_EQ(s.start(++id, "huge-block", huge_block), (Json{{"ok", true}}));
  ASSERT_EQ(s.start(++id, "deaf", deaf), (Json{{"ok", true}}));
  const size_t mark = s.lines().size();
  const auto sent = std::chrono::steady_clock::now();
  for (const auto& panel : panels) {
    // More than a pipe holds, so that a writer has to wait for the agent.
    const std::string text = panel == "deaf" ? std::string(1 << 20, 'p') : "go";
    s.request(++id, "agent.send", Json{{"panelId", panel}, {"text", text}});
  }
  // The engine answers while the agents misbehave.
  s.request(100, "engine.hello", Json::object());
  ASSERT_TRUE(s.reply(100));
  // A sanitizer slows every step of the engine several times over.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, engine_sanitized() ? 8000ms : 1500ms);

  // Where the fake agents are sanitizer builds too, writing and reading the 9 MB block is slow.
  const auto limit = engine_sanitized() ? 120s : 30s;
  std::map<std::string, Json> outcome;
  for (const auto& panel : panels) {
    SCOPED_TRACE(panel);
    auto complete = s.wait_event(panel, "turn_complete", mark, limit);
    ASSERT_TRUE(complete);
    outcome[panel] = (*try_parse_json(s.lines()[*complete]))["event"];
    ASSERT_TRUE(s.wait_status(panel, "Ready", *complete));
  }
  EXPECT_EQ(outcome["garbage"]["outcome"], "success");
  EXPECT_EQ(outcome["huge-line"]["outcome"], "failed");
  EXPECT_EQ(outcome["huge-line"]["failure_reason"], "process-exit");
  EXPECT_EQ(outcome["huge-block"]["outcome"], "failed");
  EXPECT_EQ(outcome["huge-block"]["failure_reason"], "process-exit");
  EXPECT_EQ(outcome["deaf"]["outcome"], "failed");

  // The agent that never read is killed once its turn has failed.
  ASSERT_TRUE(s.wait_event("deaf", "exit", mark));
  // What each panel was told, apart from the turn's own progress.
  std::map<std::string, std::vector<std::string>> told;
  for (size_t i = mark; i < s.lines().size(); ++i) {
    auto frame = try_parse_json(s.lines()[i]);
    const Json* e = frame ? member(*frame, "event") : nullptr;
    if (!e) continue;
    const std::string type(member_string(*e, "type").value_or(""));
    const std::string panel(member_string(*e, "panelId").value_or(""));
    if (type == "error" || type == "send_failed" || type == "exit")
      told[panel].push_back(type + " " + (type == "exit" ? (*e)["code"].dump() : (*e)["message"].get<std::string>()));
    if (type == "text" || type == "block") {
      EXPECT_LE((*e)["text"].get_ref<const std::string&>().size(), size_t{8 << 20});
    }
  }
  EXPECT_EQ(told["garbage"], (std::vector<std::string>{}));
  EXPECT_EQ(told["huge-line"], (std::vector<std::string>{"error Provider JSONL line exceeds byte limit", "exit null"}));
  EXPECT_EQ(told["huge-block"],
            (std::vector<std::string>{"error Claude Code streamed a content block larger than 8 MiB; the agent was stopped",
                                      "exit null"}));
  EXPECT_EQ(told["deaf"], (std::vector<std::string>{"send_failed Request timed out: provider input", "exit null"}));

  // The panels still serve turns: the failed ones launch a new agent.
  s.fake_claude("huge-line", "on user\n  turn Better now.\n");
  s.request(200, "agent.send", Json{{"panelId", "huge-line"}, {"text", "again"}});
  auto again = s.wait_line(
      [](const Json& f) {
        const Json* e = member(f, "event");
        return e && member_string(*e, "type") == "text" && member_string(*e, "text") == "Better now.";
      },
      mark, limit);
  EXPECT_TRUE(again);
  for (const auto& panel : panels) s.request(++id, "agent.stop", Json{{"panelId", panel}});
  ASSERT_TRUE(s.reply(id, limit));
  EXPECT_TRUE(s.no_agent_left());
}

}  // namespace
}  // namespace tavik::test
