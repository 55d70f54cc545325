// Titles and slash commands. Title runs use a fake agent program (fixture fake_title_agent) that
// records the command line it was given and answers as each of the three agents does, so the
// whole road is real: the private directory, the bounded runner, the answer's source per agent
// and the cleanup.
#include "platform/session_tools.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"

namespace tavik::session_tools {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// clean_title strips straight and curly quotes, markdown marks, backticks and trailing punctuation
// or dashes. It keeps the first non-blank line and folds runs of blanks, tabs and the ideographic
// space included, into one space. It gives no title for NONE in any letter case, for a single
// character, or when nothing is left.
TEST(CleanTitle, CleansAgentAnswers) {
  struct Case {
    std::string raw;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"\"Fix login redirect loop\".", "Fix login redirect loop"},
      {"**Refactor** the _parser_ ~now~", "Refactor the parser now"},
      {"\u201CSmart quoted title\u201D", "Smart quoted title"},
      {"\n  \n  `Add dark mode`  \nsecond line", "Add dark mode"},
      {"Tabs\tand \u3000 wide   blanks", "Tabs and wide blanks"},
      {"Trailing junk -- ...!?", "Trailing junk"},
      {"NONE", std::nullopt},
      {"none", std::nullopt},
      {"'None'", std::nullopt},
      {"\"nOnE\".", std::nullopt},  // punctuation after the quotes still says "no topic"
      {"X", std::nullopt},
      {"\"X\".", std::nullopt},
      {"   \n\t", std::nullopt},
      {"***", std::nullopt},
      // 60 characters of words: cut to 48 units, then at the last space since 35 > 24 units.
      {"Investigate flaky payment webhook retries in staging cluster",
       "Investigate flaky payment webhook retries in"},
      // The part before the last space is only 5 units: keep the 48-unit cut, then strip the dash.
      {"Short abcdefghijklmnopqrstuvwxyzabcdefghijklmno-pqrstuvwxyz", "Short abcdefghijklmnopqrstuvwxyzabcdefghijklmno"},
      // Counted in UTF-16 units: each emoji is two.
      {std::string(23, 'a') + " " + "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"
                                        "\U0001F600\U0001F600\U0001F600\U0001F600x",
       std::string(23, 'a') + " " + "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"
                                        "\U0001F600\U0001F600\U0001F600\U0001F600"},
  };
  // In the emoji row, 23 letters and a space make 24 units and twelve emoji make 24 more. The cut
  // at 48 therefore drops only the final x, and no space is looked for.
  for (const auto& c : cases) EXPECT_EQ(clean_title(c.raw), c.expected) << c.raw;
}

