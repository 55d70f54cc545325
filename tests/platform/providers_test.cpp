// Launch specs and Claude Code messages compared whole: the exact argument list and the exact
// JSON text, since an agent refuses a session over one argument or key out of place.
#include "platform/providers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "platform/interaction.hpp"
#include "platform/process.hpp"
#include "support/real_agents.hpp"
#include "support/temp_dir.hpp"

namespace tavik::providers {
namespace {

using Args = std::vector<std::string>;
using Opt = std::optional<std::string_view>;

// Arguments every claude launch starts with, in this order. Each expected list below extends this
// one, so a change to the base order shows up in every case at once.
const Args kClaudeBase = {"-p",        "--input-format",           "stream-json", "--output-format", "stream-json",
                          "--verbose", "--include-partial-messages", "--permission-prompt-tool", "stdio"};
// Every non-root case has this flag right after the base arguments. As root, only the bypass
// launch keeps it.
constexpr const char* kAllowBypass = "--allow-dangerously-skip-permissions";

// Takes the base by value so each case gets its own copy, then appends the extra arguments in
// order. For example, with(kClaudeBase, {"a"}) gives the nine base arguments followed by "a".
Args with(Args base, std::initializer_list<std::string> more) {
  base.insert(base.end(), more);
  return base;
}

// Each row pins a whole argument list. Model, effort and resume follow the permission mode in that
// order. An empty model or effort adds nothing, as in the plan row. Effort "ultracode" is sent as
// effort "xhigh" plus a settings JSON that turns ultracode on.
TEST(ClaudeSpec, BuildsExactArgumentLists) {
  struct Case {
    std::string_view mode;
    Opt model, effort, resume;
    bool as_root;
    Args expected;
  };
  // Engine modes approve, bypass, plan and acceptEdits become the permission modes default,
  // bypassPermissions, plan and acceptEdits.
  const Case cases[] = {
      {"approve", {}, {}, {}, false, with(kClaudeBase, {kAllowBypass, "--permission-mode", "default"})},
      {"bypass", {}, {}, {}, false, with(kClaudeBase, {kAllowBypass, "--permission-mode", "bypassPermissions"})},
      {"plan", "", "", {}, false, with(kClaudeBase, {kAllowBypass, "--permission-mode", "plan"})},
      {"acceptEdits", "claude-opus-4-8[1m]", "max", "abc-123", false,
       with(kClaudeBase, {kAllowBypass, "--permission-mode", "acceptEdits", "--model", "claude-opus-4-8[1m]",
                          "--effort", "max", "--resume", "abc-123"})},
      {"bypass", "sonnet", "ultracode", {}, false,
       with(kClaudeBase, {kAllowBypass, "--permission-mode", "bypassPermissions", "--model", "sonnet", "--effort",
                          "xhigh", "--settings", R"({"ultracode":true})"})},
      // As root the agent will not start with skipping allowed, unless the launch is a bypass one.
      {"approve", {}, {}, {}, true, with(kClaudeBase, {"--permission-mode", "default"})},
      {"plan", {}, {}, {}, true, with(kClaudeBase, {"--permission-mode", "plan"})},
      {"acceptEdits", {}, {}, {}, true, with(kClaudeBase, {"--permission-mode", "acceptEdits"})},
      {"bypass", {}, {}, {}, true, with(kClaudeBase, {kAllowBypass, "--permission-mode", "bypassPermissions"})},
  };
  // The ShellEnvironment is empty here, so the PATH override must begin with the program's own
  // folder, /opt/bin, ahead of whatever the spec adds after it.
  for (const auto& c : cases) {
    auto spec = claude_spec("/opt/bin/claude", "/work/project", ShellEnvironment{}, c.mode, c.model, c.effort,
                            c.resume, c.as_root);
    // An ASSERT inside the loop stops the whole test at the first case that fails, and the message
    // names that case's mode.
    ASSERT_TRUE(spec) << c.mode << ": " << spec.error().display();
    EXPECT_EQ(spec->arguments, c.expected) << c.mode << " root=" << c.as_root;
    EXPECT_EQ(spec->program, "/opt/bin/claude");
    EXPECT_EQ(spec->working_directory, "/work/project");
    ASSERT_TRUE(spec->environment_overrides.contains("PATH"));
    EXPECT_TRUE(spec->environment_overrides.at("PATH").starts_with("/opt/bin:"));
  }
}

// Each bad input is refused with a message that names its field. The two mode rows show that
// neither the permission name default nor the dashed accept-edits counts as a claude engine mode.
TEST(ClaudeSpec, RefusesBadSettingsWithTheirOwnMessage) {
  struct Case {
    std::string_view mode;
    Opt model, effort, resume;
    std::string_view message;
  };
  // A 201-character id is refused as too long. The rows below also refuse the empty id and ids
  // holding .., / or a backslash.
  const std::string long_id(201, 'a');
  const Case cases[] = {
      {"default", {}, {}, {}, "Invalid Claude permission mode"},
      {"accept-edits", {}, {}, {}, "Invalid Claude permission mode"},
      {"approve", "claude opus", {}, {}, "Invalid Claude model"},
      {"approve", "-model", {}, {}, "Invalid Claude model"},
      {"approve", {}, "very high", {}, "Invalid CLI token: --effort"},
      {"approve", {}, "--x", {}, "Invalid CLI token: --effort"},
      {"approve", {}, {}, "a..b", "Invalid session id"},
      {"approve", {}, {}, "a/b", "Invalid session id"},
      {"approve", {}, {}, "a\\b", "Invalid session id"},
      {"approve", {}, {}, "", "Invalid session id"},
      {"approve", {}, {}, long_id, "Invalid session id"},
  };
  for (const auto& c : cases) {
    // The last argument is left out here, so these calls use the function's default for it.
    auto spec = claude_spec("/c", "/w", ShellEnvironment{}, c.mode, c.model, c.effort, c.resume);
    ASSERT_FALSE(spec) << c.message;
    EXPECT_EQ(spec.error().display(), c.message);
  }
}

// The spec sets the ceiling to 0 only while the test process has no value of its own. Once the
// process has one (250 here), the spec adds no override at all.
TEST(ClaudeSpec, BackgroundWaitCeilingIsZeroUnlessTheEngineSetsIt) {
  ::unsetenv("CLAUDE_CODE_PRINT_BG_WAIT_CEILING_MS");
  auto spec = claude_spec("/c", "/w", ShellEnvironment{}, "approve", {}, {}, {});
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->environment_overrides.at("CLAUDE_CODE_PRINT_BG_WAIT_CEILING_MS"), "0");

