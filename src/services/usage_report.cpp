// Reports and the status line's figures: the cache's 15-minute buckets grouped by local date,
// session or billing block. Every grouping boundary (a local midnight in any zone of today's
// world, an hour) falls on a bucket boundary, so buckets give the figures single messages give.
#include "services/usage_report.hpp"

#include <unicode/timezone.h>
#include <unicode/ucal.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <unordered_map>

#include "core/calendar.hpp"
#include "core/validate.hpp"

namespace tavik::usage {

namespace {

constexpr int kReportVersion = 1;
constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kMinuteMs = 60'000;
// A billing block lasts five hours from the whole UTC hour at or before its first bucket's
// earliest message.
constexpr int64_t kBlockMs = 5 * kHourMs;
// Logs untouched for this long before a report's first day hold nothing of it (the widest zone
// offsets and a day's slack on either side).
constexpr int64_t kRangeSlackMs = 3 * kDayMs;
// The status line looks for the active block among the last day's buckets first.
constexpr int64_t kRecentMs = kDayMs;
// Upper limit in bytes for the project and sessionId strings a request may carry.
constexpr size_t kMaxParamBytes = 4096;
// Model key for entries whose model is empty, so they still get a breakdown row.
constexpr const char* kUnknownModel = "unknown";

// Integer division rounded toward negative infinity, where C++ division truncates toward zero: for
// a = -1 and b = 3,600,000, a / b is 0, the remainder is nonzero and the signs differ, so the
// result is -1. This keeps instants before 1970 in the right hour and day; b must not be 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Keys for day and week rows; zero padding makes their text order chronological, which the
// std::map of rows relies on.
std::string date_text(int64_t days) {
  const CivilDate c = civil_from_days(days);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.y), c.m, c.d);
  return buf;
}

// Key for month rows: every day of a month gives the same "YYYY-MM".
std::string month_text(int64_t days) {
  const CivilDate c = civil_from_days(days);
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04lld-%02u", static_cast<long long>(c.y), c.m);
  return buf;
}

// The Monday on or before a date (1970-01-01 was a Thursday).
int64_t monday_of(int64_t days) { return days - ((days + 3) % 7 + 7) % 7; }

// "YYYY-MM-DD" as days since 1970-01-01, when it is a real date.
std::optional<int64_t> parse_date(std::string_view s) {
  // Only the exact shape is accepted: "2026-1-05" fails the length check, and "2026/01/05" fails
  // the dash checks.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // Reads `n` digits from `from`; at most four, so the unsigned value cannot overflow. Any
  // non-digit gives nullopt.
  auto digits = [&](size_t from, size_t n) -> std::optional<unsigned> {
    unsigned v = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  // Month 0, month 13 and day 0 are rejected here. A day past the month's end is left to the round
  // trip below.
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1) return std::nullopt;
  const int64_t days = days_from_civil(*y, *m, *d);
  const CivilDate back = civil_from_days(days);
  if (back.m != *m || back.d != *d) return std::nullopt;  // 2026-02-30
  return days;
}

// ---- Time zones ----