// clamp_title_prompt replaces each image placeholder, in either letter case, and each
// @[name](path) reference with one space, which is why the spaces come out doubled. It then trims
// the ends. An unclosed placeholder stays as text, and the result is capped at 2000. With 1999
// letters, the emoji's pair would cross the cap, so it is dropped whole.
TEST(TitlePrompt, ClampsPlaceholdersAndLength) {
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {"[Image: shot.png]", ""},
      {"look at [image:a.png] and @[main.rs](src/main.rs) please", "look at   and   please"},
      {"  keep [Image without end", "keep [Image without end"},
      {std::string(1999, 'a') + "\U0001F600", std::string(1999, 'a')},  // the pair is not halved
      {std::string(2500, 'b'), std::string(2000, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(clamp_title_prompt(c.text), c.expected) << c.text.substr(0, 40);
}

// parse_antigravity_title joins the text_delta strings of step_update lines in order. It skips
// lines that are not JSON and accepts CRLF endings and leading blanks. The result event's response
// is used only when there are no deltas, and values that are not strings count as nothing.
TEST(AntigravityTitle, JoinsDeltasOrTakesTheResult) {
  struct Case {
    std::string_view output, expected;
  };
  const Case cases[] = {
      {"{\"step_update\":{\"text_delta\":\"Fix \"}}\nnoise\r\n  {\"step_update\":{\"text_delta\":\"tests\"}}\r\n"
       "{\"event\":\"result\",\"result\":{\"response\":\"ignored\"}}",
       "Fix tests"},
      {"{\"event\":\"result\",\"result\":{\"response\":\"From result\"}}\n", "From result"},
      {"{\"event\":\"result\",\"result\":{\"response\":7}}\n{\"step_update\":{\"text_delta\":3}}", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_antigravity_title(c.output), c.expected);
}

// Rebuilds the exact prompt the title run sends, with the prepared text between triple quotes.
// Lines are joined by single newlines, with none at the end.
std::string expected_prompt(std::string_view prepared) {
  const std::vector<std::string> lines = {
      "You are labeling a chat session in a coding assistant. Read how the",
      "conversation began and reply with a very short title that captures what",
      "the person wants to do. The reply is there to show what a short or vague",
      "request was about; name the person's goal, not what the assistant said.",
      "Rules:",
      "- Write the title in the SAME LANGUAGE as the person's messages.",
      "- Keep it short: at most ~6 words, or ~24 characters for Chinese/Japanese/Korean.",
      "- Be specific: name the thing being worked on, not a generic task such as",
      "  \"Code review\", \"Bug fix\", \"Question\" or \"Help request\".",
      "- No surrounding quotes, no trailing punctuation, no markdown, no emoji, no code.",
      "- Reply with ONLY the title, nothing else.",
      "- If there is no meaningful topic to name (only code, a log dump, or gibberish),",
      "  reply with exactly: NONE",
      "",
      "How the conversation began:",
      "\"\"\"",
      std::string(prepared),
      "\"\"\"",
  };
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Runs the fake agent with a scenario; returns the result and what the agent recorded.
class TitleRun : public ::testing::Test {
 protected:
  // The scenario is written to a file named by FAKE_TITLE_SCENARIO, which the fake agent reads.
  // The record key tells it where to write the arguments and working directory it saw. The shared
  // atomic flag starts false and nothing here sets it.
  Result<std::optional<std::string>> run(std::string_view engine, Json scenario, std::string_view text,
                                         std::optional<std::string_view> model = std::nullopt,
                                         std::optional<std::string_view> provider_model = std::nullopt) {
    scenario["record"] = record_.string();
    dir_.write("scenario.json", to_compact(scenario));
    ::setenv("FAKE_TITLE_SCENARIO", (dir_.path() / "scenario.json").c_str(), 1);
    // The environment variable set just above is removed right after this call, so a stale
    // scenario cannot reach a later run.
    auto result = generate_session_title(ShellEnvironment{}, engine, test::fixture_binary("fake_title_agent"), text,
                                         model, provider_model, std::make_shared<std::atomic<bool>>(false));
    ::unsetenv("FAKE_TITLE_SCENARIO");
    return result;
  }
  // No record file means the fake agent never ran. Tests use this to prove that nothing was
  // launched.
  std::optional<Json> recorded() const {
    if (!fs::exists(record_)) return std::nullopt;
    return try_parse_json(test::read_file(record_));
  }
  // The recorded argument list, or an empty one when nothing ran.
  std::vector<std::string> args() const {
    auto r = recorded();
    return r ? (*r)["args"].get<std::vector<std::string>>() : std::vector<std::string>{};
  }

  TempDir dir_;
  // Members are initialised in declaration order, so dir_ already exists when record_ is built
  // from its path.
  fs::path record_ = dir_.path() / "record.json";
};

TEST_F(TitleRun, ClaudeAnswerOnStandardOutput) {
  // The text is trimmed before it goes into the prompt. The answer is read from standard output
  // and passed through clean_title.
  auto title = run("claude", {{"answer", "\"Speed up CI cache\".\n"}}, "  how do I make the CI cache faster?  ");
  ASSERT_TRUE(title) << title.error().display();
  EXPECT_EQ(*title, "Speed up CI cache");
  EXPECT_EQ(args(), (std::vector<std::string>{"-p", expected_prompt("how do I make the CI cache faster?"),
                                              "--output-format", "text", "--permission-mode", "plan",
                                              "--no-session-persistence"}));
  // The run happened in a private directory under the temporary directory, gone afterwards.
  const fs::path cwd = (*recorded())["cwd"].get<std::string>();
  // canonical resolves the temporary path, so the comparison still holds where that path goes
  // through a link.
  EXPECT_EQ(cwd.parent_path(), fs::canonical(fs::temp_directory_path()));
  // The name starts with tavik-title-, the process id and a dash. What follows is not checked.
  EXPECT_TRUE(cwd.filename().string().starts_with("tavik-title-" + std::to_string(::getpid()) + "-"));
  EXPECT_FALSE(fs::exists(cwd));
}

// A non-zero exit gives no title even when the agent printed a good one, and an answer of NONE
// gives none. Both come back as success holding an empty optional, not as errors.
TEST_F(TitleRun, ClaudeFailuresAndNoneGiveNoTitle) {
  auto failed = run("claude", {{"answer", "Real looking title"}, {"exit", 1}}, "text");
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, std::nullopt);
  auto none = run("claude", {{"answer", "NONE"}}, "asdf qwer");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

// For claude, a set model plus a provider model sends the provider's name, an empty model sends
// none, and a bad model is dropped rather than failing the run. For codex, an empty model falls
// back to the provider model, and a bad provider model falls back to the model. For antigravity, a
// model id goes out as its display name.
TEST_F(TitleRun, ModelChoicePerEngine) {
  struct Case {
    std::string_view engine;
    std::optional<std::string_view> model, provider_model;
    std::vector<std::string> tail;  // the arguments after the fixed ones
  };
  const Case cases[] = {
      {"claude", "sonnet", {}, {"--model", "sonnet"}},
      {"claude", "sonnet", "claude-sonnet-4-6", {"--model", "claude-sonnet-4-6"}},
      {"claude", "", "claude-sonnet-4-6", {}},  // the model decides first
      {"claude", "bad model", {}, {}},
      {"antigravity", {}, "gemini-3.1-pro", {}},
      {"antigravity", "gemini-3.1-pro", {}, {"--model", "Gemini 3.1 Pro (High)"}},
      {"antigravity", "gemini-3.5-flash-low", "Gemini 3.5 Flash (Low)", {"--model", "Gemini 3.5 Flash (Low)"}},
      {"codex", "", "gpt-5.5", {"-m", "gpt-5.5"}},
      {"codex", "gpt-5.4", "not valid!", {"-m", "gpt-5.4"}},
      {"codex", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto title = run(c.engine, {{"answer", "Some title"}}, "do things", c.model, c.provider_model);
    ASSERT_TRUE(title) << c.engine;
    EXPECT_EQ(*title, "Some title") << c.engine;
    auto got = args();
    // These counts match the full lists checked elsewhere in this file: 7 claude arguments, 8
    // antigravity and 10 codex.
    const size_t fixed = c.engine == "codex" ? 10 : c.engine == "claude" ? 7 : 8;
    ASSERT_GE(got.size(), fixed) << c.engine;
    EXPECT_EQ(std::vector<std::string>(got.begin() + fixed, got.end()), c.tail) << c.engine << " " << c.model.value_or("-");
  }
}

TEST_F(TitleRun, CodexAnswerComesFromItsOutputFile) {
  // The codex answer is taken from the file named after -o. The noise on standard output must not
  // leak into the title.
  auto title = run("codex", {{"answer", "`Migrate auth to OAuth`"}, {"raw", "noise on stdout"}}, "[Image: a.png]");
  ASSERT_TRUE(title) << title.error().display();
  EXPECT_EQ(*title, "Migrate auth to OAuth");
  auto got = args();
  ASSERT_EQ(got.size(), 10u);
  // An image placeholder alone is not empty text, so the agent runs with an empty line 17.
  const fs::path out = got[9];
  EXPECT_EQ(got, (std::vector<std::string>{"exec", expected_prompt(""), "--sandbox", "read-only",
                                           "--skip-git-repo-check", "--ephemeral", "--color", "never", "-o",
                                           out.string()}));
  // The output file sits directly in the run's private working directory, under the name
  // title.txt.
  EXPECT_EQ(out.filename(), "title.txt");
  EXPECT_EQ(out.parent_path().string(), (*recorded())["cwd"].get<std::string>());

  // A non-zero exit gives no title even though the output file holds one.
  auto failed = run("codex", {{"answer", "Title"}, {"exit", 2}}, "text");
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, std::nullopt);
}

// The antigravity stream is read even when the agent exits 1. The print timeout here is 20s, not
// the 2h of a session launch. The asResult scenario checks that the result event alone is enough.
TEST_F(TitleRun, AntigravityAnswerFromStreamWhateverTheExitStatus) {
  auto title = run("antigravity", {{"answer", "Écrire les tests du parseur"}, {"exit", 1}}, "écris les tests");
  ASSERT_TRUE(title) << title.error().display();
  EXPECT_EQ(*title, "Écrire les tests du parseur");
  EXPECT_EQ(args(), (std::vector<std::string>{"--print", expected_prompt("écris les tests"), "--output-format",
                                              "stream-json", "--print-timeout", "20s", "--mode", "plan"}));
  auto result = run("antigravity", {{"answer", "From the result"}, {"asResult", true}}, "text");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "From the result");
}

TEST_F(TitleRun, NothingRunsForEmptyTextAndBadEnginesFail) {
  // Text that is blank after trimming, the ideographic space included, gives no title and launches
  // nothing. An unknown engine is an error, also raised before anything runs.
  auto empty = run("claude", {{"answer", "Title"}}, " \n\t\u3000");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, std::nullopt);
  EXPECT_FALSE(recorded());
  auto bad = run("gemini", {{"answer", "Title"}}, "text");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Invalid provider");
  EXPECT_FALSE(recorded());
}

TEST_F(TitleRun, AnAgentThatHangsTimesOutWithNoTitle) {
  const auto start = std::chrono::steady_clock::now();
  // The fake agent sleeps for two minutes. The run must give up near kTitleTimeLimit, with a
  // second allowed early and fifteen late for stopping and cleanup.
  auto title = run("claude", {{"answer", "Late title"}, {"sleepMs", 120000}}, "text");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(title) << title.error().display();
  EXPECT_EQ(*title, std::nullopt);
  EXPECT_GE(elapsed, kTitleTimeLimit - std::chrono::seconds(1));
  EXPECT_LT(elapsed, kTitleTimeLimit + std::chrono::seconds(15));
  // Even after a timeout, the private directory is removed.
  EXPECT_FALSE(fs::exists((*recorded())["cwd"].get<std::string>()));
}

// Renders each entry as name/scope, so the order and scopes of a whole list compare in one check.
std::vector<std::string> names_and_scopes(const Json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["name"].get<std::string>() + "/" + e["scope"].get<std::string>());
  return out;
}

// Folders nest into colon names, so git/deep/push.md gives git:deep:push. Hidden files and folders
// and non-.md files are skipped. A project command replaces a global one of the same name, and a
// file named like a built-in replaces the built-in. The description is the first non-blank line
// after leading --- lines, with leading # marks stripped, trimmed and cut to 90 characters.
TEST(SlashCommands, MergesFoldersOverridesAndBuiltins) {
  TempDir home, project;
  home.write(".claude/commands/git/commit.md", "\n---\n# Commit staged changes\n");
  home.write(".claude/commands/git/deep/push.md", "");
  home.write(".claude/commands/review.md", "Global review\n");
  home.write(".claude/commands/context.md", "##   My context\n");
  home.write(".claude/commands/.hidden.md", "hidden");
  home.write(".claude/commands/.private/x.md", "hidden");
  home.write(".claude/commands/notes.txt", "not a command");
  home.write(".claude/commands/b.md", "  " + std::string(100, 'd') + "  ");
  home.write(".claude/commands/A.md", "");
  home.write(".claude/commands/a.md", "");
  home.write(".claude/commands/\xC3\x84pfel.md", "");
  // This link points from inside git back to the commands folder, so following it would recurse
  // without end. No git:loop entries may appear.
  fs::create_symlink(home.path() / ".claude/commands", home.path() / ".claude/commands/git/loop");
  fs::create_symlink(home.path() / ".claude/commands/review.md", home.path() / ".claude/commands/linked.md");
  project.write(".claude/commands/review.md", "---\n\n  Project review  \r\n");

  auto list = list_slash_commands(home.str(), project.str());
  ASSERT_TRUE(list) << list.error().display();
  // Built-ins first (context is hidden by a file), then locale order: lower before upper case,
  // Ä beside a, not after z as bytes would put it.
  EXPECT_EQ(names_and_scopes(*list),
            (std::vector<std::string>{"compact/builtin", "goal/builtin", "usage/builtin", "a/global", "A/global",
                                      "\xC3\x84pfel/global", "b/global", "context/global", "git:commit/global",
                                      "git:deep:push/global", "linked/global", "review/project"}));
  auto find = [&](std::string_view name) {
    for (const auto& e : *list)
      if (e["name"] == name) return e;
    return Json();
  };
  EXPECT_EQ(to_compact(find("compact")),
            R"({"name":"compact","description":"Compact the conversation to free up context","scope":"builtin"})");
  EXPECT_EQ(find("goal")["description"], "Set a goal Claude checks before stopping");
  EXPECT_EQ(find("usage")["description"], "Plan usage & cost (aka /cost, /stats)");
  EXPECT_EQ(find("git:commit")["description"], "Commit staged changes");
  EXPECT_EQ(find("git:deep:push")["description"], "");
  EXPECT_EQ(find("context")["description"], "My context");
  // The 100 d's come back with the spaces on each side trimmed and cut to 90.
  EXPECT_EQ(find("b")["description"], std::string(90, 'd'));
  EXPECT_EQ(find("review")["description"], "Project review");
  // A link to another command in the same folder is read through. It gives the target's
  // description under the link's own name and scope.
  EXPECT_EQ(find("linked")["description"], "Global review");
}

// A project root that equals home once its trailing slash is dropped is scanned only once, so
// deploy is listed once, as global. A missing home gives just the four built-ins. A relative home,
// a project path with .. or an empty project path is refused.
TEST(SlashCommands, HomeAsProjectScansOnceAndBadRootsFail) {
  TempDir home;
  home.write(".claude/commands/deploy.md", "Deploy");
  auto list = list_slash_commands(home.str(), home.str() + "/");
  ASSERT_TRUE(list);
  EXPECT_EQ(names_and_scopes(*list), (std::vector<std::string>{"compact/builtin", "context/builtin", "goal/builtin",
                                                               "usage/builtin", "deploy/global"}));
  auto empty = list_slash_commands((home.path() / "nobody").string(), std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 4u);
  const std::pair<std::string, std::optional<std::string>> roots[] = {
      {"relative", std::nullopt}, {home.str(), "/x/../y"}, {home.str(), ""}};
  for (const auto& [h, c] : roots) {
    auto bad = list_slash_commands(h, c);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "Unsafe command root");
  }
}

