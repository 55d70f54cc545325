// `tavik history` on a fixture home: the listing of both agents' sessions as a table, a
// transcript found by the start of its id and shown oldest first, the errors a user meets, and
// text from the logs that would steer the terminal arriving as harmless characters.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cli/cli_process.hpp"
#include "core/json.hpp"
#include "support/engine_process.hpp"

namespace tavik::test {
namespace {

constexpr int64_t kMarch1At10 = 1740823200000;  // 2025-03-01T10:00:00Z
const char* kCodexId = "0199aaaa-bbbb-4ccc-8ddd-eeeeffff0000";

void set_mtime(const std::filesystem::path& p, int64_t ms) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The text with every run of spaces made one: the widths of date columns vary with today's date.
std::string squeezed(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != ' ' || out.empty() || out.back() != ' ') out += c;
  return out;
}

struct HistoryHome : ::testing::Test {
  TempDir dir;
  std::string home, profile;

  void SetUp() override {
    home = (dir.path() / "home").string();
    profile = (dir.path() / "profile").string();
    const std::string claude = read_file(fixture_source("history/claude-session.jsonl"));
    // Two Claude sessions around the Codex one (whose newest record is 10:05:02).
    set_mtime(dir.write("home/.claude/projects/-Users-me-my-app/newer.jsonl", claude), kMarch1At10 + 600'000);
    set_mtime(dir.write("home/.claude/projects/-Users-me-my-app/older.jsonl", claude), kMarch1At10);
    dir.write(std::string("home/.codex/sessions/2025/rollout-2025-03-01T10-00-00-") + kCodexId + ".jsonl",
              read_file(fixture_source("history/codex-rollout.jsonl")));
  }
  std::vector<std::string> args(std::vector<std::string> more) const {
    more.insert(more.end(), {"--home", home, "--profile", profile});
    return more;
  }
};

TEST_F(HistoryHome, ListsBothAgentsNewestFirstAsATable) {
  const CliRun r = run_cli(args({"history"}), {{"COLUMNS", "80"}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> rows;
  for (size_t start = 0, nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
    rows.push_back(r.out.substr(start, nl - start));
  ASSERT_EQ(rows.size(), 4u) << r.out;
  EXPECT_EQ(squeezed(rows[0]), "ID Agent Updated Msgs Project Title");
  // Newest first; ids shown by their first 8 characters.
  const std::vector<std::vector<std::string>> expected = {{"newer claude", "8 /Users/me/my.app Login bug"},
                                                          {"0199aaaa codex", "4 /work/proj Add tests"},
                                                          {"older claude", "8 /Users/me/my.app Login bug"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(squeezed(rows[i + 1]).starts_with(expected[i][0])) << rows[i + 1];
    EXPECT_TRUE(squeezed(rows[i + 1]).ends_with(expected[i][1])) << rows[i + 1];
  }

  // One agent: no agent column; --json is tavik's versioned object, the engine's sessions with
  // their times as ISO instants.
  const CliRun codex = run_cli(args({"history", "--agent", "codex", "--json"}));
  ASSERT_EQ(codex.status, 0) << codex.err;
  auto printed = try_parse_json(codex.out);
  ASSERT_TRUE(printed && printed->is_object()) << codex.out;
  EXPECT_EQ((*printed)["version"], 1);
  const Json& listed = (*printed)["sessions"];
  ASSERT_EQ(listed.size(), 1u) << codex.out;
  EXPECT_EQ(listed[0]["sessionId"], kCodexId);
  EXPECT_EQ(listed[0]["cwd"], "/work/proj");
  EXPECT_EQ(listed[0]["engine"], "codex");
  EXPECT_EQ(listed[0]["modified"], "2025-03-01T10:05:02.000Z") << codex.out;
  EXPECT_TRUE(listed[0]["messageCount"].is_number_integer());

  const CliRun project = run_cli(args({"history", "--agent", "claude", "--project", "/Users/me/my.app"}));
  ASSERT_EQ(project.status, 0) << project.err;
  EXPECT_TRUE(squeezed(project.out).starts_with("ID Updated Msgs Project Title\nnewer ")) << project.out;
  EXPECT_EQ(project.out.find("codex"), std::string::npos);
}

TEST_F(HistoryHome, ShowsATranscriptFoundByTheStartOfItsId) {
  const CliRun r = run_cli(args({"history", "show", "0199"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = r.out;
  // Header, then the turns in order with the tool call and the start of its result.
  EXPECT_TRUE(text.starts_with(std::string("Add tests\nCodex · ") + kCodexId + " · /work/proj\n")) << text;
  const std::vector<std::string> in_order = {"▶ You", "Add tests", "◆ Codex", "✻ Thinking about tests", "⏺ shell  ls",
                                             "⎿ file.txt", "Done", "▶ You", "Write docs", "◆ Codex", "Docs written"};
  size_t at = text.find('\n');
  for (const auto& piece : in_order) {
    const size_t found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << text;
    at = found + piece.size();
  }
}

// The transcript as JSON: the session and its blocks, every time an ISO instant, in order.
TEST_F(HistoryHome, ShowJsonGivesTheSessionAndItsBlocks) {
  const CliRun r = run_cli(args({"history", "show", "0199", "--json"}));
  ASSERT_EQ(r.status, 0) << r.err;
  auto shown = try_parse_json(r.out);
  ASSERT_TRUE(shown && shown->is_object()) << r.out;
  EXPECT_EQ((*shown)["version"], 1);
  EXPECT_EQ((*shown)["engine"], "codex");
  EXPECT_EQ((*shown)["sessionId"], kCodexId);
  EXPECT_EQ((*shown)["cwd"], "/work/proj");
  EXPECT_EQ((*shown)["title"], "Add tests");
  const Json& blocks = (*shown)["blocks"];
  ASSERT_TRUE(blocks.is_array() && !blocks.empty()) << r.out;
  std::vector<std::string> texts;
  for (const auto& b : blocks) {
    ASSERT_TRUE(b["ts"].is_string()) << b;
    EXPECT_TRUE(b["ts"].get<std::string>().starts_with("2025-03-01T10:0")) << b;
    EXPECT_TRUE(b["ts"].get<std::string>().ends_with("Z")) << b;
    texts.push_back(b.value("text", ""));
  }
  EXPECT_EQ(texts.front(), "Add tests");
  EXPECT_EQ(texts.back(), "Docs written");
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
}

// On a terminal the transcript goes through $PAGER; a pager that cannot start (not there, not a
// program, a shell command that finds nothing to run) leaves the text printed, not lost; a dumb
// terminal is not paged.
TEST_F(HistoryHome, APagerThatCannotStartFallsBackToPrinting) {
  dir.write("bin/not-a-program", "just text");
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{{"PAGER", "sed s/^/paged:/"}}, "paged:"},
      {{{"PAGER", dir.str() + "/no/such/pager"}}, "Docs written"},
      {{{"PAGER", "no-such-pager-anywhere -R"}}, "Docs written"},
      {{{"PAGER", dir.str() + "/bin/not-a-program"}}, "Docs written"},
      {{{"PAGER", "'" + dir.str() + "/no/such pager'"}}, "Docs written"},
      {{{"PAGER", "sed s/^/paged:/"}, {"TERM", "dumb"}}, "Add tests\r\n"},
  };
  for (const auto& [env, shown] : cases) {
    const CliRun r = run_cli_on_terminal(args({"history", "show", "0199"}), 100, env);
    EXPECT_EQ(r.status, 0) << env.at("PAGER");
    EXPECT_NE(r.out.find(shown), std::string::npos) << env.at("PAGER") << "\n" << r.out;
    if (shown != "paged:") {
      EXPECT_EQ(r.out.find("paged:"), std::string::npos) << env.at("PAGER") << "\n" << r.out;
    }
    if (env.count("TERM")) {
      EXPECT_EQ(r.out.find("\x1b["), std::string::npos) << r.out;
    }
  }
}

TEST_F(HistoryHome, ErrorsAreToldOnStandardErrorWithAStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"history", "show", "nosuch"}, 1, "tavik history show: no session matches 'nosuch'\n"},
      {{"history", "show"}, 2, "tavik history show: show needs a session ID (see 'tavik history')\nRun 'tavik history show --help' for usage.\n"},
      {{"history", "--agent", "gemini"}, 2,
       "tavik history: option --agent takes claude, codex or antigravity, not 'gemini'\nRun 'tavik history --help' for usage.\n"},
      {{"history", "--colour"}, 2, "tavik history: unknown option '--colour'; did you mean '--color'?\nRun 'tavik history --help' for usage.\n"},
      {{"history", "--full"}, 2, "tavik history: option --full is only for 'tavik history show'\nRun 'tavik history --help' for usage.\n"},
      {{"history", "shwo"}, 2, "tavik history: unexpected argument 'shwo'; did you mean 'show'?\nRun 'tavik history --help' for usage.\n"},
  };
  for (const auto& c : cases) {
    const CliRun r = run_cli(args(c.args));
    EXPECT_EQ(r.status, c.status) << c.args[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The start of an id is enough when only one session has it.
  const CliRun one = run_cli(args({"history", "show", "o", "--agent", "claude"}));
  EXPECT_EQ(one.status, 0) << one.err;
}

// A prompt in a log file that holds escape sequences (a title change, a colour, a bell) reaches
// the terminal as replacement characters, in the table and in the transcript alike; characters
// that reorder or hide text show by name; --json writes all of them as escapes.
TEST_F(HistoryHome, TextFromTheLogsNeverReachesTheTerminalAsControlSequences) {
  const std::string hostile = "\x1b]2;owned\x07 \x1b[31mred\x1b[0m \xC2\x9B" "2J \x7F \xE2\x80\xAE" "evil\xE2\x80\x8B";
  dir.write("home/.claude/projects/-work-x/evil.jsonl",
            to_compact(Json{{"type", "user"},
                            {"message", {{"role", "user"}, {"content", hostile}}},
                            {"cwd", "/work/x"},
                            {"timestamp", "2025-03-01T10:00:00Z"}}) +
                "\n");
  for (const auto& a : {std::vector<std::string>{"history", "--agent", "claude"},
                        std::vector<std::string>{"history", "show", "evil"}}) {
    const CliRun r = run_cli(args(a), {{"COLUMNS", "200"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x07'), std::string::npos);
    EXPECT_EQ(r.out.find("\xC2\x9B"), std::string::npos);
    EXPECT_NE(r.out.find("\xEF\xBF\xBD]2;owned\xEF\xBF\xBD \xEF\xBF\xBD[31mred"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\xE2\x80\xAE"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("<U+202E>evil<U+200B>"), std::string::npos) << r.out;
  }
  const CliRun json = run_cli(args({"history", "--agent", "claude", "--json"}));
  ASSERT_EQ(json.status, 0) << json.err;
  for (const char* raw : {"\x1b", "\x07", "\x7F", "\xC2\x9B", "\xE2\x80\xAE", "\xE2\x80\x8B"})
    EXPECT_EQ(json.out.find(raw), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(R"(\u009b2J \u007f \u202eevil\u200b)"), std::string::npos) << json.out;
  // Still the engine's value: the escapes read back as the characters.
  auto printed = try_parse_json(json.out);
  ASSERT_TRUE(printed && printed->contains("sessions")) << json.out;
  const Json& listed = (*printed)["sessions"];
  EXPECT_NE(json.out.find("evil"), std::string::npos);
  bool found = false;
  for (const auto& s : listed)
    if (s.value("firstPrompt", std::string()).find(hostile) != std::string::npos) found = true;
  EXPECT_TRUE(found) << json.out;
}

}  // namespace
}  // namespace tavik::test