// An IANA zone, with its offsets looked up once per hour of UTC.
class Zone {
 public:
  // A name that is empty or longer than 200 bytes is rejected before ICU sees it. ICU gives back
  // its unknown zone for an unrecognised id, so is_unknown is what turns a bad name into nullopt.
  static std::optional<Zone> named(std::string_view name) {
    if (name.empty() || name.size() > 200) return std::nullopt;
    std::unique_ptr<icu::TimeZone> tz(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())))));
    if (!tz || is_unknown(*tz)) return std::nullopt;
    return Zone(std::move(tz), std::string(name));
  }

  // The engine's own zone; UTC when it cannot be told.
  static Zone local() {
    // The host zone's id, read back from ICU, becomes the name that reports echo in "timezone".
    std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::detectHostTimeZone());
    if (tz && !is_unknown(*tz)) {
      icu::UnicodeString id;
      tz->getID(id);
      std::string name;
      id.toUTF8String(name);
      return Zone(std::move(tz), std::move(name));
    }
    // When the host zone cannot be told, the zone falls back to UTC.
    return *named("UTC");
  }

  const std::string& name() const { return name_; }

  // Gives the UTC offset in ms, cached per UTC hour. It looks up the offset at the hour's first
  // and last millisecond. When both agree, the hour has no change and its offset is cached. When
  // they differ, the exact offset at `ms` is returned and nothing is cached. For example, ms =
  // 5,400,000 falls in hour 1, and the lookups are at 3,600,000 and 7,199,999. A failed first
  // lookup counts as offset 0.
  int64_t offset(int64_t ms) const {
    const int64_t hour = floor_div(ms, kHourMs);
    auto it = offsets_.find(hour);
    if (it != offsets_.end()) return it->second;
    int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    tz_->getOffset(static_cast<UDate>(hour * kHourMs), false, raw, dst, status);
    const int64_t total = U_FAILURE(status) ? 0 : static_cast<int64_t>(raw) + dst;
    // Offsets change on whole quarter hours: one lookup serves the hour unless it changes inside.
    int32_t raw_end = 0, dst_end = 0;
    status = U_ZERO_ERROR;
    tz_->getOffset(static_cast<UDate>(hour * kHourMs + kHourMs - 1), false, raw_end, dst_end, status);
    // If the end lookup itself fails, the start's offset is cached for the whole hour.
    if (U_SUCCESS(status) && static_cast<int64_t>(raw_end) + dst_end != total) return exact(ms);
    offsets_.emplace(hour, total);
    return total;
  }

  // The local date of an instant, as days since 1970-01-01.
  int64_t day(int64_t ms) const { return floor_div(ms + offset(ms), kDayMs); }

 private:
  // Zones come only from named and local, so each holds a zone ICU recognised, or UTC.
  Zone(std::unique_ptr<icu::TimeZone> tz, std::string name) : tz_(std::move(tz)), name_(std::move(name)) {}

  static bool is_unknown(const icu::TimeZone& tz) {
    icu::UnicodeString id;
    tz.getID(id);
    return id == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID);
  }

  // The offset at the exact instant, for hours in which the offset changes; 0 when ICU fails.
  int64_t exact(int64_t ms) const {
    int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    tz_->getOffset(static_cast<UDate>(ms), false, raw, dst, status);
    return U_FAILURE(status) ? 0 : static_cast<int64_t>(raw) + dst;
  }

  // Shared, so copies of a Zone, as std::optional and return by value make, use one ICU object
  // while each keeps its own offset cache.
  std::shared_ptr<icu::TimeZone> tz_;
  std::string name_;
  // Mutable so that the const offset() and day() can fill it.
  mutable std::unordered_map<int64_t, int64_t> offsets_;
};

// ---- Figures ----

struct Counts {
  // cache_creation joins the 5-minute and 1-hour cache writes.
  double input = 0, output = 0, cache_creation = 0, cache_read = 0, reasoning = 0, cost = 0;
  int64_t messages = 0;

  // The entry's cost is added only when `priced`, which the callers set for Claude alone, so Codex
  // figures report no cost. `messages` adds the bucket's message count, not 1.
  void add(const Entry& e, bool priced) {
    input += e.input;
    output += e.output;
    cache_creation += e.cache_write_5m + e.cache_write_1h;
    cache_read += e.cache_read;
    reasoning += e.reasoning;
    if (priced) cost += e.cost;
    messages += e.messages;
  }
  // Adds cost unconditionally: a Counts built by add(Entry, priced) already left out unpriced
  // costs.
  void add(const Counts& c) {
    input += c.input;
    output += c.output;
    cache_creation += c.cache_creation;
    cache_read += c.cache_read;
    reasoning += c.reasoning;
    cost += c.cost;
    messages += c.messages;
  }
  double total() const { return input + output + cache_creation + cache_read + reasoning; }

