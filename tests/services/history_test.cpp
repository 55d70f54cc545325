/*
 * Exercises the history service, which reads the session logs that the "claude", "codex" and
 * "antigravity" engines leave under a home folder and turns them into session listings and
 * transcript blocks. Each test builds a temporary home, from fixture logs or from text made on the
 * spot, and points HistoryRoots::from_home at it. It then calls list_sessions for summaries, or
 * load_transcript and load_transcript_page for blocks. The text helpers and the claude
 * project-folder naming are checked on their own first. File times are set by hand because
 * listings are ordered by them, and a ListCache passed across calls keeps the message counts it
 * has learnt.
 */
#include "services/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/text.hpp"

#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"
#include "support/usage_home.hpp"

namespace tavik::history {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr int64_t kMarch1At10 = 1740823200000;  // 2025-03-01T10:00:00Z
// Used as the session file stem, which list_sessions reports as sessionId.
const char* kClaudeId = "5f0c7a58-1111-4222-8333-944455556666";
const char* kCodexId = "0199aaaa-bbbb-4ccc-8ddd-eeeeffff0000";
// Has the form the antigravity loader accepts; AntigravityBlocks shows a malformed id being
// refused.
const char* kAgyId = "0a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d";

// Reads a log from the history/ fixture folder so it can be copied into a temporary home; the real
// logs of the machine are never read.
std::string fixture(std::string_view name) {
  return test::read_file(test::fixture_source(std::string("history/") + std::string(name)));
}

// Splits milliseconds into seconds and nanoseconds, e.g. 1740823260500 gives tv_sec 1740823260 and
// tv_nsec 500'000'000, and sets both access and modification time.
void set_mtime(const fs::path& p, int64_t ms) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1'000'000;
  // A failed ASSERT here returns only from this helper, not from the calling test, though the test
  // is still marked failed.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// A home with one session of each agent, copied from the fixture logs.
struct Home {
  // Declared before roots so it is built first, since members are initialised in declaration order
  // and roots reads dir.str().
  TempDir dir;
  // Dereferenced directly: the test assumes from_home succeeds for a fresh temporary folder.
  HistoryRoots roots = *HistoryRoots::from_home(dir.str());
  fs::path claude_file, codex_file;
  Home() {
    // The folder name is what claude_project_key gives for "/Users/me/my.app", so lookups by that
    // cwd find the file by name alone.
    claude_file = dir.write(std::string(".claude/projects/-Users-me-my-app/") + kClaudeId + ".jsonl",
                            fixture("claude-session.jsonl"));
    // One minute after kMarch1At10, which the claude summary must report as modified.
    set_mtime(claude_file, kMarch1At10 + 60'000);
    // The id ends the rollout name, which is where file_id takes it from; no time is set, so the
    // file keeps its write time.
    codex_file = dir.write(std::string(".codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-") + kCodexId + ".jsonl",
                           fixture("codex-rollout.jsonl"));
    // The session id is the folder name under brain/, not the file name.
    dir.write(std::string(".gemini/antigravity-cli/brain/") + kAgyId + "/.system_generated/logs/transcript.jsonl",
              fixture("antigravity-transcript.jsonl"));
  }
};

// Blocks without their random ids, as [role, kind, text, label] (+ providerTurnId when set).
Json shape(const Json& blocks) {
  // Rows keep order, so a comparison with the expected JSON checks both content and sequence.
  Json out = Json::array();
  for (const auto& b : blocks) {
    // Block ids are random, so only their prefix and length are checked before they are dropped
    // from the row.
    EXPECT_TRUE(b["id"].get<std::string>().starts_with("native-hist-"));
    // 12 is the length of "native-hist-", leaving a 36-character random part.
    EXPECT_EQ(b["id"].get<std::string>().size(), 12u + 36u);
    EXPECT_TRUE(b["toolUseId"].is_null());
    Json row = {b["role"], b["kind"], b["text"], b["label"]};
    // Turn ids are appended only when present, so expected rows with five entries mark blocks that
    // carry one.
    if (b.contains("providerTurnId")) row.push_back(b["providerTurnId"]);
    out.push_back(row);
  }
  return out;
}

// Each case gives the input, the strip_system result and the clean_codex result. clean_codex also
// drops the AGENTS.md preamble, environment_context even when unclosed, the text before "## My
// request for Codex:" and image elements. Both keep the inner text of status and task-id tags and
// fold four newlines into one blank line.
TEST(HistoryText, SystemElementsAndCodexPreamblesAreRemoved) {
  struct Case {
    std::string in, strip, codex;
  } cases[] = {
      {"  hello  ", "hello", "hello"},
      {"<system-reminder>x</system-reminder>", "", ""},
      {"Fix <system-reminder a=1>x\ny</system-reminder> it", "Fix  it", "Fix  it"},
      {"\n <task-notification>never closed\nmore", "", ""},
      {"keep <system-reminder>unclosed", "keep <system-reminder>unclosed", "keep <system-reminder>unclosed"},
      {"a<status>done</status>b<task-id>7</task-id>", "adoneb7", "adoneb7"},
      {"a\n\n\n\nb", "a\n\nb", "a\n\nb"},
      {"# AGENTS.md instructions for /p\n<INSTRUCTIONS>x</INSTRUCTIONS>\n  Do it", "# AGENTS.md instructions for /p\n<INSTRUCTIONS>x</INSTRUCTIONS>\n  Do it", "Do it"},
      {"<environment_context>cwd</environment_context>", "<environment_context>cwd</environment_context>", ""},
      {"<environment_context>cwd", "<environment_context>cwd", ""},
      {"intro\n## My request for Codex:\n  the ask  ", "intro\n## My request for Codex:\n  the ask", "the ask"},
      {"see <image name=[Image #1] x>data\n</image> this", "see <image name=[Image #1] x>data\n</image> this", "see  this"},
  };
  for (const auto& c : cases) {
    // The input is printed on failure so a broken case is easy to find.
    EXPECT_EQ(strip_system(c.in), c.strip) << c.in;
    EXPECT_EQ(clean_codex(c.in), c.codex) << c.in;
  }
  // Only the trimmed USER_REQUEST body survives; the metadata element after it is removed.
  EXPECT_EQ(agy_user("<USER_REQUEST>\n  Plan\n</USER_REQUEST><ADDITIONAL_METADATA>m</ADDITIONAL_METADATA>"), "Plan");
  // The settings element is cut out in place, leaving the two spaces that surrounded it.
  EXPECT_EQ(agy_user("plain <USER_SETTINGS_CHANGE>s</USER_SETTINGS_CHANGE> text"), "plain  text");
}

// A string is returned untouched. An array joins its strings and "text" fields, skipping the image
// item and the number, and the result has no outer spaces. Any other value gives "".
TEST(HistoryText, ValuesToText) {
  EXPECT_EQ(text(Json(" as is ")), " as is ");
  EXPECT_EQ(text(Json::parse(R"([" a", {"text": "b"}, {"type": "image"}, 3, "c "])")), "abc");
  EXPECT_EQ(text(Json(5)), "");
  // payload_text takes "message" before "text" and "text" before "content"; content arrays go
  // through the same joining as text.
  EXPECT_EQ(payload_text(Json::parse(R"({"message": "m", "text": "t"})")), "m");
  EXPECT_EQ(payload_text(Json::parse(R"({"text": "t", "content": "c"})")), "t");
  EXPECT_EQ(payload_text(Json::parse(R"({"content": [{"text": "c"}]})")), "c");
  EXPECT_EQ(stringify(Json("s")), "s");
  // Non-string values are pretty-printed with a two-space indent.
  EXPECT_EQ(stringify(Json::parse(R"({"a":1})")), "{\n  \"a\": 1\n}");
}

// Integers pass through, negatives included. ISO strings may carry fractions, offsets or lowercase
// t and z: 12:30+02:30 is 10:00 UTC, the same instant as kMarch1At10, and ".25" adds 250 ms.
// Impossible dates, bare dates, fractional numbers and null give 0.
TEST(HistoryValues, StampsAndFileIds) {
  struct Case {
    Json value;
    int64_t ms;
  } cases[] = {
      {Json(1234), 1234},
      {Json(-5), -5},
      {Json("2025-03-01T10:00:00Z"), kMarch1At10},
      {Json("2025-03-01T10:00:00.25Z"), kMarch1At10 + 250},
      {Json("2025-03-01T12:30:00+02:30"), kMarch1At10},
      {Json("2025-03-01t10:00:00z"), kMarch1At10},
      {Json("2025-02-29T10:00:00Z"), 0},  // not a leap year
      {Json("2025-03-01"), 0},
      {Json(1.5), 0},
      {Json(nullptr), 0},
  };
  // Dumping the value on failure shows which input broke.
  for (const auto& c : cases) EXPECT_EQ(stamp(c.value), c.ms) << c.value.dump();

  // The trailing id is taken as written, uppercase kept; a name without one loses only the
  // "rollout-" prefix and the extension, and any other file gives its stem.
  EXPECT_EQ(file_id("/x/rollout-2025-03-01T10-00-00-0199AAAA-bbbb-4ccc-8ddd-eeeeffff0000.jsonl"),
            "0199AAAA-bbbb-4ccc-8ddd-eeeeffff0000");
  EXPECT_EQ(file_id("/x/rollout-2025-03-01-named.jsonl"), "2025-03-01-named");
  EXPECT_EQ(file_id("/x/plain.jsonl"), "plain");
}

// Each character that is not a letter or digit becomes '-', so "/Users/me/my.app" gives
// "-Users-me-my-app".
TEST(ClaudeProjects, KeysNamesAndResolution) {
  EXPECT_EQ(claude_project_key("/Users/me/my.app"), "-Users-me-my-app");
  EXPECT_EQ(claude_project_key("/a b/\xF0\x9F\x98\x80"), "-a-b---");  // an emoji is two code units
  // Longer than 200: cut, then the base-36 string hash of the path.
  EXPECT_EQ(claude_project_key("/" + std::string(250, 'a')), "-" + std::string(199, 'a') + "-feo44x");

  // "café" written composed (NFC) finds the folder Claude made from the decomposed (NFD) form.
  const std::string nfc = "/Users/me/caf\xC3\xA9", nfd = "/Users/me/cafe\xCC\x81";
  // Four candidates: the composed and decomposed forms, each with non-ASCII text turned to dashes
  // per UTF-16 unit (é composed gives one dash) and kept raw.
  auto names = claude_project_names(nfc);
  EXPECT_EQ(names, (std::vector<std::string>{"-Users-me-caf-", "-Users-me-caf\xC3\xA9", "-Users-me-cafe-",
                                             "-Users-me-cafe\xCC\x81"}));
  // A separate empty home, so only the folders this test makes exist.
  TempDir home;
  auto roots = *HistoryRoots::from_home(home.str());
  // Only the decomposed-form folder exists, so resolution has to try candidates past the first.
  fs::create_directories(roots.claude / "-Users-me-cafe-");
  EXPECT_EQ(resolve_claude_project(roots, nfc), roots.claude / "-Users-me-cafe-");

  // A folder whose name does not follow the rule is found by the cwd its newest session records,
  // compared after composition; a folder whose session names another cwd is not.
  home.write(".claude/projects/zz-other/a.jsonl", "{\"cwd\":\"/elsewhere\"}\n");
  // The unparsable first line is skipped and the cwd is read from a later record, matching the
  // composed query after composition; zz-other records /elsewhere and is not chosen.
  home.write(".claude/projects/renamed/b.jsonl", "garbage\n{\"type\":\"x\",\"cwd\":\"" + nfd + "/sub\"}\n");
  EXPECT_EQ(resolve_claude_project(roots, nfc + "/sub"), roots.claude / "renamed");
  // Neither a name nor a recorded cwd matches, so the result is empty rather than an error.
  EXPECT_EQ(resolve_claude_project(roots, "/nowhere"), std::nullopt);
}

TEST(ListSessions, ClaudeSummaryFromTheFixtureLog) {
  Home home;
  // Listing by project cwd resolves the folder as above and summarises each session file in it.
  auto list = list_sessions(home.roots, "claude", std::string("/Users/me/my.app"));
  ASSERT_TRUE(list);
  // firstPrompt keeps "<b>login</b>" because only system elements are stripped, not every tag.
  Json expected = Json::array({Json::object({{"engine", "claude"},
                                             {"sessionId", kClaudeId},
                                             {"cwd", "/Users/me/my.app"},
                                             {"title", "Login bug"},
                                             {"firstPrompt", "Fix the <b>login</b> bug"},
                                             {"lastPrompt", "Second prompt"},
                                             {"messageCount", 8},
                                             {"modified", kMarch1At10 + 60'000},
                                             {"gitBranch", "main"},
                                             // the last assistant model, sidechains included;
                                             // "<synthetic>" is not a model
                                             {"model", "claude-haiku"}})});
  EXPECT_EQ(*list, expected);
  // Without a project every folder is listed; an unknown project lists nothing.
  EXPECT_EQ(list_sessions(home.roots, "claude", std::nullopt)->size(), 1u);
  EXPECT_TRUE(list_sessions(home.roots, "claude", std::string("/unknown"))->empty());
  // A relative project path is refused with an error instead of being resolved.
  EXPECT_EQ(list_sessions(home.roots, "claude", std::string("rel")).error().display(), "Unsafe absolute file path");
  EXPECT_EQ(list_sessions(home.roots, "gemini", std::nullopt).error().display(), "Invalid provider");
  // "antigravity" is accepted, yet its listing is empty here although Home holds one of its
  // transcripts.
  EXPECT_TRUE(list_sessions(home.roots, "antigravity", std::nullopt)->empty());
}

TEST(ListSessions, CodexSummaryCountsARepeatedPromptOnce) {
  Home home;
  auto list = list_sessions(home.roots, "codex", std::nullopt);
  ASSERT_TRUE(list);
  // cwd and model come from the log, and gitBranch is null because the rollout gives none.
  Json expected = Json::array({Json::object({{"engine", "codex"},
                                             {"sessionId", kCodexId},
                                             {"cwd", "/work/proj"},
                                             {"title", "Add tests"},
                                             {"firstPrompt", "Add tests"},
                                             {"lastPrompt", "Write docs"},
                                             {"messageCount", 4},
                                             {"modified", kMarch1At10 + 302'000},
                                             {"gitBranch", nullptr},
                                             {"model", "gpt-5"}})});
  EXPECT_EQ(*list, expected);
}

TEST(ListSessions, UntitledLargeAndNewestFirst) {
  TempDir dir;
  auto roots = *HistoryRoots::from_home(dir.str());
  // No title and no prompt.
  auto bare = dir.write(".claude/projects/p/bare.jsonl", "{\"type\":\"assistant\",\"message\":{\"content\":[]}}\n");
  set_mtime(bare, 1000);
  // Larger than both edges together: the edges give the prompts, a scan of the whole the count.
  std::string big = "{\"type\":\"user\",\"message\":{\"content\":\"first\"}}\n";
  // Each filler is an assistant record of about 1 KB; they are added until the file passes twice
  // 196'608 bytes, the size of one edge read, plus a margin.
  const std::string filler = "{\"type\":\"assistant\",\"message\":{\"content\":\"" + std::string(1000, 'x') + "\"}}\n";
  while (big.size() < 2 * 196'608 + 10'000) big += filler;
  big += "{\"type\":\"user\",\"message\":{\"content\":\"last\"}}\n";
  auto large = dir.write(".claude/projects/q/large.jsonl", big);
  // Newer than bare, so it must come first.
  set_mtime(large, 2000);
  // Every record ends in a newline, so this counts all of them, the assistant fillers included,
  // which is the count expected for this file.
  const int64_t records = static_cast<int64_t>(std::count(big.begin(), big.end(), '\n'));
  auto list = list_sessions(roots, "claude", std::nullopt);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["sessionId"], "large");
  EXPECT_EQ((*list)[0]["messageCount"], records);  // was -1: too large to be read whole
  EXPECT_EQ((*list)[0]["firstPrompt"], "first");
  EXPECT_EQ((*list)[0]["lastPrompt"], "last");
  EXPECT_EQ((*list)[1]["title"], "(untitled session)");
  // With no cwd in the log, the project folder name "p" is reported instead.
  EXPECT_EQ((*list)[1]["cwd"], "p");  // the folder's name when the log names no directory
  EXPECT_EQ((*list)[1]["model"], nullptr);
}

// Prompts after the first are cleaned only as far as the last one needs: what follows the last
// real prompt (system text only, a slash command, a tool result, a repeat) never replaces it, in
// a file read whole and in one read at its edges.
TEST(ListSessions, LastPromptIsTheLastRealOneWhateverFollows) {
  // Wraps raw JSON content, a string or an array, in a user record.
  auto claude_user = [](const std::string& content) {
    return "{\"type\":\"user\",\"message\":{\"content\":" + content + "},\"timestamp\":\"2025-03-01T10:00:00Z\"}\n";
  };
  // Pads the second to two digits, so 5 gives "05" and 30 gives "30".
  auto codex_prompt = [](const std::string& text, int second) {
    return "{\"timestamp\":\"2025-03-01T10:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second) +
           ".000Z\",\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":\"" + text + "\"}}\n";
  };
  const std::string claude_filler =
      "{\"type\":\"assistant\",\"message\":{\"content\":\"" + std::string(1000, 'x') + "\"}}\n";
  const std::string codex_filler =
      "{\"timestamp\":\"2025-03-01T10:00:20.000Z\",\"type\":\"response_item\",\"payload\":{\"type\":\"reasoning\","
      "\"summary\":\"" + std::string(1000, 'x') + "\"}}\n";
  // The small pass reads each file whole; the large pass pushes the files past the edge size so
  // only their edges are read for prompts.
  for (bool large : {false, true}) {
    TempDir dir;
    auto roots = *HistoryRoots::from_home(dir.str());
    // "two" carries a system reminder but still has real text, so it stays a prompt; it is
    // followed by "three" below.
    std::string claude = claude_user("\"one\"") + claude_user("\"two <system-reminder>x</system-reminder>\"");
    std::string codex = codex_prompt("one", 1);
    // Counted so the expected claude message count can include the filler records.
    int64_t fillers = 0;
    while (large && claude.size() < 2 * 196'608) {
      claude += claude_filler;
      ++fillers;
    }
    while (large && codex.size() < 2 * 196'608) codex += codex_filler;
    // None of these four may become the last prompt: reminder-only text, a slash command and a
    // tool result.
    claude += claude_user("\"three\"") + claude_user("\"<system-reminder>only this</system-reminder>\"") +
              claude_user("\"<command-name>/clear</command-name>\"") +
              claude_user("[{\"type\":\"tool_result\",\"content\":\"out\"}]");
    // The repeat of "three" is one second later, so it counts once; environment_context becomes
    // empty after clean_codex.
    codex += codex_prompt("three", 30) + codex_prompt("three", 31) +
             codex_prompt("<environment_context>cwd</environment_context>", 32);
    dir.write(".claude/projects/p/s.jsonl", claude);
    dir.write(".codex/sessions/rollout-2025-03-01T10-00-00-" + std::string(kCodexId) + ".jsonl", codex);
    // claude expects 6 + fillers, the six user records and each filler; codex expects 2, "one" and
    // "three" with its repeat merged.
    for (const char* engine : {"claude", "codex"}) {
      auto list = list_sessions(roots, engine, std::nullopt);
      ASSERT_TRUE(list);
      ASSERT_EQ(list->size(), 1u);
      const Json& summary = (*list)[0];
      EXPECT_EQ(summary["firstPrompt"], "one") << engine << large;
      EXPECT_EQ(summary["lastPrompt"], "three") << engine << large;
      // Claude counts every user record; Codex counts prompts, a repeat once.
      EXPECT_EQ(summary["messageCount"], engine == std::string("claude") ? 6 + fillers : 2) << engine;
    }
  }
}

// Files are summarized on several threads; the list keeps the newest-first order of the files.
TEST(ListSessions, ManyFilesKeepTheirOrder) {
  // Thirty sessions spread over four folders with times one second apart, so s29 is the newest
  // whatever its folder.
  TempDir dir;
  auto roots = *HistoryRoots::from_home(dir.str());
  for (int i = 0; i < 30; ++i) {
    auto file = dir.write(".claude/projects/p" + std::to_string(i % 4) + "/s" + std::to_string(i) + ".jsonl",
                          "{\"type\":\"user\",\"message\":{\"content\":\"prompt " + std::to_string(i) + "\"}}\n");
    set_mtime(file, kMarch1At10 + i * 1000);
  }
  auto list = list_sessions(roots, "claude", std::nullopt);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 30u);
  for (int k = 0; k < 30; ++k) {
    // Position k must hold s(29 - k), which checks that results gathered on several threads keep
    // the file order.
    EXPECT_EQ((*list)[k]["sessionId"], "s" + std::to_string(29 - k));
    EXPECT_EQ((*list)[k]["firstPrompt"], "prompt " + std::to_string(29 - k));
  }
}

// Every session of a realistic home lists with its message count, the large ones (read at their
// edges for the summary) included; the counts learnt are kept by size and time for the next
// listing, and a log that grew is counted again.
TEST(ListSessions, EverySessionOfARealisticHomeHasItsMessageCount) {
  TempDir dir;
  test::UsageHomeShape shape;
  // Ten days after kMarch1At10, at 86'400'000 ms a day.
  shape.now_ms = kMarch1At10 + 10LL * 86'400'000;
  shape.days = 4;
  shape.projects = 3;
  shape.turns_min = 8;
  shape.turns_max = 40;
  // Large tool outputs push some logs past the edge size so both read paths are exercised.
  shape.tool_output_bytes = 6000;
  const test::UsageHome generated = test::generate_usage_home(dir.path(), shape);
  auto roots = *HistoryRoots::from_home(dir.str());
  // Shared by both passes; the second pass must give the same summaries from the learnt counts.
  ListCache cache;
  int large = 0;
  // The first call fills the cache; the second must return the same counts from it.
  for (int call = 0; call < 2; ++call) {
    std::map<std::string, Json> listed;
    for (const char* engine : {"claude", "codex"}) {
      auto list = list_sessions(roots, engine, std::nullopt, &cache);
      ASSERT_TRUE(list);
      // Keyed by session id across both engines, so ids must not repeat between engines.
      for (const Json& s : *list) listed[s["sessionId"].get<std::string>()] = s;
    }
    ASSERT_EQ(listed.size(), generated.sessions.size());
    for (const auto& session : generated.sessions) {
      SCOPED_TRACE(session.file.string());
      const Json& summary = listed.at(session.id);
      EXPECT_EQ(summary["messageCount"], session.messages);
      // The expected last prompt is cut to 240 UTF-16 units, as the listing does.
      EXPECT_EQ(summary["lastPrompt"], utf16_prefix(session.last_prompt, 240));
      // Counted on the first pass only, so each large file is counted once.
      if (call == 0) large += fs::file_size(session.file) > 2 * 196'608;
    }
  }
  // More than two logs must take the edge-read path, or the check above would prove little.
  EXPECT_GT(large, 2);
  // The cache must have kept counts for the claude sessions it listed.
  EXPECT_FALSE(cache.claude.empty());
  // A log that grows is counted again, although its edges would not show it.
  const auto& grown = *std::find_if(generated.sessions.begin(), generated.sessions.end(), [](const auto& s) {
    return s.engine == "claude" && fs::file_size(s.file) > 2 * 196'608;
  });
  // The new records go in near the middle, so neither edge changes and only the cached size and
  // time can reveal the growth.
  std::string body = test::read_file(grown.file);
  const size_t middle = body.find('\n', body.size() / 2) + 1;
  // Two records are inserted, and the expected count rises by exactly one.
  body.insert(middle, "{\"type\":\"assistant\",\"message\":{\"content\":[]}}\n{\"type\":\"user\",\"isSidechain\":true}\n");
  // Rewriting the file changes its size, so the cached count no longer matches.
  dir.write(fs::relative(grown.file, dir.path()).string(), body);
  auto list = list_sessions(roots, "claude", std::nullopt, &cache);
  ASSERT_TRUE(list);
  for (const Json& s : *list)
    if (s["sessionId"] == grown.id) {
      // Only the grown session is checked; the others keep their cached counts.
      EXPECT_EQ(s["messageCount"], grown.messages + 1);
    }
}

// The sessions the engine's own title runs leave (the agent run once in a private temporary
// folder) are no sessions of the user's.
TEST(ListSessions, TitleRunsAreNotListed) {
  TempDir dir;
  auto roots = *HistoryRoots::from_home(dir.str());
  const std::string record = "{\"type\":\"user\",\"message\":{\"content\":\"You are labeling a chat session\"}}\n";
  // Both folder forms come from temporary paths holding "tavik-title-", one under /tmp and one
  // under /private/var/folders, and both must be left out.
  dir.write(".claude/projects/-tmp-tavik-title-4242-1742470000000000000-3/a.jsonl", record);
  dir.write(".claude/projects/-private-var-folders-ab-T-tavik-title-9-8-7/b.jsonl", record);
  dir.write(".claude/projects/-work-app/c.jsonl", "{\"type\":\"user\",\"message\":{\"content\":\"Real work\"}}\n");
  auto list = list_sessions(roots, "claude", std::nullopt);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["sessionId"], "c");
  // Even asking for that cwd directly lists nothing.
  EXPECT_TRUE(list_sessions(roots, "claude", std::string("/tmp/tavik-title-4242-1742470000000000000-3"))->empty());
}

// What the tools gave back shows as text: Claude's tool results, and Codex's command output
// without the JSON it is wrapped in; Codex's freeform patches with their results; the notice
// Codex leaves after an interrupt is a notice, never the user's prompt.
TEST(TranscriptPage, ToolResultsPatchesAndNoticesAsTheAgentsWroteThem) {
  TempDir dir;
  auto roots = *HistoryRoots::from_home(dir.str());
  // Builds a user record whose content is the given value, so tool results can be written as user
  // content.
  auto claude_line = [](const Json& content) {
    return to_compact(Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}},
                           {"timestamp", "2025-03-01T10:00:00Z"}}) + "\n";
  };
  // The second result has is_error set and array content, which must come back as its text
  // labelled "error".
  dir.write(".claude/projects/-p/s.jsonl",
            claude_line(Json::array({{{"type", "tool_result"}, {"tool_use_id", "a"}, {"content", "plain output"}}})) +
                claude_line(Json::array({{{"type", "tool_result"}, {"tool_use_id", "b"}, {"is_error", true},
                                          {"content", Json::array({{{"type", "text"}, {"text", "Exit code 1"}}})}}})) +
                claude_line("Thanks"));
  EXPECT_EQ(shape(*load_transcript(roots, "claude", std::nullopt, "s")), Json::parse(R"([
    ["tool", "tool_result", "plain output", null],
    ["tool", "tool_result", "Exit code 1", "error"],
    ["user", "text", "Thanks", null]
  ])"));

  // Same zero padding as codex_prompt; the payload is written as compact JSON.
  auto codex_line = [](int second, const char* type, const Json& payload) {
    return to_compact(Json{{"timestamp", "2025-03-01T10:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second) + ".000Z"},
                           {"type", type}, {"payload", payload}}) + "\n";
  };
  // With a provenance the item carries the metadata that marks who wrote it; nullptr leaves the
  // item plain.
  auto user_item = [](const std::string& text, const char* provenance) {
    Json item = {{"type", "message"}, {"role", "user"}, {"content", Json::array({{{"type", "input_text"}, {"text", text}}})}};
    if (provenance)
      item["internal_chat_message_metadata_passthrough"] = {
          {"content_item_kinds", Json::array({"generic"})},
          {"content_item_metadata", Json::array({{{"provenance", {{"type", provenance}}}}})}};
    return item;
  };
  const std::string aborted = "<turn_aborted>\nThe previous turn was interrupted on purpose.\n</turn_aborted>";
  // The harness environment_context item vanishes, while the interrupt notice appears three ways
  // (harness, plain user and developer role) and must become a turn_aborted notice each time.
  // Command and patch outputs are unwrapped from their "output" field.
  dir.write(std::string(".codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-") + kCodexId + ".jsonl",
            codex_line(1, "session_meta", {{"id", kCodexId}, {"cwd", "/w"}}) +
                codex_line(2, "response_item", user_item("Make notes", "user")) +
                codex_line(3, "response_item", {{"type", "function_call"}, {"name", "exec_command"}, {"arguments", "{\"cmd\":\"ls\"}"}, {"call_id", "c1"}}) +
                codex_line(4, "response_item", {{"type", "function_call_output"}, {"call_id", "c1"},
                                                {"output", "{\"output\":\"a.txt\\nb.txt\\n\",\"metadata\":{\"exit_code\":0}}"}}) +
                codex_line(5, "response_item", {{"type", "custom_tool_call"}, {"name", "apply_patch"}, {"call_id", "c2"},
                                                {"input", "*** Begin Patch\n*** Add File: notes.txt\n+hi\n*** End Patch\n"}}) +
                codex_line(6, "response_item", {{"type", "custom_tool_call_output"}, {"call_id", "c2"},
                                                {"output", "{\"output\":\"Success. Updated the following files:\\nA notes.txt\\n\",\"metadata\":{\"exit_code\":0}}"}}) +
                codex_line(7, "response_item", user_item(aborted, "harness")) +
                codex_line(8, "response_item", user_item("<environment_context>x</environment_context>", "harness")) +
                codex_line(9, "response_item", user_item(aborted, nullptr)) +
                codex_line(10, "response_item", {{"type", "message"}, {"role", "developer"}, {"content", Json::array({{{"type", "input_text"}, {"text", aborted}}})}}));
  EXPECT_EQ(shape(*load_transcript(roots, "codex", std::nullopt, kCodexId)), Json::parse(R"([
    ["user", "text", "Make notes", null],
    ["assistant", "tool_use", "{\"cmd\":\"ls\"}", "exec_command"],
    ["tool", "tool_result", "a.txt\nb.txt\n", null],
    ["assistant", "tool_use", "*** Begin Patch\n*** Add File: notes.txt\n+hi\n*** End Patch\n", "apply_patch"],
    ["tool", "tool_result", "Success. Updated the following files:\nA notes.txt\n", null],
    ["tool", "text", "The previous turn was interrupted on purpose.", "turn_aborted"],
    ["tool", "text", "The previous turn was interrupted on purpose.", "turn_aborted"],
    ["tool", "text", "The previous turn was interrupted on purpose.", "turn_aborted"]
  ])"));
  // Notices and harness items are no prompts, so only "Make notes" is counted.
  auto list = list_sessions(roots, "codex", std::nullopt);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0]["lastPrompt"], "Make notes");  // was the interrupt notice
  EXPECT_EQ((*list)[0]["messageCount"], 1);
}

