// Interaction payloads are compared as whole serialized JSON text: the agents read these
// answers by key and the host by key order, so a missing key or a reordered object is a fault.
#include "platform/interaction.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/codex.hpp"
#include "support/engine_process.hpp"
#include "support/real_agents.hpp"
#include "support/temp_dir.hpp"

namespace tavik::interaction {
namespace {

// Parses the JSON literals in these tests.
Json J(std::string_view text) { return Json::parse(text); }

TEST(CodexApproval, AnswersEachMethodInItsOwnShape) {
  const Json perms = J(R"({"permissions":{"network":{"hosts":["a"]},"fileSystem":{"write":["/w"]},"extra":{"x":1}}})");
  const Json partial = J(R"({"permissions":{"network":true,"fileSystem":{"read":["/r"]}}})");
  // `params` is a pointer, so the table refers to the shared Json values instead of holding
  // copies.
  struct Case {
    std::string_view method;
    const Json* params;
    bool accepted, session;
    std::string_view expected;
  };
  const Json none = Json::object();
  // In the permissions cases, `session` picks the scope "session" or "turn". Only `network` and
  // `fileSystem` carry over, and only when they are objects: `extra` is dropped even though it is
  // an object, and `network: true` is dropped.
  const Case cases[] = {
      // The legacy requests have words of their own.
      {"execCommandApproval", &none, true, true, R"({"decision":"approved_for_session"})"},
      {"applyPatchApproval", &none, true, false, R"({"decision":"approved"})"},
      {"execCommandApproval", &none, false, true, R"({"decision":{"denied":{"rejection":"Denied by user"}}})"},
      {"item/fileChange/requestApproval", &none, true, true, R"({"decision":"acceptForSession"})"},
      {"item/commandExecution/requestApproval", &none, true, false, R"({"decision":"accept"})"},
      {"item/fileChange/requestApproval", &none, false, true, R"({"decision":"decline"})"},
      {"item/commandExecution/requestApproval", &none, false, false, R"({"decision":"decline"})"},
      {"item/permissions/requestApproval", &perms, true, true,
       R"({"permissions":{"network":{"hosts":["a"]},"fileSystem":{"write":["/w"]}},"scope":"session"})"},
      // Only object-valued members are copied; a refusal grants nothing.
      {"item/permissions/requestApproval", &partial, true, false,
       R"({"permissions":{"fileSystem":{"read":["/r"]}},"scope":"turn"})"},
      {"item/permissions/requestApproval", &perms, false, true, R"({"permissions":{},"scope":"session"})"},
  };
  // Comparing whole compact text also checks key order and that no extra keys appear.
  for (const auto& c : cases) {
    auto result = codex_approval(c.method, *c.params, c.accepted, c.session);
    ASSERT_TRUE(result) << c.method;
    EXPECT_EQ(to_compact(*result), c.expected) << c.method;
  }
  // This method counts as interactive in the next test, but it has no approval shape, so an error
  // comes back.
  auto unsupported = codex_approval("item/tool/requestUserInput", none, true, false);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().display(), "Unsupported approval request");
}

// The match is exact and case-sensitive: the lowercase "execcommandapproval" is refused.
TEST(CodexApproval, InteractiveMethodsAreExactlyTheWaitingOnes) {
  for (std::string_view m : {"applyPatchApproval", "execCommandApproval", "item/fileChange/requestApproval",
                             "item/commandExecution/requestApproval", "item/permissions/requestApproval",
                             "item/tool/requestUserInput"})
    EXPECT_TRUE(is_codex_interactive(m)) << m;
  for (std::string_view m : {"", "item/tool/call", "account/chatgptAuthTokens/refresh", "execcommandapproval"})
    EXPECT_FALSE(is_codex_interactive(m)) << m;
}

// Normalisation sets each id to its question text. A missing header becomes "". `isOther` and
// `isSecret` are fixed. A non-boolean `multiSelect` ("yes") becomes false. A missing or non-string
// description (7) becomes "". Duplicate labels ("pg" twice) are kept.
TEST(ClaudeQuestions, NormalisesAValidPayload) {
  const Json input = J(R"({"questions":[
      {"question":"Which db?","header":"DB","multiSelect":true,
       "options":[{"label":"pg","description":"Postgres"},{"label":"pg"}]},
      {"question":"Name?","multiSelect":"yes","options":[{"label":"a","description":7},{"label":"b"}]}]})");
  auto q = claude_questions(input);
  ASSERT_TRUE(q);
  EXPECT_EQ(to_compact(*q),
            R"([{"id":"Which db?","question":"Which db?","header":"DB","isOther":true,"isSecret":false,)"
            R"("multiSelect":true,"options":[{"label":"pg","description":"Postgres"},{"label":"pg","description":""}]},)"
            R"({"id":"Name?","question":"Name?","header":"","isOther":true,"isSecret":false,"multiSelect":false,)"
            R"("options":[{"label":"a","description":""},{"label":"b","description":""}]}])");
}

