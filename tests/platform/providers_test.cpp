// Launch specs and Claude Code messages compared whole: the exact argument list and the exact
// JSON text, since an agent refuses a session over one argument or key out of place.
#include "platform/providers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tavik::providers {
namespace {

using Args = std::vector<std::string>;
using Opt = std::optional<std::string_view>;

const Args kClaudeBase = {"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                          "--verbose", "--include-partial-messages"};

Args with(Args base, std::initializer_list<std::string> more) {
  base.insert(base.end(), more);
  return base;
}

TEST(ClaudeSpec, BuildsExactArgumentLists) {
  struct Case {
    std::string_view mode;
    Opt model, effort, resume;
    Args expected;
  };
  const Case cases[] = {
      {"approve", {}, {}, {}, with(kClaudeBase, {"--permission-prompt-tool", "stdio"})},
      {"bypass", {}, {}, {}, with(kClaudeBase, {"--dangerously-skip-permissions"})},
      {"plan", "", "", {}, with(kClaudeBase, {"--permission-prompt-tool", "stdio", "--permission-mode", "plan"})},
      {"acceptEdits", "claude-opus-4-8[1m]", "max", "abc-123",
       with(kClaudeBase, {"--permission-prompt-tool", "stdio", "--permission-mode", "acceptEdits", "--model",
                          "claude-opus-4-8[1m]", "--effort", "max", "--resume", "abc-123"})},
      {"bypass", "sonnet", "ultracode", {},
       with(kClaudeBase, {"--dangerously-skip-permissions", "--model", "sonnet", "--effort", "xhigh", "--settings",
                          R"({"ultracode":true})"})},
  };
  for (const auto& c : cases) {
    auto spec = claude_spec("/opt/bin/claude", "/work/project", ShellEnvironment{}, c.mode, c.model, c.effort, c.resume);
    ASSERT_TRUE(spec) << c.mode << ": " << spec.error().display();
    EXPECT_EQ(spec->arguments, c.expected) << c.mode;
    EXPECT_EQ(spec->program, "/opt/bin/claude");
    EXPECT_EQ(spec->working_directory, "/work/project");
    ASSERT_TRUE(spec->environment_overrides.contains("PATH"));
    EXPECT_TRUE(spec->environment_overrides.at("PATH").starts_with("/opt/bin:"));
  }
  auto approve = claude_spec("/c", "/w", ShellEnvironment{}, "approve", {}, {}, {});
  ASSERT_TRUE(approve);
  EXPECT_EQ(approve->arguments.size(), 9u);
}

TEST(ClaudeSpec, RefusesBadSettingsWithTheirOwnMessage) {
  struct Case {
    std::string_view mode;
    Opt model, effort, resume;
    std::string_view message;
  };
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
    auto spec = claude_spec("/c", "/w", ShellEnvironment{}, c.mode, c.model, c.effort, c.resume);
    ASSERT_FALSE(spec) << c.message;
    EXPECT_EQ(spec.error().display(), c.message);
  }
}

TEST(ClaudeSpec, BackgroundWaitCeilingIsZeroUnlessTheEngineSetsIt) {
  ::unsetenv("CLAUDE_CODE_PRINT_BG_WAIT_CEILING_MS");
  auto spec = claude_spec("/c", "/w", ShellEnvironment{}, "approve", {}, {}, {});
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->environment_overrides.at("CLAUDE_CODE_PRINT_BG_WAIT_CEILING_MS"), "0");

  ::setenv("CLAUDE_CODE_PRINT_BG_WAIT_CEILING_MS", "250", 1);
  spec = claude_spec("/c", "/w", ShellEnvironment{}, "approve", {}, {}, {});
  ::unsetenv("CLAUDE_CODE_PRINT_BG_WAIT_CEILING_MS");
  ASSERT_TRUE(spec);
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
  EXPECT_TRUE(spec->environment_overrides.at("PATH").starts_with("/opt/bin:/login/bin:"));
}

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
    EXPECT_FALSE(spec->environment_overrides.contains("CLAUDE_CODE_PRINT_BG_WAIT_CEILING_MS"));
  }
}

TEST(AntigravitySpec, RefusesBadInput) {
  struct Case {
    std::string prompt;
    std::string_view mode;
    Opt model, conversation;
    std::string_view message;
  };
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
  for (std::string_view bad : {"danger-full-access", "workspaceWrite", ""}) {
    auto result = codex_sandbox(bad, "/repo");
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().display(), "Invalid Codex sandbox mode");
  }
}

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

}  // namespace
}  // namespace tavik::providers