// A rollout the real Codex 0.171.0 wrote (gpt-5.5 against the scripted model service): a patch
// through the freeform patch tool, a command interrupted by the user, an answer.
TEST(TranscriptPage, ARealCodexRolloutReadsBackAsItHappened) {
  TempDir dir;
  auto roots = *HistoryRoots::from_home(dir.str());
  const std::string id = "01a27277-ee18-7c43-831b-97b96d434d04";
  dir.write(".codex/sessions/2026/12/14/rollout-2026-12-14T02-53-11-" + id + ".jsonl", fixture("codex-real-rollout.jsonl"));
  // Later rows carry turn ids recorded by the agent; they are erased below before comparing.
  Json got = shape(*load_transcript(roots, "codex", std::nullopt, id));
  for (auto& row : got)
    if (row.size() > 4) row.erase(4);  // the agent's own turn ids
  // Here the patch result keeps its exit code and wall time header, unlike the wrapped output in
  // the test above.
  EXPECT_EQ(got, Json::parse(R"([
    ["user", "text", "Write the note.", null],
    ["assistant", "tool_use", "*** Begin Patch\n*** Add File: notes.txt\n+remember the milk\n*** End Patch\n", "apply_patch"],
    ["tool", "tool_result", "Exit code: 0\nWall time: 0 seconds\nOutput:\nSuccess. Updated the following files:\nA notes.txt\n", null],
    ["assistant", "text", "Patched.", null],
    ["user", "text", "Wait for a while.", null],
    ["assistant", "tool_use", "{\"cmd\":\"sleep 30\"}", "exec_command"],
    ["tool", "tool_result", "Wall time: 0.4 seconds\naborted by user", null],
    ["tool", "text", "The user interrupted the previous turn on purpose. Any running unified exec processes may still be running in the background. If any tools/commands were aborted, they may have partially executed.", "turn_aborted"],
    ["user", "text", "Say you are done.", null],
    ["assistant", "text", "Done.", null]
  ])")) << got.dump(1);
  auto list = list_sessions(roots, "codex", std::nullopt);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["sessionId"], id);
  EXPECT_EQ((*list)[0]["firstPrompt"], "Write the note.");
  EXPECT_EQ((*list)[0]["lastPrompt"], "Say you are done.");
  // Five, for three prompts and two more records the summary counts in this rollout.
  EXPECT_EQ((*list)[0]["messageCount"], 5);
  // The model is read from the rollout itself.
  EXPECT_EQ((*list)[0]["model"], "gpt-5.5");
}