TEST(ClaudeQuestions, RejectsPayloadsThatBreakARule) {
  const std::string_view two = R"([{"label":"a"},{"label":"b"}])";
  auto question = [&](std::string_view text, std::string_view options) {
    return "{\"question\":" + std::string(text) + ",\"options\":" + std::string(options) + "}";
  };
  const std::string q = question("\"Q\"", two);
  // In order, the cases break these rules: no questions; five questions; repeated question text;
  // blank text; non-string text; one option; five options; a blank label; a non-object option;
  // questions that are not an array; a root that is not an object. Together with the last check,
  // the limits are one to four questions and two to four options.
  const std::string cases[] = {
      R"({"questions":[]})",
      "{\"questions\":[" + question("\"1\"", two) + "," + question("\"2\"", two) + "," + question("\"3\"", two) +
          "," + question("\"4\"", two) + "," + question("\"5\"", two) + "]}",
      "{\"questions\":[" + q + "," + q + "]}",  // duplicate question text
      "{\"questions\":[" + question("\" \\t\"", two) + "]}",
      "{\"questions\":[" + question("3", two) + "]}",
      "{\"questions\":[" + question("\"Q\"", R"([{"label":"a"}])") + "]}",
      "{\"questions\":[" + question("\"Q\"", R"([{"label":"a"},{"label":"b"},{"label":"c"},{"label":"d"},{"label":"e"}])") + "]}",
      "{\"questions\":[" + question("\"Q\"", R"([{"label":"a"},{"label":"  "}])") + "]}",
      "{\"questions\":[" + question("\"Q\"", R"([{"label":"a"},"b"])") + "]}",
      R"({"questions":{"question":"Q"}})",
      R"([])",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(claude_questions(J(text))) << text;
    // `answer` is checked against an empty answer object. The error still reports invalid
    // questions, so the payload is checked before the answers.
    auto answer = claude_question_answer(J(text), Json::object());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().display(), "Invalid Claude questions");
  }
  // Four questions, and four options, are still fine.
  EXPECT_TRUE(claude_questions(J("{\"questions\":[" + question("\"1\"", two) + "," + question("\"2\"", two) + "," +
                                 question("\"3\"", two) + "," +
                                 question("\"4\"", R"([{"label":"a"},{"label":"b"},{"label":"c"},{"label":"d"}])") + "]}")));
}

TEST(ClaudeQuestions, AnswerJoinsMultiSelectAndKeepsFirstOtherwise) {
  const Json input = J(R"({"questions":[
      {"question":"Multi","multiSelect":true,"options":[{"label":"a"},{"label":"b"}]},
      {"question":"Single","options":[{"label":"x"},{"label":"y"}]}],
      "answers":{"stale":"value"},"other":1})");
  // The multi-select answers are trimmed, blanks are dropped, and the rest are joined with ", " to
  // give "a, b". A single-select question keeps only its first answer, so "y" wins over "x".
  const Json answers = J(R"({"Multi":{"answers":[" a ","",  "  ", "b"]},"Single":{"answers":["y","x"]}})");
  auto result = claude_question_answer(input, answers);
  ASSERT_TRUE(result);
  Json expected = input;
  expected["answers"] = J(R"({"Multi":"a, b","Single":"y"})");
  // The stale `answers` member is overwritten, and `other` stays in its original position.
  EXPECT_EQ(to_compact(*result), to_compact(expected));  // replaced in place, other members kept

  // The three cases are: "Single" missing; only blank or non-string answers; and "Single" given as
  // a bare array instead of an object with `answers`.
  for (const char* bad : {R"({"Multi":{"answers":["a"]}})", R"({"Multi":{"answers":["a"]},"Single":{"answers":[" ",3]}})",
                          R"({"Multi":{"answers":["a"]},"Single":["y"]})"}) {
    auto missing = claude_question_answer(input, J(bad));
    ASSERT_FALSE(missing) << bad;
    EXPECT_EQ(missing.error().display(), "Every question requires an answer");
  }
}

