// The history and usage panels on the logs the real Codex app-server (the pinned npm package)
// wrote during scripted turns against the project's scripted Responses service: a patch made
// with the freeform patch tool, an interrupted command, an answer. The transcript shows the
// patch and its result and the interrupt as a notice; the listing counts the session's messages
// and never takes the notice for a prompt; the statistics equal the tokens the service reported.
#include <gtest/gtest.h>

#include "e2e/codex_e2e.hpp"
#include "support/model_service.hpp"
#include "support/real_agents.hpp"

namespace tavik::test {
namespace {

constexpr const char* kPatch = "*** Begin Patch\n*** Add File: notes.txt\n+remember the milk\n*** End Patch\n";

TEST(HistoryRealCodex, TheRolloutOfPatchesAndAnInterruptReadsBackAsItHappened) {
  const auto codex = real_codex();
  if (!codex) GTEST_SKIP() << kRealAgentMissing;
  using S = LocalModelService;
  LocalModelService service({
      S::output(Json::array({S::custom_tool_call("call-patch", "apply_patch", kPatch)})),
      S::output(Json::array({S::message("Patched.")})),
      S::output(Json::array({S::function_call("call-sleep", "exec_command", Json{{"cmd", "sleep 30"}})})),
      S::output(Json::array({S::message("Done.")})),
  });
  ASSERT_TRUE(service.listening());
  CodexEngine e("", {}, {"CODEX_HOME", "OPENAI_API_KEY", "CODEX_API_KEY", "OPENAI_BASE_URL"});
  service.configure_codex(e.home());
  Json start = e.start_params("p", "bypass");
  start["executable"] = *codex;
  start["model"] = "gpt-5.5";
  auto started = e.call("agent.start", start, 120s);
  ASSERT_TRUE(started);
  ASSERT_EQ((*started)["result"], (Json{{"ok", true}})) << to_compact(*started);
  const auto session = e.wait_type("session", "p");
  ASSERT_TRUE(session);
  const std::string thread = e.events()[*session]["id"];

  auto turn = [&](const std::string& text) {
    const size_t mark = e.events().size();
    auto sent = e.call("agent.send", Json{{"panelId", "p"}, {"text", text}});
    EXPECT_TRUE(sent && (*sent)["result"]["accepted"] == true);
    return mark;
  };
  size_t mark = turn("Write the note.");
  ASSERT_TRUE(e.wait_type("turn_complete", "p", mark, 90s));
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(e.project()) / "notes.txt"));

  mark = turn("Wait for a while.");
  ASSERT_TRUE(e.wait_event([](const Json& j) { return j["type"] == "tool" && j["panelId"] == "p" && j["key"] == "call-sleep"; },
                           mark, 90s));
  ASSERT_TRUE(e.call("agent.interrupt", Json{{"panelId", "p"}}));
  const auto interrupted = e.wait_type("turn_complete", "p", mark, 30s);
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(e.events()[*interrupted]["outcome"], "interrupted");
  ASSERT_TRUE(e.wait_status("Ready", "p", mark));

  mark = turn("Say you are done.");
  ASSERT_TRUE(e.wait_type("turn_complete", "p", mark, 90s));
  ASSERT_TRUE(e.call("agent.stop", Json{{"panelId", "p"}}));
  const size_t responses = service.requests().size();
  ASSERT_EQ(responses, 4u);

  // The transcript: the patch and its result, the interrupt as a notice, no prompt made of it.
  auto loaded = e.call("history.load", Json{{"engine", "codex"}, {"cwd", e.project()}, {"sessionId", thread}});
  ASSERT_TRUE(loaded);
  const Json& blocks = (*loaded)["result"];
  std::vector<std::string> prompts;
  bool patch = false, patch_result = false, notice = false;
  for (const Json& b : blocks) {
    if (b["role"] == "user") prompts.push_back(b["text"]);
    if (b["kind"] == "tool_use" && b["label"] == "apply_patch") patch = b["text"] == kPatch;
    if (b["kind"] == "tool_result" && b["text"].get<std::string>().find("notes.txt") != std::string::npos) patch_result = true;
    if (b["label"] == "turn_aborted") notice = b["role"] == "tool" && b["kind"] == "text";
  }
  EXPECT_EQ(prompts, (std::vector<std::string>{"Write the note.", "Wait for a while.", "Say you are done."})) << blocks.dump(1);
  EXPECT_TRUE(patch) << blocks.dump(1);
  EXPECT_TRUE(patch_result) << blocks.dump(1);
  EXPECT_TRUE(notice) << blocks.dump(1);

  // The listing: the last prompt is the user's, and every message of the session is counted.
  auto listed = e.call("history.list", Json{{"engine", "codex"}});
  ASSERT_TRUE(listed);
  ASSERT_EQ((*listed)["result"].size(), 1u) << to_compact(*listed);
  const Json& summary = (*listed)["result"][0];
  EXPECT_EQ(summary["sessionId"], thread);
  EXPECT_EQ(summary["firstPrompt"], "Write the note.");
  EXPECT_EQ(summary["lastPrompt"], "Say you are done.");
  EXPECT_EQ(summary["messageCount"], 5);  // three prompts, two answers

  // The statistics: what the service reported for each response, 10 tokens in and 5 out.
  auto stats = e.call("usage.stats", Json{{"engine", "codex"}});
  ASSERT_TRUE(stats);
  const Json& d30 = (*stats)["result"]["windows"]["d30"];
  EXPECT_EQ(d30["input"].get<double>() + d30["cacheRead"].get<double>(), 10.0 * responses) << d30.dump();
  EXPECT_EQ(d30["output"].get<double>() + d30["reasoning"].get<double>(), 5.0 * responses) << d30.dump();
  EXPECT_EQ(d30["msgs"], responses);
  ASSERT_EQ(d30["byModel"].size(), 1u);
  EXPECT_EQ(d30["byModel"][0]["tier"], "gpt-5.5");
}

}  // namespace
}  // namespace tavik::test