TEST(TranscriptPage, ClaudeBlocks) {
  Home home;
  // A nullopt cursor starts at the end of the file.
  auto page = load_transcript_page(home.roots, "claude", std::string("/Users/me/my.app"), kClaudeId, std::nullopt);
  ASSERT_TRUE(page);
  // Everything fit in one page, so there is no earlier page to ask for.
  EXPECT_EQ(page->before, std::nullopt);
  // The /clear command shows in the transcript as user text even though it is never a prompt in
  // the summary.
  Json expected = Json::parse(R"([
    ["user", "text", "<command-name>/clear</command-name>", null],
    ["user", "text", "Fix the <b>login</b> bug", null],
    ["assistant", "thinking", "Look at auth", null],
    ["assistant", "text", "Checking.", null],
    ["assistant", "tool_use", "{\n  \"file_path\": \"/Users/me/my.app/auth.ts\"\n}", "Read"],
    ["tool", "tool_result", "export {}", null],
    ["assistant", "text", "No response requested.", null],
    ["user", "text", "Second prompt", null]
  ])");
  EXPECT_EQ(shape(page->blocks), expected);
  // The second block's log time is 5.25 s after kMarch1At10.
  EXPECT_EQ(page->blocks[1]["ts"], kMarch1At10 + 5'250);
  // Found without a project too, by looking through every folder.
  EXPECT_EQ(load_transcript(home.roots, "claude", std::nullopt, kClaudeId)->size(), 8u);
}

