// The account's rate-limit use: the five-hour and weekly figures that other tools cache on disk
// for Claude, and the ones Codex writes into its own rollouts.
#include "services/usage_limits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/json_depth.hpp"
#include "platform/files.hpp"
#include "services/fs.hpp"

namespace tavik::usage {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kCacheFileLimit = 1'048'576;
constexpr size_t kMaxCacheFileDepth = 64;
// A time at most this is taken as seconds and multiplied by 1000, so 1,700,000,000 becomes
// 1,700,000,000,000 ms, while a value already past it is kept as milliseconds.
constexpr double kSecondsThreshold = 1'000'000'000'000.0;  // at most this: seconds, not ms
constexpr int64_t kFiveHourMins = 300;
// Seven days in minutes: 7 × 24 × 60 = 10,080; the window lengths Codex reports are matched
// against this and the five-hour figure.
constexpr int64_t kWeekMins = 10'080;
constexpr size_t kCodexRateFiles = 40;
// A rollout larger than this is skipped whole; of any other, only the last kCodexRateTailBytes are
// read.
constexpr uint64_t kCodexRateFileLimit = 104'857'600;
constexpr uint64_t kCodexRateTailBytes = 8'388'608;

// Below Claude Code's own folder (~/.claude unless moved).
const char* const kOmcCache = "plugins/oh-my-claudecode/.usage-cache-anthropic.json";
const char* const kHudCacheDir = "hud/cache";

// Gives the fallback for a null pointer, a non-number or a non-finite number, so a later
// comparison never meets NaN.
double number_or(const Json* v, double fallback) {
  if (!v || !v->is_number()) return fallback;
  double d = v->get<double>();
  return std::isfinite(d) ? d : fallback;
}

// Whole numbers below this magnitude convert to a signed 64-bit integer exactly.
constexpr double kWholeLimit = 9.0e18;

Json ms_value(double v) {
  if (!std::isfinite(v)) return nullptr;
  if (std::trunc(v) == v && std::fabs(v) < kWholeLimit) return static_cast<int64_t>(v);
  return v;
}

// A missing or non-numeric percent counts as 0; 130 becomes 100 and -5 becomes 0.
double clamp_percent(const Json* v) {
  double d = number_or(v, 0);
  return std::clamp(d, 0.0, 100.0);
}

// A reset or fetch time: numbers as seconds or milliseconds, anything else through `stamp`.
double time_value(const Json* v) {
  // A null pointer gives 0, which callers read as an unknown time; strings and other JSON go
  // through history::stamp.
  if (v && v->is_number()) {
    double d = v->get<double>();
    return d <= kSecondsThreshold ? d * 1000 : d;
  }
  return v ? static_cast<double>(history::stamp(*v)) : 0.0;
}

// A report's figure holds only until its window resets: once the reset time has passed, the
// window has started again and nothing of it is known until a newer report, so it shows as 0%
// with no reset time.
void settle_window(Json& out, const char* pct_key, const char* reset_key, double percent, double reset, int64_t now) {
  // Only a known, positive reset resets the window: with now = 1,000 and reset = 900 the output is
  // 0% and null, while a reset of 0 keeps the percent as reported.
  if (std::isfinite(reset) && reset > 0 && reset <= static_cast<double>(now)) {
    out[pct_key] = 0.0;
    out[reset_key] = nullptr;
    return;
  }
  out[pct_key] = percent;
  out[reset_key] = ms_value(reset);
}

int64_t file_mtime_ms(const fs::path& path) { return static_cast<int64_t>(history::mtime(path)); }

// Parts of a cache file go into the reply as they are; a file nested deeper than any real cache
// is treated as unreadable, so nothing downstream walks an unbounded depth.
std::optional<Json> read_json_file(const fs::path& path) {
  // The size cap is applied while reading and the nesting check runs on the raw bytes, so an
  // oversized or deeply nested file never reaches the parser.
  auto bytes = safe_file::read(path.string(), kCacheFileLimit);
  if (!bytes || json_nesting_depth(*bytes) > kMaxCacheFileDepth) return std::nullopt;
  return try_parse_json(*bytes);
}

// Accepted only with a "data" object holding a numeric fiveHourPercent; the whole data object is
// copied, so its other fields, such as the extra-usage ones, reach combine_usage unchanged.
std::optional<Json> omc_candidate(const fs::path& claude_home, int64_t now) {
  fs::path path = claude_home / kOmcCache;
  auto file = read_json_file(path);
  if (!file) return std::nullopt;
  const Json* data = member(*file, "data");
  if (!data || !data->is_object()) return std::nullopt;
  const Json* five = member(*data, "fiveHourPercent");
  if (!five || !five->is_number()) return std::nullopt;
  Json c = *data;
  double fetched = time_value(member(*file, "timestamp"));
  // A missing, zero or negative timestamp falls back to the cache file's modification time.
  if (!(fetched > 0)) fetched = static_cast<double>(file_mtime_ms(path));
  c["fetchedAt"] = ms_value(fetched);
  c["source"] = "omc";
  return normalize_cache(std::move(c), now);
}

std::optional<Json> hud_candidate(const fs::path& claude_home, int64_t now) {
  std::error_code ec;
  fs::directory_iterator it(claude_home / kHudCacheDir, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> newest;
  int64_t newest_ms = 0;
  // Every entry of the folder is a candidate, whatever its name; on a tie the first one met stays,
  // and an iteration error ends the scan with the newest found so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    int64_t ms = file_mtime_ms(it->path());
    if (!newest || ms > newest_ms) {
      newest = it->path();
      newest_ms = ms;
    }
  }
  if (!newest) return std::nullopt;
  auto file = read_json_file(*newest);
  if (!file) return std::nullopt;
  const Json* limits = member(*file, "rate_limits");
  if (!limits) return std::nullopt;
  // A missing window or field gives null, which normalize_cache later turns into 0% with no reset
  // time.
  auto pick = [&](const char* window, const char* field) -> Json {
    const Json* w = member(*limits, window);
    const Json* v = w ? member(*w, field) : nullptr;
    return v ? *v : Json(nullptr);
  };
  Json c = Json::object();
  c["fiveHourPercent"] = pick("five_hour", "used_percentage");
  c["fiveHourResetsAt"] = pick("five_hour", "resets_at");
  c["weeklyPercent"] = pick("seven_day", "used_percentage");
  c["weeklyResetsAt"] = pick("seven_day", "resets_at");
  c["source"] = "claude-hud";
  // The fetch time is the chosen file's modification time, since these caches carry none of their
  // own.
  c["fetchedAt"] = newest_ms;
  return normalize_cache(std::move(c), now);
}

Json claude_account(const fs::path& claude_home, int64_t now) {
  std::optional<Json> best;
  // Both sources are always read; the one with the later fetchedAt wins, and on a tie the HUD
  // cache wins because it comes second and the test uses >=.
  for (auto candidate : {omc_candidate(claude_home, now), hud_candidate(claude_home, now)}) {
    if (!candidate) continue;
    if (!best || number_or(member(*candidate, "fetchedAt"), 0) >= number_or(member(*best, "fetchedAt"), 0))
      best = std::move(candidate);
  }
  return best ? std::move(*best) : Json(nullptr);
}

Json codex_account(const history::HistoryRoots& roots, int64_t now) {
  // Only the first kCodexRateFiles paths in the order history::collect returns them are examined.
  auto found = history::collect(roots.codex, true, true);
  if (found.size() > kCodexRateFiles) found.resize(kCodexRateFiles);
  for (const auto& f : found) {
    std::error_code ec;
    auto size = fs::file_size(f.path, ec);
    if (ec || size > kCodexRateFileLimit) continue;
    auto tail = files::read_jsonl_tail(f.path.string(), std::numeric_limits<size_t>::max(),
                                       kCodexRateTailBytes);
    if (!tail) continue;
    // Records are scanned from the end, so the last token_count report of a file that has one is
    // returned at once; files without one fall through to the next.
    for (auto it = tail->records.rbegin(); it != tail->records.rend(); ++it) {
      const Json* payload = member(*it, "payload");
      if (!payload || member_string(*payload, "type") != std::optional<std::string_view>("token_count"))
        continue;
      const Json* limits = member(*payload, "rate_limits");
      if (!limits || !limits->is_object()) continue;
      const Json* ts = member(*it, "timestamp");
      return codex_usage_from_rate_limits(*limits, ts ? history::stamp(*ts) : 0,
                                          "codex-session", now);
    }
  }
  return nullptr;
}

}  // namespace

