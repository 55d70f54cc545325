// Runtime commands that end before or beside an agent's turn: refused starts and dispatches,
// titles, slash commands, and an interrupt of an idle panel.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "engine/runtime_harness.hpp"
#include "platform/shell_env.hpp"

namespace tavik::runtime {
namespace {

using namespace std::chrono_literals;
using test::RuntimeHarness;
using test::text_of;
// The harness always starts and addresses panel 7, so interrupts sent here must name this same id
// to reach the started panel.
constexpr uint64_t kPanel = RuntimeHarness::kPanel;

// Sets an environment variable for the scope.
class ScopedEnv {
 public:
  // The previous value is copied into a string before the variable is changed, so the destructor
  // can put it back. A null `value` removes the variable instead of setting it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Puts back whatever was there before the scope. A variable that did not exist is removed again,
  // so a variable set to the empty string does not linger as empty.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object. Every use in these tests passes
  // a string literal.
  const char* name_;
  // Empty when the variable was unset at construction, which makes the destructor unset it.
  std::optional<std::string> old_;
};

// Each case spoils one field of an otherwise valid start command. The runtime must answer
// `started` with ok false and the case's reason, emit no meta, and leave no child process.
TEST(RuntimeCommandsTest, RefusedStartsAnswerWithTheReason) {
  struct Case {
    const char* name;
    // Receives the project path so a case can derive a bad directory from it, e.g.
    // `<project>/gone`, which is never created.
    std::function<void(StartCommand&, const std::string& cwd)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing working directory", [](StartCommand& c, const std::string& cwd) { c.cwd = cwd + "/gone"; },
       "Working directory no longer exists"},
      {"relative working directory", [](StartCommand& c, const std::string&) { c.cwd = "project"; },
       "Working directory no longer exists"},
      {"model with a space", [](StartCommand& c, const std::string&) { c.model = "opus 4"; },
       "Invalid session, model or effort"},
      {"resume id with ..", [](StartCommand& c, const std::string&) { c.resume_session = "a..b"; },
       "Invalid session, model or effort"},
      {"resume id too long", [](StartCommand& c, const std::string&) { c.resume_session = std::string(201, 's'); },
       "Invalid session, model or effort"},
      {"effort that is no token", [](StartCommand& c, const std::string&) { c.effort = "very high"; },
       "Invalid CLI token: --effort"},
      {"a provider this runtime cannot serve", [](StartCommand& c, const std::string&) { c.provider = "gemini"; },
       "Invalid provider"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness per case, so events and children from one case cannot satisfy or spoil the
    // next.
    RuntimeHarness h;
    auto command = h.start_command();
    c.change(command, h.cwd());
    h.send(command);
    auto started = h.wait_for(EventKind::Started);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->body["result"], (Json{{"ok", false}, {"error", c.error}}));
    // No meta and no own children together show the command was refused before any agent was
    // launched.
    EXPECT_TRUE(h.of(EventKind::Meta).empty());
    EXPECT_TRUE(tavik::test::own_children().empty());
  }
}

// A refused dispatch must still close its turn exactly once: one `send_failed`, one
// `turn_complete` with outcome failed, one `turn_stats`, and the panel back at Ready.
TEST(RuntimeCommandsTest, RefusedDispatchesFailTheTurnOnce) {
  struct Case {
    const char* name;
    std::optional<std::string> executable;
    std::function<void(SendCommand&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"model with a space", test::kFakeClaude, [](SendCommand& c) { c.model = "opus 4"; }, "Invalid model or effort"},
      {"effort with a slash", test::kFakeClaude, [](SendCommand& c) { c.effort = "a/b"; }, "Invalid model or effort"},
      {"relative fixture", std::string("fake_claude"), [](SendCommand&) {},
       "Provider fixture must be an absolute executable path"},
      {"a provider this runtime cannot serve", test::kFakeClaude, [](SendCommand& c) { c.provider = "gemini"; },
       "Invalid provider"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The executable varies per case; the relative-fixture case passes the bare name "fake_claude"
    // instead of the absolute fixture path.
    RuntimeHarness h("", c.executable);
    auto command = h.send_command(5);
    c.change(command);
    h.send(command);
    // Waiting for Ready, the last event of the expected sequence, means every event of the refusal
    // has been received before the list is read.
    ASSERT_TRUE(h.wait_status("Ready"));
    std::vector<std::string> kinds;
    for (const auto& e : h.events()) kinds.push_back(std::string(kind_name(e.kind)));
    // Whole-list equality pins order and count: two statuses, then the failure, completion and
    // stats, then the final status. A second failure report or completion would break the match.
    EXPECT_EQ(kinds, (std::vector<std::string>{"status", "status", "send_failed", "turn_complete", "turn_stats", "status"}));
    EXPECT_EQ(h.of(EventKind::SendFailed)[0].string_field("message"), c.message);
    EXPECT_EQ(h.of(EventKind::TurnComplete)[0].body["outcome"], "failed");
  }
}

TEST(RuntimeCommandsTest, TitlesAreOffInAutomatedRunsWithoutAFixtureAndRunTheFixtureOtherwise) {
  TitleCommand title;
  title.request_id = 3;
  title.panel = 9;
  title.provider = "claude";
  title.prompt = "Fix the flaky login test";
  {
    // With `MAST_SMOKE` set and no executable configured, the title request must be answered with
    // a null title rather than left unanswered.
    ScopedEnv smoke("MAST_SMOKE", "1");
    RuntimeHarness h("", std::nullopt);
    title.cwd = h.cwd();
    h.send(title);
    auto answer = h.wait_for(EventKind::Title);
    ASSERT_TRUE(answer);
    // The whole-line match also checks that `request_id` 3 and panel 9 are echoed from the
    // command.
    EXPECT_EQ(text_of(*answer), R"({"type":"title","request_id":3,"panel":9,"title":null})");
  }
  {
    ScopedEnv shot("MAST_SHOT", "");
    RuntimeHarness h("", std::string(TAVIK_FIXTURE_BIN_DIR) + "/fake_title_agent");
    // The scripted answer carries quotes and a trailing period that the expected title below
    // lacks, so the answer is trimmed before it is reported.
    const auto scenario = h.home().write("title.json", R"({"answer":"\"Flaky login test\"."})");
    // The scenario path is handed to the title fixture through the environment; `setenv` copies
    // the string, so the temporary `c_str()` pointer is not kept.
    ScopedEnv title_scenario("FAKE_TITLE_SCENARIO", scenario.c_str());
    title.cwd = h.cwd();
    h.send(title);
    auto answer = h.wait_for(EventKind::Title);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body["title"], "Flaky login test");

    // An unsafe working directory gives no title.
    title.request_id = 4;
    title.cwd = "relative";
    h.send(title);
    // Matching on `request_id` 4 skips the earlier title answer for request 3, which is still in
    // the event list.
    auto none = h.wait_index([](const Event& e) { return e.kind == EventKind::Title && e.request_id() == 4u; });
    ASSERT_TRUE(none);
    EXPECT_TRUE(h.events()[*none].body["title"].is_null());
  }
}