// A repository decides what its .claude/commands folder holds, links included: a command file
// that is a link to a file elsewhere (a password file), a folder that is a link to the root of
// the disk, a commands folder that is itself a link out of the project. None of it is read; a
// link that stays inside the commands folder still works.
TEST(SlashCommands, LinksOutOfTheCommandsFolderAreNotFollowed) {
  TempDir home, project, elsewhere;
  home.write(".netrc", "machine github.com login me password hunter2\n");
  home.write(".claude/commands/mine.md", "Mine\n");
  elsewhere.write("planted.md", "Planted\n");
  elsewhere.write("commands/outside.md", "Outside\n");
  project.write(".claude/commands/.shared/real.md", "# Real tool\n");  // hidden itself, reached by links
  const fs::path commands = project.path() / ".claude/commands";
  fs::create_symlink(home.path() / ".netrc", commands / "netrc.md");
  fs::create_symlink("/", commands / "root");
  fs::create_symlink(elsewhere.path(), commands / "away");
  // A relative link that climbs out of the project to the planted file. It must be blocked just
  // like the absolute links above.
  fs::create_symlink("../../../" + elsewhere.path().filename().string() + "/planted.md", commands / "relative.md");
  // alias and kit both stay inside the commands folder and reach the hidden .shared folder. That
  // folder is listed only through them.
  fs::create_symlink(".shared/real.md", commands / "alias.md");
  fs::create_symlink(commands / ".shared", commands / "kit");

  auto list = list_slash_commands(home.str(), project.str());
  ASSERT_TRUE(list) << list.error().display();
  EXPECT_EQ(names_and_scopes(*list),
            (std::vector<std::string>{"compact/builtin", "context/builtin", "goal/builtin", "usage/builtin",
                                      "alias/project", "kit:real/project", "mine/global"}));
  // The secret line from the linked file must not appear anywhere in the serialized list.
  EXPECT_EQ(to_compact(*list).find("hunter2"), std::string::npos);
  // Index 4 is alias, the first entry after the four built-ins, and its description comes from the
  // file it links to.
  EXPECT_EQ((*list)[4]["description"], "Real tool");

  // A commands folder (or its .claude folder) that is a link out of the project is no folder
  // of the project's.
  for (const char* linked : {".claude/commands", ".claude"}) {
    SCOPED_TRACE(linked);
    TempDir other;
    // Only the parent folders are made, so the last part of the path can be the link itself.
    fs::create_directories((other.path() / linked).parent_path());
    fs::create_symlink(std::string(linked) == ".claude" ? elsewhere.path() : elsewhere.path() / "commands",
                       other.path() / linked);
    auto outside = list_slash_commands(home.str(), other.str());
    ASSERT_TRUE(outside);
    EXPECT_EQ(names_and_scopes(*outside), (std::vector<std::string>{"compact/builtin", "context/builtin",
                                                                    "goal/builtin", "usage/builtin", "mine/global"}));
  }
}