TEST(CodexContextUsage, DerivesTokensWindowAndPercent) {
  struct Case {
    std::string_view usage, expected;
  };
  // The tokens come from `totalTokens`, or else from `inputTokens` plus a valid `outputTokens`. A
  // negative count becomes 0, and a string drops the member. Going by the figures in the comment
  // below, 12,000 tokens of both window and use are set aside. So 50,000 of 200,000 counts as
  // 38,000 of 188,000, about 20%. Use under 12,000 gives 0, and a window of 12,000 or less gives
  // 100. The percent appears only when both the tokens and the window do.
  const Case cases[] = {
      {R"({"last":{"totalTokens":50000},"modelContextWindow":200000})",
       R"({"contextTokens":50000,"contextWindow":200000,"contextPercent":20})"},
      {R"({"last":{"inputTokens":9000,"outputTokens":-5},"modelContextWindow":12000})",
       R"({"contextTokens":9000,"contextWindow":12000,"contextPercent":100})"},
      {R"({"last":{"totalTokens":1},"modelContextWindow":500})",
       R"({"contextTokens":1,"contextWindow":500,"contextPercent":100})"},
      {R"({"last":{"inputTokens":1000,"outputTokens":"x"},"modelContextWindow":112000})",
       R"({"contextTokens":1000,"contextWindow":112000,"contextPercent":0})"},
      {R"({"last":{"totalTokens":500000},"modelContextWindow":112000})",
       R"({"contextTokens":500000,"contextWindow":112000,"contextPercent":100})"},
      // 62,000 of 100,000 usable: exactly half remains, which rounds up.
      {R"({"last":{"totalTokens":62000},"modelContextWindow":112000})",
       R"({"contextTokens":62000,"contextWindow":112000,"contextPercent":50})"},
      {R"({"last":{"totalTokens":-3}})", R"({"contextTokens":0})"},
      {R"({"last":{"outputTokens":10},"modelContextWindow":-1})", R"({"contextWindow":0})"},
      {R"({"last":{"totalTokens":"5"},"modelContextWindow":"9"})", R"({})"},
      {R"([1])", R"({})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_compact(codex_context_usage(J(c.usage))), c.expected) << c.usage;
}

TEST(CodexImageRead, AcceptsOnlyLocalImagesByAbsolutePath) {
  struct Case {
    Json value;
    std::optional<std::string> expected;
  };
  // The scheme and extension are matched without regard to case, surrounding whitespace is
  // trimmed, a `localhost` host is allowed, and `%20` is decoded. The NUL case uses the length
  // constructor because building from a plain C string would stop at the `\0`.
  const Case cases[] = {
      {"/Users/me/shot.PNG", R"({"file_path":"/Users/me/shot.PNG"})"},
      {"  /tmp/a b.webp\n", R"({"file_path":"/tmp/a b.webp"})"},
      {"file:///tmp/pic%20one.jpeg", R"({"file_path":"/tmp/pic one.jpeg"})"},
      {"FILE://localhost/tmp/x.gif", R"({"file_path":"/tmp/x.gif"})"},
      {"file:///tmp/a/../b.png", R"({"file_path":"/tmp/b.png"})"},
      {"/tmp/vector.svg", std::nullopt},
      {"shots/a.png", std::nullopt},
      {"file://remote.host/tmp/a.png", std::nullopt},
      {"/tmp/../etc/a.png", std::nullopt},
      {"/tmp/noext", std::nullopt},
      {"/tmp/.png", std::nullopt},
      {"/tmp/a.png/..", std::nullopt},
      {std::string("/tmp/a\0.png", 11), std::nullopt},
      {"file:///tmp/a%00.png", std::nullopt},
      {"   ", std::nullopt},
      {"/" + std::string(4096, 'a') + ".png", std::nullopt},
      {Json(42), std::nullopt},
  };
  // `c.value.dump()` labels a failure with the input, including the non-string case.
  for (const auto& c : cases) EXPECT_EQ(codex_image_read_payload(c.value), c.expected) << c.value.dump();
}

TEST(CodexCollaboration, BuildsUseAndResultBlocksByPhase) {
  // `agentPath` is null, and the tests expect it to be left out of the use text.
  const Json call = J(R"({"type":"collabAgentToolCall","id":"c1","tool":"spawnAgent","prompt":"do it",
      "agentPath":null,"receiverThreadIds":["t2"],"model":"gpt-5.5","status":"inProgress",
      "agentsStates":{"t2":"running"}})");
  // The use text is the call pretty-printed with two-space indent: `prompt`, then
  // `receiverThreadIds` as `receivers`, then `model`. The result text is `status`, then
  // `agentsStates` as `agents`.
  const std::string use_text = "{\n  \"prompt\": \"do it\",\n  \"receivers\": [\n    \"t2\"\n  ],\n  \"model\": \"gpt-5.5\"\n}";
  const std::string result_text = "{\n  \"status\": \"inProgress\",\n  \"agents\": {\n    \"t2\": \"running\"\n  }\n}";
  const Json use = {{"role", "assistant"}, {"kind", "tool_use"}, {"text", use_text}, {"label", "spawn_agent"}, {"toolUseId", "c1"}};
  const Json result = {{"role", "tool"}, {"kind", "tool_result"}, {"text", result_text}, {"label", "spawn_agent"}, {"toolUseId", "c1"}};

  // "started" gives only the use and "completed" only the result. Any other phase, such as
  // "updated", gives both, in that order.
  auto started = codex_collaboration_blocks(call, "started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(to_compact(started[0]), to_compact(use));
  auto completed = codex_collaboration_blocks(call, "completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(to_compact(completed[0]), to_compact(result));
  auto both = codex_collaboration_blocks(call, "updated");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(to_compact(both[0]), to_compact(use));
  EXPECT_EQ(to_compact(both[1]), to_compact(result));

  struct Label {
    std::string_view tool, label;
  };
  // Both `sendInput` and `sendMessage` map to "send_message". An unknown tool falls back to
  // "agent_tool".
  for (auto [tool, label] : {Label{"sendInput", "send_message"}, Label{"sendMessage", "send_message"}, Label{"wait", "wait_agent"},
                             Label{"closeAgent", "close_agent"}, Label{"listAgents", "list_agents"},
                             Label{"resumeAgent", "resume_agent"}, Label{"followupTask", "followup_task"},
                             Label{"interruptAgent", "interrupt_agent"}, Label{"somethingNew", "agent_tool"}}) {
    Json item = {{"type", "collabAgentToolCall"}, {"id", "x"}, {"tool", tool}};
    auto blocks = codex_collaboration_blocks(item, "started");
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0]["label"], label) << tool;
  }
  // A non-string id, or an item of another type, gives no blocks.
  EXPECT_TRUE(codex_collaboration_blocks(J(R"({"type":"collabAgentToolCall","id":7})"), "completed").empty());
  EXPECT_TRUE(codex_collaboration_blocks(J(R"({"type":"agentMessage","id":"a"})"), "completed").empty());
}

TEST(CodexCollaboration, SubAgentActivityFollowsItsOwnKind) {
  const Json started = J(R"({"type":"subAgentActivity","id":"s1","kind":"started","agentThreadId":"t9","prompt":"p"})");
  const Json done = J(R"({"type":"subAgentActivity","id":"s1","kind":"interrupted","agentThreadId":"t9"})");
  // A sub-agent activity ignores the "started" phase and produces its blocks on "completed". Its
  // own `kind` picks between the use block ("started") and the result block.
  EXPECT_TRUE(codex_collaboration_blocks(started, "started").empty());
  auto use = codex_collaboration_blocks(started, "completed");
  ASSERT_EQ(use.size(), 1u);
  EXPECT_EQ(to_compact(use[0]),
            R"({"role":"assistant","kind":"tool_use","text":"{\n  \"prompt\": \"p\",\n  \"agentThreadId\": \"t9\"\n}",)"
            R"("label":"spawn_agent","toolUseId":"s1"})");
  auto result = codex_collaboration_blocks(done, "completed");
  ASSERT_EQ(result.size(), 1u);
  // Without a status of its own, the activity's kind stands in.
  EXPECT_EQ(to_compact(result[0]),
            R"({"role":"tool","kind":"tool_result","text":"{\n  \"status\": \"interrupted\"\n}",)"
            R"("label":"spawn_agent","toolUseId":"s1"})");
  // An empty `agentThreadId` or a "progress" kind gives nothing.
  EXPECT_TRUE(codex_collaboration_blocks(J(R"({"type":"subAgentActivity","kind":"started","agentThreadId":""})"), "completed").empty());
  EXPECT_TRUE(codex_collaboration_blocks(J(R"({"type":"subAgentActivity","kind":"progress","agentThreadId":"t"})"), "completed").empty());
}

TEST(ClaudeMode, MapsEngineModesToClaudeModes) {
  struct Case {
    std::string_view mode, expected;
  };
  // The engine's names are mapped: "approve" becomes "default" and "bypass" becomes
  // "bypassPermissions".
  for (auto [mode, expected] : {Case{"plan", R"({"subtype":"set_permission_mode","mode":"plan"})"},
                                Case{"approve", R"({"subtype":"set_permission_mode","mode":"default"})"},
                                Case{"acceptEdits", R"({"subtype":"set_permission_mode","mode":"acceptEdits"})"},
                                Case{"bypass", R"({"subtype":"set_permission_mode","mode":"bypassPermissions"})"}}) {
    auto body = claude_mode(mode);
    ASSERT_TRUE(body) << mode;
    EXPECT_EQ(to_compact(*body), expected);
  }
  // Claude's own mode names are refused as input, so only the engine's words are accepted.
  for (std::string_view bad : {"default", "bypassPermissions", "accept-edits", ""}) {
    auto body = claude_mode(bad);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().display(), "Invalid Claude permission mode");
  }
}