TEST(TranscriptPage, CodexTurnsAndTheDuplicateUserText) {
  Home home;
  auto page = load_transcript_page(home.roots, "codex", std::string("/work/proj"), kCodexId, std::nullopt);
  ASSERT_TRUE(page);
  // Blocks of the first turn carry the turn id "t1"; the prompt logged twice appears once.
  Json expected = Json::parse(R"([
    ["user", "text", "Add tests", null, "t1"],
    ["assistant", "thinking", "Thinking about tests", null, "t1"],
    ["assistant", "tool_use", "{\"cmd\":\"ls\"}", "shell", "t1"],
    ["tool", "tool_result", "file.txt", null, "t1"],
    ["assistant", "tool_use", "{\"file_path\":\"/work/proj/shot.png\"}", "Read", "t1"],
    ["assistant", "text", "Done", null, "t1"],
    ["user", "text", "Write docs", null],
    ["assistant", "text", "Docs written", null]
  ])");
  EXPECT_EQ(shape(page->blocks), expected);

  // A rollout whose name carries no UUID is found by its session_meta record.
  home.dir.write(".codex/sessions/rollout-old.jsonl",
                 "{\"type\":\"session_meta\",\"payload\":{\"id\":\"legacy-1\"}}\n"
                 "{\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":\"hi\"}}\n");
  // The lookup by id falls back to reading session_meta when no file name holds the id.
  EXPECT_EQ(shape(*load_transcript(home.roots, "codex", std::nullopt, "legacy-1")),
            Json::parse(R"([["user", "text", "hi", null]])"));
}