// A value that is not an object is returned untouched; otherwise each window's percent is clamped
// and its reset settled against `now`.
Json normalize_cache(Json object, int64_t now) {
  if (!object.is_object()) return object;
  for (auto [pct, reset] : {std::pair{"fiveHourPercent", "fiveHourResetsAt"}, std::pair{"weeklyPercent", "weeklyResetsAt"}}) {
    const double percent = clamp_percent(member(object, pct));
    const double at = time_value(member(object, reset));
    settle_window(object, pct, reset, percent, at, now);
  }
  return object;
}

Json codex_usage_from_rate_limits(const Json& limits, int64_t fetched_at, std::string_view source,
                                  int64_t now) {
  const Json* windows[2] = {member(limits, "primary"), member(limits, "secondary")};
  // A window that is present but not an object is treated as absent.
  for (auto& w : windows)
    if (w && !w->is_object()) w = nullptr;
  if (!windows[0] && !windows[1]) return nullptr;
  // Takes the first of the two keys holding a whole, non-negative number in range; 300.5 under the
  // first key is passed over for the second.
  auto duration = [](const Json* w) -> std::optional<int64_t> {
    for (const char* key : {"windowDurationMins", "window_minutes"}) {
      const Json* v = member(*w, key);
      if (!v || !v->is_number()) continue;
      double d = v->get<double>();
      // A length no integer can hold matches no known window (converting it would be undefined).
      if (std::isfinite(d) && d >= 0 && d < kWholeLimit && std::trunc(d) == d) return static_cast<int64_t>(d);
    }
    return std::nullopt;
  };
  std::optional<int64_t> durations[2];
  bool any = false;
  for (int i = 0; i < 2; ++i)
    if (windows[i] && (durations[i] = duration(windows[i]))) any = true;
  const Json* five = nullptr;
  const Json* week = nullptr;
  // With any length known, windows are matched by length only: one of another length is ignored,
  // and of two with the same length the first is taken. With no length at all, primary is taken as
  // the five-hour window and secondary as the weekly one.
  if (any) {
    for (int i = 0; i < 2; ++i) {
      if (!five && durations[i] == kFiveHourMins) five = windows[i];
      if (!week && durations[i] == kWeekMins) week = windows[i];
    }
  } else {
    five = windows[0];
    week = windows[1];
  }
  auto first_of = [](const Json* w, const char* a, const char* b) -> const Json* {
    const Json* v = member(*w, a);
    return v ? v : member(*w, b);
  };
  auto fill = [&](Json& out, const Json* w, const char* pct_key, const char* reset_key) {
    // An absent window gives 0 for the reset too, not the null that settle_window writes.
    if (!w) {
      out[pct_key] = 0;
      out[reset_key] = 0;
      return;
    }
    // Older Codex reports give the time left until the reset, counted from the report's time.
    double reset = 0;
    if (const Json* at = first_of(w, "resetsAt", "resets_at")) {
      reset = time_value(at);
    } else if (const Json* in = first_of(w, "resetsInSeconds", "resets_in_seconds"); in && in->is_number() && fetched_at > 0) {
      // For example, a report at 1,000,000 ms with 60 seconds left gives a reset at 1,060,000 ms;
      // without a report time the reset stays 0.
      reset = static_cast<double>(fetched_at) + number_or(in, 0) * 1000;
    }
    settle_window(out, pct_key, reset_key, clamp_percent(first_of(w, "usedPercent", "used_percent")), reset, now);
  };
  Json out = Json::object();
  fill(out, five, "fiveHourPercent", "fiveHourResetsAt");
  fill(out, week, "weeklyPercent", "weeklyResetsAt");
  out["source"] = std::string(source);
  out["fetchedAt"] = fetched_at;
  return out;
}