// Just enough JSON Schema (draft 7, as the app-server prints it) to check an answer against the
// agent's own schema: $ref into "definitions", type, enum, properties, required,
// additionalProperties, items, oneOf, anyOf, allOf. Anything else is not checked.
class SchemaCheck {
 public:
  explicit SchemaCheck(Json root) : root_(std::move(root)) {}
  bool valid(const Json& value) const { return valid(value, root_); }

 private:
  // Each keyword the schema has is one more constraint, and the first one that fails returns
  // false. A keyword the schema lacks constrains nothing, so `{}` accepts every value.
  bool valid(const Json& v, const Json& schema) const {
    if (schema.is_boolean()) return schema.get<bool>();
    // A `$ref` resolves only into the root's "definitions", and any other target fails. The
    // referenced schema decides alone: other keywords beside the `$ref` are not looked at.
    if (auto ref = member_string(schema, "$ref")) {
      const std::string prefix = "#/definitions/";
      if (!ref->starts_with(prefix)) return false;
      return valid(v, root_["definitions"][std::string(ref->substr(prefix.size()))]);
    }
    if (const Json* type = member(schema, "type")) {
      bool any = false;
      // `type` may be a single name or a list. A single name is wrapped in an array, so both forms
      // take the same loop.
      for (const Json& t : type->is_array() ? *type : Json::array({*type})) any = any || is_type(v, t.get<std::string>());
      if (!any) return false;
    }
    if (const Json* e = member(schema, "enum"); e && std::find(e->begin(), e->end(), v) == e->end()) return false;
    if (const Json* one = member(schema, "oneOf")) {
      int n = 0;
      // `oneOf` needs exactly one match: zero or two both fail.
      for (const Json& s : *one) n += valid(v, s);
      if (n != 1) return false;
    }
    if (const Json* any = member(schema, "anyOf")) {
      if (std::none_of(any->begin(), any->end(), [&](const Json& s) { return valid(v, s); })) return false;
    }
    if (const Json* all = member(schema, "allOf")) {
      if (!std::all_of(all->begin(), all->end(), [&](const Json& s) { return valid(v, s); })) return false;
    }
    if (v.is_object()) {
      if (const Json* req = member(schema, "required"))
        for (const Json& k : *req)
          if (!v.contains(k.get<std::string>())) return false;
      // A key listed in `properties` is checked against its own schema. Any other key is checked
      // against `additionalProperties` only when that is present, so without it unknown keys pass.
      const Json* props = member(schema, "properties");
      const Json* extra = member(schema, "additionalProperties");
      for (const auto& [k, item] : v.items()) {
        if (props && props->contains(k)) {
          if (!valid(item, (*props)[k])) return false;
        } else if (extra && !valid(item, *extra)) {
          return false;
        }
      }
    }
    if (v.is_array()) {
      if (const Json* items = member(schema, "items"))
        for (const Json& item : v)
          if (!valid(item, *items)) return false;
    }
    return true;
  }
  // "number" also accepts integers, and a type name not listed here never matches.
  static bool is_type(const Json& v, std::string_view t) {
    if (t == "object") return v.is_object();
    if (t == "array") return v.is_array();
    if (t == "string") return v.is_string();
    if (t == "boolean") return v.is_boolean();
    if (t == "null") return v.is_null();
    if (t == "integer") return v.is_number_integer();
    if (t == "number") return v.is_number();
    return false;
  }
  // The root is kept so that every nested `$ref` resolves against the whole document.
  Json root_;
};

