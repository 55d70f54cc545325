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

namespace tavik::usage {

struct CachedFile {
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  uint64_t size = 0;
  ParsedFile parsed;  // merged
  // The entries before merging, kept only while one of the merged buckets straddles the present
  // (the session is going on): such a bucket cannot be split between now and later.
  std::optional<std::vector<Entry>> unmerged;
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

// US dollars for the entry's tokens at its tier's rates.
double cost(const Entry& entry);

}  // namespace tavik::usage