  // Token counts are whole numbers in the logs; a sum is one too, up to the rounding of a
  // message taken out again.
  static int64_t whole(double v) { return std::isfinite(v) && v > 0 ? std::llround(v) : 0; }
  // NaN, infinite and negative amounts become 0.
  static double money(double v) { return std::isfinite(v) && v > 0 ? v : 0; }

  // Each kind is rounded before summing, so totalTokens equals the sum of the printed fields. Two
  // fields of 1.4 print as 1 and 1 with a total of 2, where round(2.8) would give 3.
  void put(Json& o) const {
    const int64_t in = whole(input), out = whole(output), creation = whole(cache_creation), read = whole(cache_read),
                  reason = whole(reasoning);
    o["inputTokens"] = in;
    o["outputTokens"] = out;
    o["cacheCreationTokens"] = creation;
    o["cacheReadTokens"] = read;
    o["reasoningTokens"] = reason;
    o["totalTokens"] = in + out + creation + read + reason;
    o["costUsd"] = money(cost);
  }
};

// One report row: a day, week, month or session key, or a billing block.
struct Row {
  std::string key;
  Counts counts;
  // Ordered by model name. ranked_models sorts stably, so models that tie on cost and tokens stay
  // in name order.
  std::map<std::string, Counts> models;
  // Sessions: the project and the last message; blocks: also the first message and the window.
  std::string project;
  // `first` starts at INT64_MAX so std::min takes the first bucket; while nothing is added, first
  // > last.
  int64_t first = INT64_MAX, last = 0;
  // `start` and `end` give a block's window. `last_any` is the latest stamp of any bucket in the
  // block, counted or not; active() uses it.
  int64_t start = 0, end = 0, last_any = 0;

  void add(const Entry& e, bool priced) {
    counts.add(e, priced);
    models[e.model.empty() ? std::string(kUnknownModel) : e.model].add(e, priced);
    // `first` follows a bucket's earliest message and `last` its stamp, so a row spans from its
    // earliest to its latest message.
    first = std::min(first, e.earliest);
    last = std::max(last, e.stamp);
  }
};

// Models that added something to a row, the most expensive first (then the most tokens).
std::vector<std::pair<std::string, const Counts*>> ranked_models(const Row& row) {
  std::vector<std::pair<std::string, const Counts*>> out;
  for (const auto& [name, c] : row.models)
    if (c.total() > 0 || c.cost > 0) out.emplace_back(name, &c);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.second->cost != b.second->cost) return a.second->cost > b.second->cost;
    return a.second->total() > b.second->total();
  });
  return out;
}

Json counts_json(const Counts& c) {
  Json o = Json::object();
  c.put(o);
  return o;
}

// Tokens per minute and dollars per hour over the span from first to last message. For example,
// 60,000 tokens and $3 over 30 minutes give 2,000 tokens a minute and $6 an hour.
Json burn_rate(const Row& block) {
  const double minutes = static_cast<double>(block.last - block.first) / kMinuteMs;
  // A zero span, or a negative one when nothing was counted (first still INT64_MAX), gives null.
  // The negated comparison also catches NaN.
  if (!(minutes > 0)) return nullptr;
  return Json{{"tokensPerMinute", block.counts.total() / minutes},
              {"costPerHour", Counts::money(block.counts.cost) / minutes * 60}};
}

// Whole minutes left in the block, truncated and never below 0: 119,999 ms left gives 1.
int64_t remaining_minutes(const Row& block, int64_t now) { return std::max<int64_t>(0, block.end - now) / kMinuteMs; }

// ---- Blocks ----

// A bucket of one of the logs, with what the computation needs of its log.
struct Piece {
  // Points into a log's bucket vector, so the logs must outlive the pieces.
  const Entry* entry;
  bool counted;  // in the project asked for
};