// The real app-server's own schema of the answers it takes: every answer the engine gives, to the
// user's decisions and to requests nobody claimed, must pass it.
TEST(CodexApproval, EveryAnswerPassesTheRealAppServersSchema) {
  const auto codex = tavik::test::real_codex();
  // This test runs only where the real agent binary is found, and is skipped otherwise.
  if (!codex) GTEST_SKIP() << tavik::test::kRealAgentMissing;
  tavik::test::TempDir dir;
  const auto out = dir.path() / "schema";
  auto generated = tavik::test::run_command({*codex, "app-server", "generate-json-schema", "--out", out.string()}, "",
                                            dir.str(), {{"HOME", dir.str()}}, {"CODEX_HOME"});
  // The schema files come from the real binary, and the test stops if generating them fails or
  // times out.
  ASSERT_TRUE(generated && generated->status == 0) << (generated ? generated->err : "timed out");
  // If a file does not parse, the failure is recorded and an empty schema is used. That schema
  // accepts everything, so the loop runs on without further failures from that file.
  auto schema = [&](std::string_view file) {
    auto parsed = parse_json(tavik::test::read_file(out / file));
    EXPECT_TRUE(parsed) << file;
    return SchemaCheck(parsed ? *parsed : Json::object());
  };
  struct Case {
    std::string_view method;
    std::string_view file;
  };
  // These parameters give the permissions answer both an object `network` and a `fileSystem` to
  // copy.
  const Json params = J(R"({"permissions":{"network":{"enabled":true},"fileSystem":{"read":["/r"]}}})");
  for (const Case c : {Case{"execCommandApproval", "ExecCommandApprovalResponse.json"},
                       Case{"applyPatchApproval", "ApplyPatchApprovalResponse.json"},
                       Case{"item/commandExecution/requestApproval", "CommandExecutionRequestApprovalResponse.json"},
                       Case{"item/fileChange/requestApproval", "FileChangeRequestApprovalResponse.json"},
                       Case{"item/permissions/requestApproval", "PermissionsRequestApprovalResponse.json"}}) {
    const SchemaCheck check = schema(c.file);
    // Each method is checked with all four accept and session combinations, and then with the
    // answer used when nobody claimed the request.
    for (bool accepted : {true, false})
      for (bool session : {true, false}) {
        auto answer = codex_approval(c.method, params, accepted, session);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(check.valid(*answer)) << c.method << " " << to_compact(*answer);
      }
    auto unclaimed = unowned_response(c.method);
    ASSERT_TRUE(unclaimed);
    EXPECT_TRUE(check.valid(*unclaimed)) << c.method << " " << to_compact(*unclaimed);
  }
  // The words of the newer requests are not the legacy ones', nor is a bare "denied".
  const SchemaCheck legacy = schema("ExecCommandApprovalResponse.json");
  // The legacy exec answer must refuse the newer request words and also a bare "denied". The
  // engine's refusal is the nested `{"denied":{...}}` object shown in the first test.
  for (std::string_view word : {"accept", "acceptForSession", "decline", "cancel", "denied"})
    EXPECT_FALSE(legacy.valid(Json{{"decision", word}})) << word;
  const SchemaCheck questions = schema("ToolRequestUserInputResponse.json");
  // The empty answer to an unclaimed question request must fit the same schema as a real answer to
  // a question.
  EXPECT_TRUE(questions.valid(*unowned_response("item/tool/requestUserInput")));
  EXPECT_TRUE(questions.valid(J(R"({"answers":{"color":{"answers":["Red"]}}})")));
  EXPECT_TRUE(schema("McpServerElicitationRequestResponse.json").valid(*unowned_response("mcpServer/elicitation/request")));
}

}  // namespace
}  // namespace tavik::interaction
