// Token usage and cost statistics computed from the agents' own logs (read only).
// `compute_usage_stats_cached` folds the last 30 local days of Claude Code, Codex or Antigravity
// usage into four windows, 30 daily and 24 hourly points and per-window rankings; it keeps one
// parse cache per caller (a ServiceHost) keyed by each file's modification time and size, so an
// unchanged file is never read twice and a grown one only from where it was read to; the cache
// starts from the profile's usage index and `save_usage_index` writes it back. The entries come
// from usage_log, the account's rate limits from usage_limits. Unreadable, oversized, vanished or malformed files and lines contribute
// nothing; the only errors are "Unsafe absolute file path", "Invalid timestamp" and
// "Invalid provider".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "services/history.hpp"
#include "services/usage_index.hpp"
#include "services/usage_limits.hpp"
#include "services/usage_log.hpp"
#include "services/usage_prices.hpp"

namespace tavik::usage {

// The parse cache of one ServiceHost, per agent: every log read so far, by path, loaded from the
// profile's usage index on first use. Used by one thread at a time.
struct UsageCache {
  struct Agent {
    std::map<std::string, CachedFile> files;
    bool loaded = false;  // the index was looked at
    bool dirty = false;   // the logs' figures differ from what the index holds
    uint64_t shared_for = 0;  // the selection the files' counted_elsewhere were worked out for
  };
  Agent claude, codex;
  Agent& of(std::string_view engine) { return engine == "codex" ? codex : claude; }
  std::unique_ptr<IndexWriter> writer;  // started by the first save
};

// The statistics object of `engine` ("claude", "codex", "antigravity") at `now_ms`.
Result<Json> compute_usage_stats_cached(UsageCache& cache, const history::HistoryRoots& roots,
                                        std::string_view profile, std::string_view engine,
                                        int64_t now_ms);

// One log of a computation, up to date, with its messages that other logs of the same
// computation count already taken out.
struct SelectedLog {
  history::FoundFile found;
  CachedFile* file;
  const Session* session;  // a sub-agent's: the session that started it, when its log is known
  const std::vector<Entry>* buckets;
};

// Brings the cache of `engine` ("claude" or "codex") up to date for the logs `select` keeps
// (logs above the size limit are never kept) and counts each message once among them: in the
// log written first. In the walk's order.
std::vector<SelectedLog> refresh_logs(UsageCache& cache, const history::HistoryRoots& roots, std::string_view profile,
                                      std::string_view engine,
                                      const std::function<bool(const history::FoundFile&)>& select);

// Writes the usage index of each agent whose figures changed since it was last written or read,
// on the cache's writer thread (`wait`: returns once written). An index that cannot be written is
// left for the next time.
void save_usage_index(UsageCache& cache, std::string_view profile, bool wait = false);

}  // namespace tavik::usage
