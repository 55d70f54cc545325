// The runtime's pure helpers: clipping, null removal, tool-result text, model names, the
// streamed-JSON completion scanner, background tasks and task updates.
#include <gtest/gtest.h>

#include "engine/runtime/background.hpp"
#include "engine/runtime/values.hpp"

namespace tavik::runtime {
namespace {

// When the text has more than max code points, clip_chars keeps max - 1 of them and adds an
// ellipsis: "one more" has 8, so at 7 it keeps 6; at max 1 only the ellipsis is left.
TEST(RuntimeValuesTest, ClipCharsCountsUnicodeScalarsAndEndsWithAnEllipsis) {
  struct Case {
    std::string text;
    size_t max;
    std::string expected;
  };
  // 301 characters at a limit of 300 give 299 characters plus the ellipsis, 300 in all.
  const std::string summary301(301, 's');
  const std::vector<Case> cases = {
      {"short", 10, "short"},
      {"exactly", 7, "exactly"},
      {"one more", 7, "one mo\u2026"},
      {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},            // two-byte characters count once
      {"a\U0001F600b\U0001F600", 3, "a\U0001F600\u2026"},              // four-byte characters count once
      {summary301, 300, std::string(299, 's') + "\u2026"},
      {"ab", 1, "\u2026"},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_chars(c.text, c.max), c.expected) << c.text << " / " << c.max;
}

TEST(RuntimeValuesTest, WithoutNullsRemovesTwoLevelsAndKeepsOrder) {
  // Null members go from the top object and from objects directly inside it, not from deeper
  // objects or from arrays; the remaining keys keep their order.
  const Json in = Json::parse(R"({"b":null,"a":1,"o":{"x":null,"y":2,"deep":{"z":null}},"arr":[null],"c":"t"})");
  EXPECT_EQ(to_compact(without_nulls(in)), R"({"a":1,"o":{"y":2,"deep":{"z":null}},"arr":[null],"c":"t"})");
  // An array, or null itself, comes back unchanged.
  EXPECT_EQ(without_nulls(Json::array({nullptr})), Json::array({nullptr}));
  EXPECT_EQ(without_nulls(Json(nullptr)), Json(nullptr));
}

// A string is returned as is; an array yields the text of each object holding a text field, joined
// by newlines, passing over images and bare strings; anything else becomes its compact JSON.
TEST(RuntimeValuesTest, ToolResultText) {
  struct Case {
    const char* content;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {R"("plain")", "plain"},
      {R"([{"type":"text","text":"a"},{"type":"image"},"loose",{"text":"b"}])", "a\nb"},
      {R"([])", ""},
      {R"({"k":[1,2]})", R"({"k":[1,2]})"},
      {"null", "null"},
      {"42", "42"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_result_text(Json::parse(c.content)), c.expected) << c.content;
}

// Claude names may hold brackets but not spaces or parentheses, codex names neither, antigravity
// names spaces, parentheses and plus; the codex cases refuse empty names, over 100 characters, and
// a leading dash or dot, and the claude case refuses non-ASCII.
TEST(RuntimeValuesTest, ValidProviderModel) {
  struct Case {
    const char* provider;
    std::string model;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"claude", "claude-opus-4-1", true},
      {"claude", "sonnet[1m]", true},
      {"codex", "sonnet[1m]", false},
      {"antigravity", "Gemini 3.1 Pro (High)", true},
      {"claude", "Gemini 3.1 Pro (High)", false},
      {"antigravity", "a+b", true},
      {"codex", "gpt-5.1_codex", true},
      {"codex", "-leading", false},
      {"codex", ".leading", false},
      {"codex", "", false},
      {"codex", std::string(100, 'm'), true},
      {"codex", std::string(101, 'm'), false},
      {"claude", "mod\u00e9l", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_provider_model(c.provider, c.model), c.valid) << c.provider << " " << c.model;
}

// candidate() turns true once the brackets outside strings are balanced again, or when a lone
// scalar has been read; whitespace after that keeps it true, and any other character makes it
// false.
TEST(RuntimeValuesTest, JsonCompletionMarksOnlyPiecesThatCanCloseTheValue) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<bool> candidate;  // after each piece
  };
  const std::vector<Case> cases = {
      {{"{\"a\":", "1", "}"}, {false, false, true}},
      {{"{\"s\":\"}]\\\"", "\"}"}, {false, true}},         // braces and an escaped quote inside a string
      {{"[", "{}", ",[]", "]", "  "}, {false, false, false, true, true}},
      {{"{}", "x"}, {true, false}},                           // trailing garbage never parses
      {{"  ", "12"}, {false, true}},                          // a scalar is always worth a try
  };
  for (const auto& c : cases) {
    JsonCompletion scan;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      scan.feed(c.pieces[i]);
      EXPECT_EQ(scan.candidate(), c.candidate[i]) << "after piece " << i << " of " << c.pieces.size();
    }
  }
}

