// Usage reports over any range of the agents' logs, and what a status line needs, through the
// same parse cache (and so the same usage index) as the statistics.
//
// `compute_usage_report` groups the usage of Claude Code or Codex by local day, week (keyed by
// its Monday), month, session or 5-hour billing block, within an optional range of local dates
// of an IANA time zone and optionally for one project; each row has its token counts, cost and
// models (and per model, on request). A block starts at the hour (UTC) of the first message after
// the previous block ended and lasts 5 hours; it is active while now is before its end and its
// last message is less than 5 hours old; the active block carries its burn rate and projection.
// `compute_usage_status` gives one session's cost, today's cost and the active block.
//
// Parameters are checked by `report_request` / `status_request`, whose errors name the
// parameter ("Invalid timezone: ...").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "services/history.hpp"
#include "services/usage.hpp"

namespace tavik::usage {

struct ReportRequest {
  std::string engine = "claude";
  std::string group_by = "day";  // day, week, month, session, block
  std::optional<int64_t> since, until;  // local dates as days since 1970-01-01, inclusive
  std::string timezone;                 // an IANA name; empty: the engine's local zone
  std::optional<std::string> project;   // an absolute folder, or a project's name
  bool breakdown = false;
};

struct StatusRequest {
  std::string engine = "claude";
  std::optional<std::string> session_id;
  std::string timezone;
};

Result<ReportRequest> report_request(const Json& params);
Result<StatusRequest> status_request(const Json& params);

// The report's object at `now_ms`.
Result<Json> compute_usage_report(UsageCache& cache, const history::HistoryRoots& roots, std::string_view profile,
                                  const ReportRequest& request, int64_t now_ms);
Result<Json> compute_usage_status(UsageCache& cache, const history::HistoryRoots& roots, std::string_view profile,
                                  const StatusRequest& request, int64_t now_ms);

// "2026-11-03T09:30:00.000Z".
std::string iso_instant(int64_t ms);

}  // namespace tavik::usage