// The same prompt logged twice (as the event and as the message) counts once only when the two
// records are close in time. Log times can be any 64-bit numbers; two at opposite ends are far
// apart, and telling so must not overflow.
TEST(TranscriptPage, CodexRepeatsAtExtremeTimesAreTwoPrompts) {
  TempDir dir;
  auto roots = *HistoryRoots::from_home(dir.str());
  // The two times are near the opposite int64 limits, so their difference cannot be held in an
  // int64; the records must still count as far apart.
  dir.write(std::string(".codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-") + kCodexId + ".jsonl",
            "{\"timestamp\":-9223372036854775807,\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":\"hi\"}}\n"
            "{\"timestamp\":9223372036854775807,\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":\"user\","
            "\"content\":[{\"type\":\"input_text\",\"text\":\"hi\"}]}}\n");
  EXPECT_EQ(shape(*load_transcript(roots, "codex", std::nullopt, kCodexId)),
            Json::parse(R"([["user", "text", "hi", null], ["user", "text", "hi", null]])"));
  auto list = list_sessions(roots, "codex", std::nullopt);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["messageCount"], 2);
}

TEST(TranscriptPage, AntigravityBlocks) {
  Home home;
  auto blocks = load_transcript(home.roots, "antigravity", std::nullopt, kAgyId);
  ASSERT_TRUE(blocks);
  Json expected = Json::parse(R"([
    ["user", "text", "Plan a trip", null],
    ["assistant", "thinking", "Where to?", null],
    ["assistant", "text", "Sure.", null],
    ["assistant", "tool_use", "{\n  \"q\": \"trip\"\n}", "search"],
    ["tool", "tool_result", "ok", "run_command"]
  ])");
  EXPECT_EQ(shape(*blocks), expected);
  // One hour, 3'600'000 ms, before kMarch1At10.
  EXPECT_EQ((*blocks)[0]["ts"], kMarch1At10 - 3'600'000);
  // A malformed id is refused before any file is opened.
  EXPECT_EQ(load_transcript(home.roots, "antigravity", std::nullopt, "not-a-uuid").error().display(),
            "Invalid Antigravity conversation id");
}

