// Nesting limits for JSON that comes from outside (agent logs, agents' configuration files,
// caches other tools leave on disk). Parsing deep documents is cheap, but every recursive walk of
// one (rendering, copying, comparing) costs a stack frame per level, and indented rendering grows
// with the square of the depth. These helpers measure depth before anything recurses and render
// with a bounded depth and size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tavik {

// The deepest nesting of objects and arrays in `text` (0 for a scalar), by one linear byte scan
// that skips strings. Works on any bytes, valid JSON or not, so it can run before parsing.
size_t json_nesting_depth(std::string_view text);

// True when `text` nests at most `max_depth` deep. Most texts are settled by counting their
// opening brackets (a bound on the depth); only the rest get the exact scan.
bool json_nesting_within(std::string_view text, size_t max_depth);

// How deep a record of an agent's log may nest to be read at all: as deep as the bulk scans of
// the logs accept (simdjson's default), so every panel reads the same records. A deeper record
// is skipped like a malformed one, before anything (a parser included) walks it.
inline constexpr size_t kMaxLogRecordDepth = 1024;

struct RenderLimits {
  size_t max_depth;  // containers nested deeper than this are shown as "[…]" or "{…}"
  size_t max_bytes;  // the text is cut at a character boundary and ends with kRenderCutMark
};

// Shown at the end of a rendering that reached its byte limit.
inline constexpr std::string_view kRenderCutMark = "\n… (truncated)";

// Two-space indented JSON, exactly as to_pretty writes it while within the limits. Recursion is
// bounded by max_depth; the result is at most max_bytes plus the mark.
std::string to_pretty_bounded(const Json& value, RenderLimits limits);

}  // namespace tavik