  ::setenv("CLAUDE_CODE_PRINT_BG_WAIT_CEILING_MS", "250", 1);
  spec = claude_spec("/c", "/w", ShellEnvironment{}, "approve", {}, {}, {});
  ::unsetenv("CLAUDE_CODE_PRINT_BG_WAIT_CEILING_MS");
  ASSERT_TRUE(spec);
  // The key is absent rather than set to the process value.
  EXPECT_FALSE(spec->environment_overrides.contains("CLAUDE_CODE_PRINT_BG_WAIT_CEILING_MS"));
}

TEST(ClaudeSpec, LoginVariablesReachTheChild) {
  ::unsetenv("GEMINI_API_KEY");
  ShellEnvironment env;
  env.path = {"/login/bin"};
  env.variables = {{"GEMINI_API_KEY", "k"}};
  auto spec = claude_spec("/opt/bin/claude", "/w", env, "bypass", {}, {}, {});
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->environment_overrides.at("GEMINI_API_KEY"), "k");
  // The program's folder comes first, then the login path entries, then whatever follows.
  EXPECT_TRUE(spec->environment_overrides.at("PATH").starts_with("/opt/bin:/login/bin:"));
}

// The prompt sits right after --print, and the print timeout is fixed at 2h. Bypass adds a
// skip-permissions flag in place of --mode. Model and conversation follow in that order, and an
// empty model adds nothing.
TEST(AntigravitySpec, BuildsExactArgumentLists) {
  const Args base = {"--print", "fix it", "--output-format", "stream-json", "--print-timeout", "2h"};
  struct Case {
    std::string_view mode;
    Opt model, conversation;
    Args expected;
  };
  const Case cases[] = {
      {"plan", {}, {}, with(base, {"--mode", "plan"})},
      {"accept-edits", "", {}, with(base, {"--mode", "accept-edits"})},
      {"bypass", "Gemini 3.1 Pro (High)", "conv-1",
       with(base, {"--dangerously-skip-permissions", "--model", "Gemini 3.1 Pro (High)", "--conversation", "conv-1"})},
  };
  for (const auto& c : cases) {
    auto spec = antigravity_spec("/Applications/Antigravity.app/Contents/bin/agy", "/w", ShellEnvironment{}, "fix it",
                                 c.mode, c.model, c.conversation);
    ASSERT_TRUE(spec) << c.mode;
    EXPECT_EQ(spec->arguments, c.expected);
    EXPECT_EQ(spec->working_directory, "/w");
    // Only the claude spec carries the background wait ceiling variable.
    EXPECT_FALSE(spec->environment_overrides.contains("CLAUDE_CODE_PRINT_BG_WAIT_CEILING_MS"));
  }
}

