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
};

// What one local day adds up to, as usage.stats reports a daily point.
struct DayFigures {
  double input = 0, output = 0, cache_write = 0, cache_read = 0, reasoning = 0, cost = 0;
  int64_t messages = 0;
  std::set<std::string> sessions;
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
  std::vector<GeneratedSession> sessions;                      // top-level logs only
  std::vector<std::filesystem::path> claude_files, codex_files;  // every log written
  uint64_t claude_bytes = 0, codex_bytes = 0;
  int resumed = 0, subagent_files = 0, torn_lines = 0, long_context_requests = 0;
};

// Writes the home below `home` (its .claude and .codex folders).
UsageHome generate_usage_home(const std::filesystem::path& home, const UsageHomeShape& shape);

// The local date of a time in milliseconds, "YYYY-MM-DD" (the process's time zone).
std::string local_date_of(int64_t ms);

}  // namespace tavik::test
