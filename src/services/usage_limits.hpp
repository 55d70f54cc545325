// The account's rate-limit use: five-hour and weekly percentages with their reset times, for
// Claude from the caches other tools leave below the home directory (the one fetched last wins),
// for Codex from the newest token report in its rollouts. A window whose reset time has passed
// is back at 0% until a newer report says otherwise. Nothing here fails: unreadable sources are skipped, and with none the value
// is null.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/json.hpp"
#include "services/history.hpp"

namespace tavik::usage {

// Five-hour and weekly use of the Claude and Codex accounts combined (`engine` empty), or of one
// agent's account alone ("claude", "codex"; "antigravity" has none); null when nothing is known.
Json account_usage(const history::HistoryRoots& roots, int64_t now_ms, std::string_view engine = {});

Json normalize_cache(Json object, int64_t now_ms);
Json codex_usage_from_rate_limits(const Json& limits, int64_t fetched_at, std::string_view source,
                                  int64_t now_ms);
// Either side may be null (unknown).
Json combine_usage(const Json& claude, const Json& codex);

}  // namespace tavik::usage