// The prompt may not hold a NUL byte or exceed kMaxAntigravityPromptBytes. The antigravity mode
// names differ from claude's, so acceptEdits and approve are refused here.
TEST(AntigravitySpec, RefusesBadInput) {
  struct Case {
    std::string prompt;
    std::string_view mode;
    Opt model, conversation;
    std::string_view message;
  };
  // A 201-character id, refused just like the claude session id of the same length.
  const std::string long_id(201, 'c');
  const Case cases[] = {
      {std::string("a\0b", 3), "plan", {}, {}, "Invalid prompt"},
      {std::string(kMaxAntigravityPromptBytes + 1, 'x'), "plan", {}, {}, "Invalid prompt"},
      {"p", "acceptEdits", {}, {}, "Invalid Antigravity permission mode"},
      {"p", "approve", {}, {}, "Invalid Antigravity permission mode"},
      {"p", "plan", "Gemini [x]", {}, "Invalid Antigravity model"},
      {"p", "plan", {}, "../x", "Invalid conversation id"},
      {"p", "plan", {}, long_id, "Invalid conversation id"},
  };
  for (const auto& c : cases) {
    auto spec = antigravity_spec("/agy", "/w", ShellEnvironment{}, c.prompt, c.mode, c.model, c.conversation);
    ASSERT_FALSE(spec) << c.message;
    EXPECT_EQ(spec.error().display(), c.message);
  }
  // The largest prompt still fits.
  EXPECT_TRUE(antigravity_spec("/agy", "/w", ShellEnvironment{}, std::string(kMaxAntigravityPromptBytes, 'x'), "plan", {}, {}));
}

// codex_sandbox turns an engine mode into three values: the sandbox name, the approval policy and
// a JSON sandbox policy. Only workspace-write lists a writable root, taken from the second
// argument. Bypass maps to danger-full-access with approval never.
TEST(CodexSandbox, MapsEngineModes) {
  struct Case {
    std::string_view mode, sandbox, approval, policy;
  };
  const Case cases[] = {
      {"read-only", "read-only", "on-request", R"({"type":"readOnly","networkAccess":false})"},
      {"workspace-write", "workspace-write", "on-request",
       R"({"type":"workspaceWrite","writableRoots":["/repo"],"networkAccess":false,"excludeTmpdirEnvVar":false,"excludeSlashTmp":false})"},
      {"bypass", "danger-full-access", "never", R"({"type":"dangerFullAccess"})"},
  };
  for (const auto& c : cases) {
    auto result = codex_sandbox(c.mode, "/repo");
    ASSERT_TRUE(result) << c.mode;
    EXPECT_EQ(result->sandbox, c.sandbox);
    EXPECT_EQ(result->approval_policy, c.approval);
    EXPECT_EQ(to_compact(result->sandbox_policy), c.policy);
  }
  // The codex sandbox name, the camel-case policy type and the empty string are all refused. Only
  // the engine's own mode names are accepted.
  for (std::string_view bad : {"danger-full-access", "workspaceWrite", ""}) {
    auto result = codex_sandbox(bad, "/repo");
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().display(), "Invalid Codex sandbox mode");
  }
}