// Listed names are the built-ins first, then the home directory's commands, then the project's. A
// file in a subdirectory is named with a colon, so `git/commit.md` becomes `git:commit`.
TEST(RuntimeCommandsTest, SlashCommandsComeFromHomeAndProject) {
  RuntimeHarness h;
  // Relative to the temporary home, which the harness has made `$HOME`.
  h.home().write(".claude/commands/deploy.md", "# Ship it\n");
  // The project directory is the harness's cwd, so this file is the project's own command.
  h.home().write("project/.claude/commands/git/commit.md", "Commit the work\n");
  SlashCommandsCommand command;
  command.request_id = 5;
  command.panel = 9;
  command.provider = "claude";
  command.cwd = h.cwd();
  h.send(command);
  auto listed = h.wait_for(EventKind::SlashCommands);
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& entry : listed->body["commands"]) names.push_back(entry["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"compact", "context", "goal", "usage", "deploy", "git:commit"}));
}

// An interrupt while no turn runs must stop each background task with a `stop_task` request and
// send no `interrupt` control request.
TEST(RuntimeCommandsTest, AnIdleInterruptStopsBackgroundTasks) {
  RuntimeHarness h(R"(
on user
  init
  print {"type":"system","subtype":"task_started","task_id":"bg-1","description":"watch tests","task_type":"local_bash","is_backgrounded":true}
  turn Started a watcher.
)");
  ASSERT_EQ(h.start(), (Json{{"ok", true}}));
  h.send(h.send_command(8));
  // Ready after the turn leaves the panel idle, with the background task still reported.
  ASSERT_TRUE(h.wait_status("Ready"));
  auto tasks = h.of(EventKind::BackgroundTasks);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(text_of(tasks[0]),
            R"({"type":"background_tasks","panel":7,"tasks":[{"id":"bg-1","description":"watch tests","kind":"local_bash"}]})");
  h.send(InterruptCommand{kPanel});
  // Waits until the fake has logged reading the stop request, so the scan below sees it.
  ASSERT_TRUE(h.wait_logged("stop_task"));
  bool interrupt_written = false;
  for (const auto& l : h.log_lines()) {
    if (l.find("stop_task") != std::string::npos) {
      // The request id is built from the panel and the task id: panel 7 and task bg-1 give
      // `native-stop-7-bg-1`.
      EXPECT_EQ(l, R"({"type":"control_request","request_id":"native-stop-7-bg-1","request":{"subtype":"stop_task","task_id":"bg-1"}})");
    }
    // `|=` keeps the flag set once any logged line is an interrupt.
    interrupt_written |= l.find(R"("subtype":"interrupt")") != std::string::npos;
  }
  EXPECT_FALSE(interrupt_written);
}


// Two starts of one panel arrive back to back. The first is still waiting on the slow login shell
// when the second replaces it, so the first answers "session stopped" and only one agent remains.
TEST(RuntimeCommandsTest, AStartOvertakenByARestartOfThePanelAnswersSessionStopped) {
  // A login shell that takes its time holds the first start job while the restart arrives.
  tavik::test::TempDir shell_dir;
  // Sleeps 0.3 s, then runs its second argument as a shell command, which delays the capture
  // without changing its result.
  const auto shell = shell_dir.write("slow-shell", "#!/bin/sh\nsleep 0.3\nexec /bin/sh -c \"$2\"\n");
  // Without execute permission the shell named in `SHELL` could not be run at all.
  std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
  ScopedEnv login_shell("SHELL", shell.c_str());
  // Capture is on so the runtime really runs the login shell from `$SHELL` instead of using a
  // preset PATH.
  RuntimeHarness h("", test::kFakeClaude, /*capture=*/true);
  h.send(h.start_command("approve", 1, 1));
  // Request 2 with generation 2 for the same panel, sent while request 1 is still inside the
  // shell's sleep.
  h.send(h.start_command("approve", 2, 2));
  auto first = h.wait_index([](const Event& e) { return e.kind == EventKind::Started && e.request_id() == 1u; });
  auto second = h.wait_index([](const Event& e) { return e.kind == EventKind::Started && e.request_id() == 2u; });
  ASSERT_TRUE(first && second);
  EXPECT_EQ(h.events()[*first].body["result"], (Json{{"ok", false}, {"error", "session stopped"}}));
  EXPECT_EQ(h.events()[*second].body["result"], (Json{{"ok", true}}));
  // Exactly one child: the agent of the second start; the overtaken start leaves none.
  EXPECT_EQ(tavik::test::own_children().size(), 1u);
}

}  // namespace
}  // namespace tavik::runtime