TEST(RuntimeValuesTest, BackgroundWorkFollowsNoticesUntilAFullListArrives) {
  BackgroundWork work;
  auto line = [](const std::string& text) { return Json::parse(text); };
  // apply returns true when the list changed; a new backgrounded task is added with its
  // description and its task_type as kind.
  EXPECT_TRUE(work.apply(line(R"({"subtype":"task_started","task_id":"t1","description":"build","task_type":"bash","is_backgrounded":true})")));
  EXPECT_FALSE(work.apply(line(R"({"subtype":"task_started","task_id":"t1","is_backgrounded":true})")));  // listed already
  // A task that is not backgrounded, is ambient, or is already listed changes nothing.
  EXPECT_FALSE(work.apply(line(R"({"subtype":"task_started","task_id":"t2","is_backgrounded":false})")));
  EXPECT_FALSE(work.apply(line(R"({"subtype":"task_started","task_id":"t3","is_backgrounded":true,"ambient":true})")));
  EXPECT_TRUE(work.apply(line(R"({"subtype":"task_started","task_id":"t4","is_backgrounded":true})")));
  // A missing description or type becomes an empty string; entries stay in the order they were
  // added.
  EXPECT_EQ(to_compact(work.list()),
            R"([{"id":"t1","description":"build","kind":"bash"},{"id":"t4","description":"","kind":""}])");
  // A notification removes its task, which counts as a change.
  EXPECT_TRUE(work.apply(line(R"({"subtype":"task_notification","task_id":"t1"})")));
  EXPECT_EQ(work.ids(), (std::vector<std::string>{"t4"}));

  // A full list is the authority from now on; notices no longer change it.
  EXPECT_TRUE(work.apply(line(R"({"subtype":"background_tasks_changed","tasks":[{"task_id":"a","description":")" +
                              std::string(250, 'd') + R"("},{"task_id":"h","skip_transcript":true},{"no_id":1}]})")));
  // The full list replaces the earlier one, leaving out entries marked skip_transcript and entries
  // without a task_id.
  ASSERT_EQ(work.ids(), (std::vector<std::string>{"a"}));
  // A 250-character description is cut to 200 characters, with no ellipsis added.
  EXPECT_EQ(work.list()[0]["description"].get<std::string>(), std::string(200, 'd'));
  EXPECT_FALSE(work.apply(line(R"({"subtype":"task_started","task_id":"z","is_backgrounded":true})")));
  EXPECT_FALSE(work.apply(line(R"({"subtype":"task_notification","task_id":"a"})")));
}

// task_update renames fields to camelCase, trims description and summary, maps killed and unknown
// statuses to stopped, and gives nothing for an empty patch, an ambient or id-less start, or
// another subtype.
TEST(RuntimeValuesTest, TaskUpdatesBySubtype) {
  struct Case {
    const char* line;
    const char* update;  // nullptr: no update
  };
  const std::vector<Case> cases = {
      {R"({"subtype":"task_started","task_id":"t","tool_use_id":"u","description":"  Explore the repo  ","subagent_type":"Explore","task_type":"agent"})",
       R"({"toolUseId":"u","taskId":"t","description":"Explore the repo","agentType":"Explore","background":false,"kind":"agent","status":"running"})"},
      {R"({"subtype":"task_progress","task_id":"t","usage":{"tool_uses":3,"total_tokens":900,"duration_ms":12},"last_tool_name":"Grep","summary":" found "})",
       R"({"taskId":"t","toolUses":3,"tokens":900,"durationMs":12,"lastTool":"Grep","summary":"found"})"},
      {R"({"subtype":"task_notification","task_id":"t","status":"completed"})", R"({"taskId":"t","status":"completed"})"},
      {R"({"subtype":"task_notification","tool_use_id":"u","status":"killed"})", R"({"toolUseId":"u","status":"stopped"})"},
      {R"({"subtype":"task_updated","task_id":"t","patch":{"status":"pending"}})", R"({"taskId":"t","status":"pending"})"},
      {R"({"subtype":"task_updated","task_id":"t","patch":{"status":"odd"}})", R"({"taskId":"t","status":"stopped"})"},
      {R"({"subtype":"task_updated","task_id":"t","patch":{}})", nullptr},
      {R"({"subtype":"task_started","task_id":"t","ambient":true})", nullptr},
      {R"({"subtype":"task_started"})", nullptr},
      {R"({"subtype":"init","task_id":"t"})", nullptr},
  };
  for (const auto& c : cases) {
    auto update = task_update(Json::parse(c.line));
    if (!c.update) {
      EXPECT_FALSE(update) << c.line;
      continue;
    }
    ASSERT_TRUE(update) << c.line;
    EXPECT_EQ(to_compact(*update), c.update);
  }
}

// One step per tool_use or text block, tool_result blocks passed over; the blank file_path is
// skipped and path is used up to its line break, while a tool with no known input field gets no
// detail.
TEST(RuntimeValuesTest, SubagentStepsTakeTheFirstUsefulDetail) {
  const Json line = Json::parse(R"({"parent_tool_use_id":"p","message":{"content":[
      {"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"  ","path":"src/a.cpp\r\nmore","command":"x"}},
      {"type":"tool_use","id":"t2","name":"Odd","input":{"other":1}},
      {"type":"text","text":"thinking aloud"},
      {"type":"tool_result","content":"ignored"}]}})");
  const auto updates = subagent_updates("p", line);
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(to_compact(updates[0]), R"({"toolUseId":"p","step":{"kind":"tool","id":"t1","name":"Read","detail":"src/a.cpp"}})");
  EXPECT_EQ(to_compact(updates[1]), R"({"toolUseId":"p","step":{"kind":"tool","id":"t2","name":"Odd"}})");
  EXPECT_EQ(to_compact(updates[2]), R"({"toolUseId":"p","step":{"kind":"text","text":"thinking aloud"}})");
}

}  // namespace
}  // namespace tavik::runtime