// Key order is part of what is checked, so each builder must add its keys in the order shown. The
// first case also shows the quotes and the newline escaped inside the text.
TEST(ClaudeMessages, SerializeWithExactKeyOrder) {
  struct Case {
    Json value;
    std::string_view expected;
  };
  const Case cases[] = {
      {claude_user_message("hi \"there\"\n"),
       R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"hi \"there\"\n"}]}})"},
      {claude_interrupt("req-1"), R"({"type":"control_request","request_id":"req-1","request":{"subtype":"interrupt"}})"},
      {claude_stop_task("req-2", "task-9"),
       R"({"type":"control_request","request_id":"req-2","request":{"subtype":"stop_task","task_id":"task-9"}})"},
      {claude_control_response("r3", Json{{"behavior", "allow"}, {"updatedInput", Json::object()}}),
       R"({"type":"control_response","response":{"subtype":"success","request_id":"r3","response":{"behavior":"allow","updatedInput":{}}}})"},
      {claude_control_response("r4", Json::object()),
       R"({"type":"control_response","response":{"subtype":"success","request_id":"r4","response":{}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_compact(c.value), c.expected);
}

// The launch arguments with the real Claude Code (offline, no login, a temporary home): the
// agent must accept them, start in the mode asked for, and take every live mode switch.
class RealClaude : public ::testing::Test {
 protected:
  // Every test in the fixture is skipped when no real agent program is found.
  void SetUp() override {
    auto exe = test::real_claude();
    if (!exe) GTEST_SKIP() << test::kRealAgentMissing;
    exe_ = *exe;
    // A user default that must not replace the mode the engine launches with.
    home_.write(".claude/settings.json", R"({"permissions":{"defaultMode":"acceptEdits"}})");
  }

  // Builds the spec with no model or effort. HOME is pointed at the temporary home so the agent
  // reads the test settings, then the agent is spawned. A failure is recorded with EXPECT and
  // returned as nullopt, which leaves the caller's ASSERT to stop the test.
  std::optional<JsonlProcess> launch(std::string_view mode, Opt resume = {}) {
    auto spec = claude_spec(exe_, workspace_.str(), ShellEnvironment{}, mode, {}, {}, resume);
    EXPECT_TRUE(spec) << spec.error().display();
    if (!spec) return std::nullopt;
    spec->environment_overrides["HOME"] = home_.str();
    auto process = JsonlProcess::spawn(*spec);
    EXPECT_TRUE(process) << process.error().display();
    if (!process) return std::nullopt;
    return std::move(*process);
  }

  // The first line that `match` accepts, within 30 s; the exit event ends the wait too.
  static std::optional<Json> line_where(JsonlProcess& p, const std::function<bool(const Json&)>& match,
                                        std::optional<ProcessEvent>* exit = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      // The wait polls in 200 ms slices so the 30 s deadline is checked often. A timeout just
      // loops again, while a disconnected channel ends the wait at once.
      auto event = p.recv_timeout(std::chrono::milliseconds(200));
      if (!event) {
        if (event.error() == RecvError::Disconnected) return std::nullopt;
        continue;
      }
      // The exit event is handed back through exit when the caller asked for it. Either way the
      // wait ends with no line.
      if (event->kind == ProcessEvent::Kind::Exited) {
        if (exit) *exit = *event;
        return std::nullopt;
      }
      // Events that are not JSON, and JSON lines that match rejects, are skipped.
      if (event->kind == ProcessEvent::Kind::Json && match(event->value)) return event->value;
    }
    // Reaching the deadline is a test failure on its own. An exit or a disconnect is left for the
    // caller to judge.
    ADD_FAILURE() << "no matching line from the agent in 30 s";
    return std::nullopt;
  }

  static bool is_type(const Json& line, std::string_view type) { return member_string(line, "type") == type; }

  std::string exe_;
  test::TempDir home_, workspace_;
};