// Billing blocks over buckets in time order: each piece's block index, and the blocks' windows.
std::vector<Row> blocks_of(std::vector<Piece>& pieces, bool priced) {
  // A stable sort on earliest keeps buckets with the same earliest in input order.
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const Piece& a, const Piece& b) { return a.entry->earliest < b.entry->earliest; });
  std::vector<Row> blocks;
  for (const Piece& p : pieces) {
    const Entry& e = *p.entry;
    // A bucket opens a new block when it starts at or after the current block's end. A first
    // bucket at 10:20 opens 10:00–15:00, and one at 15:05 opens 15:00–20:00.
    if (blocks.empty() || e.earliest >= blocks.back().end) {
      Row& b = blocks.emplace_back();
      b.start = floor_div(e.earliest, kHourMs) * kHourMs;
      b.end = b.start + kBlockMs;
      b.key = iso_instant(b.start);
    }
    Row& b = blocks.back();
    // Every piece widens last_any and can open a block, counted or not. Block windows therefore
    // come out the same whatever the project filter.
    b.last_any = std::max(b.last_any, e.stamp);
    if (p.counted) b.add(e, priced);
  }
  return blocks;
}

// A block is active while now is before its end and its last bucket of any project is less than
// five hours old.
bool active(const Row& block, int64_t now) { return now < block.end && now - block.last_any < kBlockMs; }

// ---- Parameters ----

Result<std::string> engine_param(const Json& params) {
  // An absent or null engine means "claude"; any other value but "codex" fails.
  const Json* v = member(params, "engine");
  if (!v || v->is_null()) return std::string("claude");
  if (v->is_string() && (*v == "claude" || *v == "codex")) return v->get<std::string>();
  return fail_message("Invalid engine: expected \"claude\" or \"codex\"");
}

Result<std::string> timezone_param(const Json& params) {
  const Json* v = member(params, "timezone");
  // An empty name stands for "not given"; zone_of then picks the host zone.
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return fail_message("Invalid timezone: expected an IANA time zone name");
  const std::string& name = v->get_ref<const std::string&>();
  // The name is checked by building the zone. zone_of builds it again when the report runs.
  if (!Zone::named(name)) return fail_message("Invalid timezone: unknown time zone name");
  return name;
}

Result<std::optional<int64_t>> date_param(const Json& params, const char* key) {
  const Json* v = member(params, key);
  // Absent or null gives no bound; anything but a valid "YYYY-MM-DD" string fails, naming the key.
  if (!v || v->is_null()) return std::optional<int64_t>();
  if (v->is_string())
    if (auto days = parse_date(v->get_ref<const std::string&>())) return std::optional<int64_t>(*days);
  return fail_message(std::string("Invalid ") + key + ": expected a date YYYY-MM-DD");
}

// An empty or unrecognised name gives the host zone, or UTC.
Zone zone_of(const std::string& name) {
  if (!name.empty())
    if (auto zone = Zone::named(name)) return std::move(*zone);
  return Zone::local();
}

// Whether a log's session is in the project asked for: the project's folder or one inside it,
// or its name as the statistics show it.
class ProjectFilter {
 public:
  // With no project, any_ stays true and every session passes. A value starting with '/' is a
  // folder, with trailing slashes trimmed except for "/" itself. Any other value is a name,
  // composed to NFC to match the labels.
  explicit ProjectFilter(const std::optional<std::string>& project) {
    if (!project) return;
    any_ = false;
    if (project->starts_with('/')) {
      folder_ = *project;
      while (folder_.size() > 1 && folder_.ends_with('/')) folder_.pop_back();
    } else {
      name_ = composed(*project);
    }
  }
  bool operator()(const Session& session) const {
    if (any_) return true;
    if (!folder_.empty()) {
      const std::string_view cwd = session.cwd;
      // A prefix counts only on a path boundary: folder "/a/b" matches "/a/b/c" but not "/a/bc".
      // The index is in range because cwd starts with folder_ and is not equal to it.
      return cwd == folder_ || (cwd.starts_with(folder_) && (folder_ == "/" || cwd[folder_.size()] == '/'));
    }
    return session.project == name_;
  }

 private:
  bool any_ = true;
  std::string folder_, name_;
};

