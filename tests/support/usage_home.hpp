// Realistic agent homes for the usage and history tests and benchmarks, with the figures the
// engine must find in them worked out here, independently of the engine.
//
// Claude Code: months of sessions in several projects and models; every streamed message written
// as one record per content block, each repeating the message id and request id with the output
// growing to its final count; sub-agents' messages both inline (sidechain records, as older
// versions wrote them) and in the sub-agent logs beside the session; resumed sessions whose new
// log starts with a byte-for-byte copy of the earlier one; torn lines left by interrupted writes;
// requests above 200K prompt tokens on Sonnet (the long-context rates). Codex: rollouts with turn
// contexts naming several models, token reports (some written twice, as Codex does, and some
// without figures), prompts, tool calls and harness notices, and torn lines.
//
// Each message counts once on the local day of its last record, at the list price of its model
// (the prices here are the public list prices of the few models the home uses).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tavik::test {

struct UsageHomeShape {
  uint64_t seed = 1;
  int64_t now_ms = 0;            // the moment the home is looked at; every record is older
  int days = 120;                // how far back the sessions go
  int projects = 6;
  int sessions_per_day = 2;      // at most; some days have none
  int turns_min = 2, turns_max = 10;
  size_t tool_output_bytes = 1500;  // the typical size of one tool result
  bool codex = true;              // also write Codex rollouts
  // Also a Claude session going on now: messages from two and a half hours to ten minutes
  // before now_ms, so that the current billing block is active.
  bool active_session = false;
};

// What one local day adds up to, as usage.stats reports a daily point.
struct DayFigures {
  double input = 0, output = 0, cache_write = 0, cache_read = 0, reasoning = 0, cost = 0;
  int64_t messages = 0;
  std::set<std::string> sessions;
};

// One message as it counts: once, in the session whose log held it first, at its model's list
// price (Codex: no price).
struct GeneratedMessage {
  int64_t stamp = 0;  // its last record
  std::string session, model, cwd, project;  // project: the name usage.stats shows
  double input = 0, output = 0, cache_write = 0, cache_read = 0, reasoning = 0, cost = 0;
};

// A session as history.list must show it.
struct GeneratedSession {
  std::string engine;  // "claude" or "codex"
  std::string id;
  std::filesystem::path file;
  int64_t messages = 0;  // the listing's messageCount
  std::string last_prompt;
};

struct UsageHome {
  std::map<std::string, DayFigures> claude_days, codex_days;  // by local date, "YYYY-MM-DD"
  std::vector<GeneratedMessage> claude_messages, codex_messages;  // every counted message
  std::string active_session;  // its id, when the shape asked for one
  std::vector<GeneratedSession> sessions;                      // top-level logs only
  std::vector<std::filesystem::path> claude_files, codex_files;  // every log written
  uint64_t claude_bytes = 0, codex_bytes = 0;
  int resumed = 0, subagent_files = 0, torn_lines = 0, long_context_requests = 0;
};

// A row a usage report must show, worked out from the generated messages.
struct ExpectedRow {
  std::string key;
  DayFigures figures;                      // sessions left empty
  std::map<std::string, DayFigures> models;  // by model id
  std::string project;                     // sessions: the session's project
  int64_t first = 0, last = 0;             // the first and last message
  int64_t start = 0, end = 0;              // blocks: the window
  bool active = false;                     // blocks
};

// The rows of a report grouped by "day", "week" (keyed by its Monday), "month", "session" (in
// order of last message) or "block" (5-hour windows from the hour of the first message after the
// previous window; chosen by the date they start on), over the local dates [since, until] of the
// process's time zone ("" for no bound), counting only `project`'s messages ("" for all; a name
// as usage.stats shows it). Blocks follow every project's messages.
std::vector<ExpectedRow> expected_report(const std::vector<GeneratedMessage>& messages, const std::string& group,
                                         const std::string& since, const std::string& until,
                                         const std::string& project, int64_t now_ms);

// Writes the home below `home` (its .claude and .codex folders).
UsageHome generate_usage_home(const std::filesystem::path& home, const UsageHomeShape& shape);

// The local date of a time in milliseconds, "YYYY-MM-DD" (the process's time zone).
std::string local_date_of(int64_t ms);
// The instant in UTC with milliseconds, "2026-11-03T09:30:00.000Z".
std::string iso_of(int64_t ms);

}  // namespace tavik::test