TEST_F(RealClaude, StartsInTheLaunchModeAndTakesEveryLiveSwitch) {
  // Root changes what the agent accepts. A bypass launch exits, and a live switch to bypass fails
  // in a session not launched as bypass.
  const bool root = agents_run_as_root();
  const std::string_view modes[] = {"approve", "plan", "acceptEdits", "bypass"};
  for (std::string_view launch_mode : modes) {
    SCOPED_TRACE(launch_mode);
    auto p = launch(launch_mode);
    ASSERT_TRUE(p);
    if (root && launch_mode == "bypass") {
      // The agent's own refusal, which the engine leaves to it.
      p->send_json_timeout(claude_user_message("hi"), std::chrono::seconds(2));
      std::optional<ProcessEvent> exit;
      // A predicate that accepts nothing consumes all output until the exit event, which is what
      // the next checks inspect.
      line_where(*p, [](const Json&) { return false; }, &exit);
      ASSERT_TRUE(exit);
      EXPECT_EQ(exit->code, 1);
      EXPECT_NE(exit->text.find("cannot be used with root/sudo privileges"), std::string::npos) << exit->text;
      continue;
    }
    // Without a login a turn fails at once, after `init` names the mode in force.
    ASSERT_TRUE(p->send_json_timeout(claude_user_message("hi"), std::chrono::seconds(2)));
    // The init line must report the mode that interaction::claude_mode gives for the launch mode,
    // even though the test settings default to acceptEdits.
    auto init = line_where(*p, [](const Json& l) { return is_type(l, "system") && member_string(l, "subtype") == "init"; });
    ASSERT_TRUE(init);
    EXPECT_EQ((*init)["permissionMode"], (*interaction::claude_mode(launch_mode))["mode"]);
    auto result = line_where(*p, [](const Json& l) { return is_type(l, "result"); });
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["is_error"], true);
    EXPECT_EQ((*result)["result"], "Not logged in · Please run /login");

    // Each switch gets its own request id, mode-1 to mode-4, so its response can be told apart
    // from any other control_response.
    int n = 0;
    for (std::string_view target : modes) {
      const std::string id = "mode-" + std::to_string(++n);
      // The request body is the one claude_mode builds for the engine, so the engine's own live
      // switch message is what gets checked.
      Json request{{"type", "control_request"}, {"request_id", id}, {"request", *interaction::claude_mode(target)}};
      ASSERT_TRUE(p->send_json_timeout(request, std::chrono::seconds(2)));
      auto answer = line_where(*p, [&](const Json& l) {
        const Json* r = member(l, "response");
        return is_type(l, "control_response") && r && member_string(*r, "request_id") == id;
      });
      ASSERT_TRUE(answer) << target;
      const Json& response = (*answer)["response"];
      // As root, a switch to bypass fails unless the launch was bypass. Every other switch must
      // succeed and echo its mode, including one to the mode already in force.
      if (root && target == "bypass" && launch_mode != "bypass") {
        EXPECT_EQ(response["subtype"], "error") << target;
        EXPECT_EQ(response["error"],
                  "Cannot set permission mode to bypassPermissions because the session was not launched with "
                  "--dangerously-skip-permissions");
      } else {
        EXPECT_EQ(response["subtype"], "success") << target << ": " << to_compact(response);
        EXPECT_EQ(response["response"]["mode"], (*interaction::claude_mode(target))["mode"]) << target;
      }
    }
  }
}

TEST_F(RealClaude, ResumingAnUnknownSessionFailsWithItsReasonInErrors) {
  // The id is well formed, so the spec accepts it and the refusal has to come from the agent.
  const std::string id = "11111111-2222-3333-4444-555555555555";
  auto p = launch("approve", id);
  ASSERT_TRUE(p);
  // The agent answers before any input: a result with no "result" text, its reason in "errors".
  auto result = line_where(*p, [](const Json& l) { return is_type(l, "result"); });
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["is_error"], true);
  EXPECT_EQ((*result)["subtype"], "error_during_execution");
  EXPECT_FALSE(result->contains("result"));
  EXPECT_EQ((*result)["errors"], Json::array({"No conversation found with session ID: " + id}));
  std::optional<ProcessEvent> exit;
  // Drains output until the exit event so the exit code can be checked.
  line_where(*p, [](const Json&) { return false; }, &exit);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 1);
}

}  // namespace
}  // namespace tavik::providers