// Seconds and nanoseconds of the modification time, as milliseconds.
int64_t mtime_ms(const history::FoundFile& f) { return f.mtime_sec * 1000 + f.mtime_nsec / 1'000'000; }

}  // namespace

std::string iso_instant(int64_t ms) { return utc_instant_text(ms); }

// Validates each parameter in turn and returns the first failure. A parameter that is absent or
// null keeps the request's default.
Result<ReportRequest> report_request(const Json& params) {
  ReportRequest r;
  auto engine = engine_param(params);
  if (!engine) return fail(engine.error());
  r.engine = std::move(*engine);
  if (const Json* v = member(params, "groupBy"); v && !v->is_null()) {
    static const char* const kGroupings[] = {"day", "week", "month", "session", "block"};
    if (!v->is_string() || std::none_of(std::begin(kGroupings), std::end(kGroupings), [&](const char* g) { return *v == g; }))
      return fail_message("Invalid groupBy: expected \"day\", \"week\", \"month\", \"session\" or \"block\"");
    r.group_by = v->get<std::string>();
  }
  auto since = date_param(params, "since");
  if (!since) return fail(since.error());
  auto until = date_param(params, "until");
  if (!until) return fail(until.error());
  r.since = *since;
  r.until = *until;
  // An equal since and until is allowed and covers one day.
  if (r.since && r.until && *r.until < *r.since) return fail_message("Invalid until: before since");
  auto zone = timezone_param(params);
  if (!zone) return fail(zone.error());
  r.timezone = std::move(*zone);
  if (const Json* v = member(params, "project"); v && !v->is_null()) {
    // A project must be a non-empty string within kMaxParamBytes, and a folder form must also pass
    // safe_absolute_path.
    if (!v->is_string() || v->get_ref<const std::string&>().empty() || v->get_ref<const std::string&>().size() > kMaxParamBytes)
      return fail_message("Invalid project: expected a project's folder or name");
    const std::string& p = v->get_ref<const std::string&>();
    if (p.starts_with('/') && !safe_absolute_path(p)) return fail_message("Invalid project: unsafe folder path");
    r.project = p;
  }
  if (const Json* v = member(params, "breakdown"); v && !v->is_null()) {
    if (!v->is_boolean()) return fail_message("Invalid breakdown: expected true or false");
    r.breakdown = v->get<bool>();
  }
  return r;
}

Result<StatusRequest> status_request(const Json& params) {
  StatusRequest r;
  auto engine = engine_param(params);
  if (!engine) return fail(engine.error());
  r.engine = std::move(*engine);
  if (const Json* v = member(params, "sessionId"); v && !v->is_null()) {
    // The length is checked; an empty sessionId is accepted.
    if (!v->is_string() || v->get_ref<const std::string&>().size() > kMaxParamBytes)
      return fail_message("Invalid sessionId: expected a session id");
    r.session_id = v->get<std::string>();
  }
  auto zone = timezone_param(params);
  if (!zone) return fail(zone.error());
  r.timezone = std::move(*zone);
  return r;
}