TEST(TranscriptPage, RefusalsAndEmptyPages) {
  Home home;
  // Refused ids: empty, with either path separator, holding "..", 201 characters long, and with an
  // embedded NUL kept by the three-byte length.
  for (const auto& bad : std::vector<std::string>{"", "a/b", "a\\b", "x..y", std::string(201, 'a'), std::string("a\0b", 3)})
    EXPECT_EQ(load_transcript_page(home.roots, "claude", std::nullopt, bad, std::nullopt).error().display(),
              "Invalid session id");
  // The provider is checked as for listings.
  EXPECT_EQ(load_transcript_page(home.roots, "gemini", std::nullopt, "s", std::nullopt).error().display(),
            "Invalid provider");
  EXPECT_EQ(load_transcript_page(home.roots, "claude", std::string("rel"), "s", std::nullopt).error().display(),
            "Unsafe absolute file path");
  // The cursor 0 is the start of the file: nothing before it. A missing session: an empty page.
  for (auto [session, cursor] : {std::pair<std::string, std::optional<uint64_t>>{kClaudeId, 0}, {"missing", {}}}) {
    // Cursor 0 has nothing before it, and a missing session is no error, only an empty page.
    auto page = load_transcript_page(home.roots, "claude", std::nullopt, session, cursor);
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->blocks.empty());
    EXPECT_EQ(page->before, std::nullopt);
  }
}