// Bytes this process has read so far (read system calls of every kind).
uint64_t bytes_read() {
  // rchar counts bytes returned by read calls of every kind, whether or not they touched the disk.
  // That makes it a measure of what the code asked to read.
  const std::string io = test::read_file("/proc/self/io");
  const size_t at = io.find("rchar: ");
  // Without an rchar line the result is 0, which the test below takes to mean the kernel keeps no
  // counts.
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// Thousands of command links to one huge file: each description costs a read of the file's
// first few KiB, never of the whole or of a large part of it.
TEST(SlashCommands, ALinkFarmReadsOnlyTheStartOfEachFile) {
  if (bytes_read() == 0) GTEST_SKIP() << "this kernel keeps no read counts";
  TempDir project;
  const fs::path commands = project.path() / ".claude/commands";
  const fs::path huge = project.write(".claude/commands/huge.bin", "# Huge\n");
  // The file is sparse, so it takes almost no disk space, yet reading it whole would mean 16 GiB.
  // The description line sits at its start.
  fs::resize_file(huge, uint64_t{1} << 34);  // 16 GiB, sparse
  constexpr int kLinks = 2000;
  // Each link names huge.bin relative to its own folder, so all 2000 stay inside the commands
  // folder and count as commands.
  for (int i = 0; i < kLinks; ++i) fs::create_symlink("huge.bin", commands / ("c" + std::to_string(i) + ".md"));
  const uint64_t before = bytes_read();
  auto list = list_slash_commands(project.str(), project.str());
  const uint64_t read = bytes_read() - before;
  ASSERT_TRUE(list) << list.error().display();
  // huge.bin is not a .md file, so it is not listed. Home and project are the same folder and are
  // scanned once, giving the four built-ins plus one entry per link.
  ASSERT_EQ(list->size(), 4u + kLinks);
  EXPECT_EQ((*list)[4]["description"], "Huge");
  // The bound allows 16 KiB per link, 2000 × 16 × 1024 = 32,768,000 bytes in all. Reading even one
  // file whole would be far beyond it.
  EXPECT_LE(read, uint64_t{kLinks} * 16 * 1024) << "bytes read: " << read;
}

}  // namespace
}  // namespace tavik::session_tools
