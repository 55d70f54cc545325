// JSON values for everything the engine builds, stores or sends. Objects keep their keys in
// insertion order because key order is part of the protocol. Nothing here throws.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavik {

using Json = nlohmann::ordered_json;

// One line of compact JSON (no spaces). Invalid UTF-8 in strings is replaced, never thrown.
std::string to_compact(const Json& value);
// Two-space indented JSON, as agents write their configuration files.
std::string to_pretty(const Json& value);

// Parses one whole document (surrounding whitespace allowed). The error carries the parser's
// description with its line and column.
Result<Json> parse_json(std::string_view text);
// The cheap form for hot paths that only need to know whether it parsed.
std::optional<Json> try_parse_json(std::string_view text);

// The member `key` of `object`, or nullptr when `object` is not an object or has no such key.
const Json* member(const Json& object, std::string_view key);
// The member as a string view, or nullopt when absent or not a string.
std::optional<std::string_view> member_string(const Json& object, std::string_view key);

}  // namespace tavik
