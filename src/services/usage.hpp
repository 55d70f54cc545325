// Token usage, cost and rate-limit figures computed from the agents' own logs (read only).
// `compute_usage_stats_cached` folds the last 30 local days of Claude Code, Codex or Antigravity
// usage into four windows, 30 daily and 24 hourly points and per-window rankings; it keeps one
// parse cache per caller (a ServiceHost) keyed by each file's modification time and size, so an
// unchanged file is never read twice. Streamed Claude messages (one record per content block) and
// repeated Codex token reports are counted once. `account_usage` reports the account's five-hour
// and weekly rate-limit use from caches other tools leave on disk and from Codex's own reports.
// Unreadable, oversized, vanished or malformed files and lines contribute nothing; the only
// errors are "Unsafe absolute file path", "Invalid timestamp" and "Invalid provider".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "services/history.hpp"

namespace tavik::usage {

// One counted log event, or after `merge` one 15-minute bucket of a tier.
struct Entry {
  int64_t stamp = 0;
  int64_t earliest = 0;
  std::string tier;
  double input = 0;
  double output = 0;
  double cache_write_5m = 0;
  double cache_write_1h = 0;
  double cache_read = 0;
  double reasoning = 0;
  int64_t messages = 1;
};

// What every entry of one session shares.
struct Session {
  std::string id;
  std::string title;
  std::string project;  // label: the last two pieces of the working directory, NFC
  int64_t end_stamp = 0;
};

struct ParsedFile {
  Session session;
  std::vector<Entry> entries;  // file order
};

struct CachedFile {
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  uint64_t size = 0;
  ParsedFile parsed;  // merged
};

// The parse cache of one ServiceHost: one map per engine, keyed by file path. Used by one thread
// at a time.
struct UsageCache {
  std::map<std::string, CachedFile> claude;
  std::map<std::string, CachedFile> codex;
};

// The statistics object of `engine` ("claude", "codex", "antigravity") at `now_ms`.
Result<Json> compute_usage_stats_cached(UsageCache& cache, const history::HistoryRoots& roots,
                                        std::string_view profile, std::string_view engine,
                                        int64_t now_ms);

// Five-hour and weekly use of the Claude and Codex accounts combined; null when nothing is known.
Json account_usage(const history::HistoryRoots& roots, int64_t now_ms);

// ---- Building blocks, exposed for tests ----

// The pricing tier of a model name ("sonnet" when nothing else matches).
std::string tier(std::string_view model);
// US dollars for the entry's tokens at its tier's rates.
double cost(const Entry& entry);
// "a/b" from the last two pieces of a working directory.
std::string project(std::string_view cwd);

// Entries of one log file ("claude" or "codex" format), unmerged; none when unreadable.
ParsedFile parse_file(const std::filesystem::path& path, std::string_view engine);
// Parses `paths` on up to `workers` threads (sequentially below 2); results in `paths` order.
std::vector<ParsedFile> parse_files(const std::vector<std::filesystem::path>& paths,
                                    std::string_view engine, unsigned workers);
// Folds entries into 15-minute buckets per tier, first-seen order kept.
std::vector<Entry> merge(std::vector<Entry> entries);

Json normalize_cache(Json object, int64_t now_ms);
Json codex_usage_from_rate_limits(const Json& limits, int64_t fetched_at, std::string_view source,
                                  int64_t now_ms);
// Either side may be null (unknown).
Json combine_usage(const Json& claude, const Json& codex);

}  // namespace tavik::usage