TEST(TranscriptPage, PagesWalkBackwardsToTheStart) {
  TempDir dir;
  auto roots = *HistoryRoots::from_home(dir.str());
  // About 20 MiB of prompts: three pages of at most 8 MiB.
  const int kRecords = 20'000;
  std::string log;
  const std::string pad(1000, 'p');
  // Each record starts with its index, so std::stoi can read it back and stop at the space.
  for (int i = 0; i < kRecords; ++i)
    log += "{\"type\":\"user\",\"message\":{\"content\":\"" + std::to_string(i) + " " + pad + "\"}}\n";
  dir.write(".claude/projects/p/s.jsonl", log);
  std::vector<int> seen;
  // Starts empty, so the first page is read from the end of the file.
  std::optional<uint64_t> before;
  int pages = 0;
  do {
    auto page = load_transcript_page(roots, "claude", std::nullopt, "s", before);
    ASSERT_TRUE(page);
    // Stops the loop if paging never reaches the start.
    ASSERT_LT(++pages, 10);
    std::vector<int> numbers;
    for (const auto& b : page->blocks) numbers.push_back(std::stoi(b["text"].get<std::string>()));
    // Pages arrive newest first, so each is put in front of the ones already seen.
    seen.insert(seen.begin(), numbers.begin(), numbers.end());
    // The page's own cursor leads to the one before it; nullopt ends the walk at the start of the
    // file.
    before = page->before;
  } while (before);
  // 20'000 records of about 1 KB make about 20 MB, which needs three pages of at most 8 MiB.
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kRecords));
  // Every index in order, with no gap or overlap where pages meet.
  for (int i = 0; i < kRecords; ++i) ASSERT_EQ(seen[i], i);
}

}  // namespace
}  // namespace tavik::history
