// The parse of one agent output line, on the hot path of every agent's stream.
//
// parse_json_line gives exactly what try_parse_json gives for every input (same acceptance, same
// value and number kinds). It reads the common shape of agent lines (objects, arrays, plain and
// escaped strings, numbers that fit 64 bits) in one pass without the general parser's per-byte
// bookkeeping, and hands anything else (deep nesting, surrogate escapes, huge numbers, every
// error) to the general parser, which stays the authority.
#pragma once

#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace tavik {

std::optional<Json> parse_json_line(std::string_view text);

}  // namespace tavik
