// Token usage and cost statistics computed from the agents' own logs (read only).
// `compute_usage_stats_cached` folds the last 30 local days of Claude Code, Codex or Antigravity
// usage into four windows, 30 daily and 24 hourly points and per-window rankings; it keeps one
// parse cache per caller (a ServiceHost) keyed by each file's modification time and size, so an
// unchanged file is never read twice. The entries come from usage_log, the account's rate limits
// from usage_limits. Unreadable, oversized, vanished or malformed files and lines contribute
// nothing; the only errors are "Unsafe absolute file path", "Invalid timestamp" and
// "Invalid provider".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "services/history.hpp"
#include "services/usage_limits.hpp"
#include "services/usage_log.hpp"
#include "services/usage_prices.hpp"

namespace tavik::usage {

// One of a file's messages with an id, with what it added to the file's figures, so that a copy
// of it in another file can be taken out again.
struct CountedMessage {
  uint64_t key[2] = {0, 0};
  uint32_t entry = 0;   // its entry before merging
  uint32_t bucket = 0;  // the merged bucket it went into
  double input = 0, output = 0, cache_write_5m = 0, cache_write_1h = 0, cache_read = 0, reasoning = 0, cost = 0;
};

struct CachedFile {
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  uint64_t size = 0;
  ParsedFile parsed;  // merged; parsed.messages is left empty (see `messages`)
  std::vector<CountedMessage> messages;
  // The entries before merging, kept only while one of the merged buckets straddles the present
  // (the session is going on): such a bucket cannot be split between now and later.
  std::optional<std::vector<Entry>> unmerged;
  // The messages another file counts already (indexes into `messages`), and the merged entries
  // without them; set by the last computation whose files were these.
  std::vector<uint32_t> counted_elsewhere;
  std::optional<std::vector<Entry>> own;
};

// The parse cache of one ServiceHost: one map per engine, keyed by file path. Used by one thread
// at a time.
struct UsageCache {
  std::map<std::string, CachedFile> claude;
  std::map<std::string, CachedFile> codex;
  // Whether every file's `counted_elsewhere` still holds for its map: the map has not changed
  // since they were worked out.
  bool claude_shared_known = false;
};

// The statistics object of `engine` ("claude", "codex", "antigravity") at `now_ms`.
Result<Json> compute_usage_stats_cached(UsageCache& cache, const history::HistoryRoots& roots,
                                        std::string_view profile, std::string_view engine,
                                        int64_t now_ms);


}  // namespace tavik::usage