Json combine_usage(const Json& claude, const Json& codex) {
  const bool has_claude = claude.is_object(), has_codex = codex.is_object();
  if (!has_claude && !has_codex) return nullptr;
  auto get = [](const Json& o, const char* key) -> Json {
    const Json* v = member(o, key);
    return v ? *v : Json(nullptr);
  };
  Json out = Json::object();
  // Two known sides are labelled "combined"; one side keeps its own source, and fetchedAt is the
  // later of the two.
  if (has_claude && has_codex) {
    out["source"] = "combined";
  } else {
    out["source"] = get(has_claude ? claude : codex, "source");
  }
  double fetched = 0;
  for (const Json* o : {has_claude ? &claude : nullptr, has_codex ? &codex : nullptr})
    if (o) fetched = std::max(fetched, number_or(member(*o, "fetchedAt"), 0));
  out["fetchedAt"] = ms_value(fetched);
  for (auto [pct, reset] : {std::pair{"fiveHourPercent", "fiveHourResetsAt"},
                           std::pair{"weeklyPercent", "weeklyResetsAt"}}) {
    const Json* from = has_claude ? &claude : &codex;
    // Per window the higher percent wins, ties going to Claude; percent and reset are taken from
    // the same side so they stay a pair, e.g. Claude 40% and Codex 55% gives Codex's figure and
    // its reset.
    if (has_claude && has_codex &&
        number_or(member(codex, pct), 0) > number_or(member(claude, pct), 0))
      from = &codex;
    out[pct] = get(*from, pct);
    out[reset] = get(*from, reset);
  }
  // The extra-usage fields exist only for Claude; with Codex alone they are left out.
  if (has_claude) {
    for (const char* key : {"extraUsagePercent", "extraUsageSpentUsd", "extraUsageLimitUsd"})
      out[key] = get(claude, key);
  }
  return out;
}

Json account_usage(const history::HistoryRoots& roots, int64_t now, std::string_view engine) {
  if (engine == "claude") return claude_account(roots.claude_home, now);
  if (engine == "codex") return codex_account(roots, now);
  // An empty engine combines both accounts; any name other than the two known ones gets null.
  if (!engine.empty()) return nullptr;  // an agent with no known limits
  return combine_usage(claude_account(roots.claude_home, now), codex_account(roots, now));
}

}  // namespace tavik::usage
