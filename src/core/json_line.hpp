// The parse of one agent output line, on the hot path of every agent's stream.
//
// parse_json_line gives exactly what try_parse_json gives for every input (same acceptance, same
// value and number kinds). It reads the common shape of agent lines (objects, arrays, plain and
// escaped strings, numbers that fit 64 bits) in one pass without the general parser's per-byte
// bookkeeping, and hands anything else (deep nesting, surrogate escapes, huge numbers, every
// error) to the general parser, which stays the authority.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tavik {

std::optional<Json> parse_json_line(std::string_view text);

// `text` (JSON) with every escaped surrogate that has no partner ("\ud800" alone) written as
// "\ufffd", or nullopt when it has none. Both escapes are six bytes: nothing else moves.
std::optional<std::string> without_lone_surrogates(std::string_view text);

// parse_json_line for the lines an agent prints: an escaped half of a surrogate pair, which
// JavaScript writes for a string cut through a pair, and a byte that is not UTF-8 read as U+FFFD
// instead of refusing the whole line (which may be the one that ends a turn). Files keep the strict reading, so that
// every panel reading them agrees on which records exist.
std::optional<Json> parse_agent_line(std::string_view text);

}  // namespace tavik