// Refreshes the logs through the cache, then groups their 15-minute buckets into rows and writes
// rows, per-model data and totals as JSON.
Result<Json> compute_usage_report(UsageCache& cache, const history::HistoryRoots& roots, std::string_view profile,
                                  const ReportRequest& request, int64_t now) {
  if (!safe_absolute_path(profile)) return fail_message("Unsafe absolute file path");
  if (request.engine != "claude" && request.engine != "codex") return fail_message("Invalid provider");
  const Zone zone = zone_of(request.timezone);
  // Only Claude entries carry costs into the figures; Codex reports show 0.
  const bool priced = request.engine == "claude";
  // Logs last modified more than three days before since's UTC midnight are skipped. For since =
  // 20,000 days, the cutoff is 1,728,000,000,000 − 259,200,000 ms.
  const std::optional<int64_t> cutoff =
      request.since ? std::optional<int64_t>(*request.since * kDayMs - kRangeSlackMs) : std::nullopt;
  const std::vector<SelectedLog> logs = refresh_logs(
      cache, roots, profile, request.engine, [&](const history::FoundFile& f) { return !cutoff || mtime_ms(f) >= *cutoff; });
  const ProjectFilter in_project(request.project);
  // Both bounds are inclusive local dates in the report's zone.
  auto in_range = [&](int64_t day) {
    return (!request.since || day >= *request.since) && (!request.until || day <= *request.until);
  };

  std::map<std::string, Row> keyed;  // day, week, month, session
  std::vector<Row> rows;
  const std::string& group = request.group_by;
  // Blocks take every log's buckets, counted only when in the project. A block is kept when it
  // counted messages and its start falls on a local day in range.
  if (group == "block") {
    std::vector<Piece> pieces;
    for (const SelectedLog& log : logs) {
      const bool counted = in_project(*log.session);
      for (const Entry& e : *log.buckets) pieces.push_back({&e, counted});
    }
    for (Row& b : blocks_of(pieces, priced))
      if (b.counts.messages > 0 && in_range(zone.day(b.start))) rows.push_back(std::move(b));
  } else {
    for (const SelectedLog& log : logs) {
      if (!in_project(*log.session)) continue;
      for (const Entry& e : *log.buckets) {
        // A bucket's local date comes from its stamp. Buckets start on quarter hours, so the
        // bucket never straddles a local midnight.
        const int64_t day = zone.day(e.stamp);
        if (!in_range(day)) continue;
        std::string key;
        if (group == "day") key = date_text(day);
        else if (group == "week") key = date_text(monday_of(day));
        else if (group == "month") key = month_text(day);
        else key = log.session->id;
        Row& row = keyed[key];
        // The first bucket to reach a row sets its key and, for sessions, its project label.
        if (row.key.empty()) {
          row.key = std::move(key);
          row.project = log.session->project;
        }
        row.add(e, priced);
      }
    }
    // The std::map gives date keys in chronological order. Session rows are then stably ordered by
    // their last message, oldest first.
    for (auto& [key, row] : keyed) rows.push_back(std::move(row));
    if (group == "session")
      std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.last < b.last; });
  }

  Counts totals;
  Json out_rows = Json::array();
  for (const Row& row : rows) {
    totals.add(row.counts);
    Json o = Json::object();
    o["key"] = row.key;
    row.counts.put(o);
    const auto models = ranked_models(row);
    Json names = Json::array();
    for (const auto& [name, c] : models) names.push_back(name);
    o["models"] = std::move(names);
    if (group == "session") {
      o["project"] = row.project;
      o["lastActivity"] = iso_instant(row.last);
    } else if (group == "block") {
      o["startsAt"] = iso_instant(row.start);
      o["endsAt"] = iso_instant(row.end);
      o["lastActivity"] = iso_instant(row.last);
      // An active block also gets a projection: current figures plus the burn rate times the
      // minutes left. For example, 100,000 tokens at 2,000 tokens a minute with 90 minutes left
      // project 280,000 tokens.
      const bool is_active = active(row, now);
      o["active"] = is_active;
      if (is_active) {
        Json rate = burn_rate(row);
        const int64_t remaining = remaining_minutes(row, now);
        double tokens = row.counts.total(), cost = Counts::money(row.counts.cost);
        // With a null rate, the projection equals the current figures.
        if (rate.is_object()) {
          tokens += rate["tokensPerMinute"].get<double>() * static_cast<double>(remaining);
          cost += rate["costPerHour"].get<double>() * static_cast<double>(remaining) / 60;
        }
        o["burnRate"] = std::move(rate);
        o["projection"] = Json{{"totalTokens", Counts::whole(tokens)}, {"costUsd", cost}, {"remainingMinutes", remaining}};
      }
    }
    if (request.breakdown) {
      Json breakdown = Json::array();
      for (const auto& [name, c] : models) {
        Json m = Json::object();
        m["model"] = name;
        c->put(m);
        breakdown.push_back(std::move(m));
      }
      o["breakdown"] = std::move(breakdown);
    }
    out_rows.push_back(std::move(o));
  }

  Json result = Json::object();
  result["version"] = kReportVersion;
  result["engine"] = request.engine;
  result["groupBy"] = group;
  result["timezone"] = zone.name();
  // Bounds are echoed as date text, or null when not given.
  result["since"] = request.since ? Json(date_text(*request.since)) : Json(nullptr);
  result["until"] = request.until ? Json(date_text(*request.until)) : Json(nullptr);
  result["generatedAt"] = iso_instant(now);
  result["rows"] = std::move(out_rows);
  result["totals"] = counts_json(totals);
  return result;
}

Result<Json> compute_usage_status(UsageCache& cache, const history::HistoryRoots& roots, std::string_view profile,
                                  const StatusRequest& request, int64_t now) {
  if (!safe_absolute_path(profile)) return fail_message("Unsafe absolute file path");
  if (request.engine != "claude" && request.engine != "codex") return fail_message("Invalid provider");
  const Zone zone = zone_of(request.timezone);
  const bool priced = request.engine == "claude";
  // A session's messages are counted once among all the logs, as its report row counts them.
  const std::vector<SelectedLog> logs =
      refresh_logs(cache, roots, profile, request.engine, [](const history::FoundFile&) { return true; });
  const int64_t today = zone.day(now);
  Counts session, today_counts;
  std::vector<Piece> recent;
  int64_t before_recent = INT64_MIN;  // the last message before the recent buckets
  for (const SelectedLog& log : logs) {
    const bool of_session = request.session_id && log.session->id == *request.session_id;
    for (const Entry& e : *log.buckets) {
      if (of_session) session.add(e, priced);
      // The two-day check skips the zone lookup for old buckets; only buckets on today's local
      // date count.
      if (e.stamp >= now - 2 * kDayMs && zone.day(e.stamp) == today) today_counts.add(e, priced);
      // Buckets whose earliest message is within the last day are recent; for the rest, only the
      // latest stamp is kept.
      if (e.earliest >= now - kRecentMs) recent.push_back({&e, true});
      else before_recent = std::max(before_recent, e.stamp);
    }
  }
  // Blocks follow one another from the last pause of 5 hours or more: when the recent buckets
  // start after one, they alone give the blocks; otherwise every bucket is needed.
  std::sort(recent.begin(), recent.end(), [](const Piece& a, const Piece& b) { return a.entry->earliest < b.entry->earliest; });
  // Any block holding older buckets starts at or before before_recent, so it ends no later than
  // five hours after it. A gap of five hours or more therefore makes the first recent bucket open
  // a new block. With a shorter gap, the blocks are built from every bucket.
  if (!recent.empty() && before_recent != INT64_MIN && recent.front().entry->earliest - before_recent < kBlockMs) {
    recent.clear();
    for (const SelectedLog& log : logs)
      for (const Entry& e : *log.buckets) recent.push_back({&e, true});
  }
  std::vector<Row> blocks = blocks_of(recent, priced);

  Json result = Json::object();
  result["version"] = kReportVersion;
  // Null when no session was asked for or none of its buckets were found.
  result["sessionCostUsd"] = session.messages > 0 ? Json(Counts::money(session.cost)) : Json(nullptr);
  result["todayCostUsd"] = Counts::money(today_counts.cost);
  Json block = nullptr;
  // Written as "version" in both the report and the status results.
  if (!blocks.empty() && active(blocks.back(), now)) {
    const Row& b = blocks.back();
    block = Json{{"costUsd", Counts::money(b.counts.cost)},
                 {"startsAt", iso_instant(b.start)},
                 {"endsAt", iso_instant(b.end)},
                 {"remainingMinutes", remaining_minutes(b, now)},
                 {"burnRate", burn_rate(b)}};
  }
  result["activeBlock"] = std::move(block);
  return result;
}

}  // namespace tavik::usage
