/*
 * Measures how deeply JSON text nests, and renders a parsed value as indented text within a depth
 * and byte budget. json_nesting_within tries a cheap bracket count first and runs the exact scan
 * only when that count exceeds the limit. render recurses until the depth limit while a
 * BoundedWriter collects the text and drops every write once its budget is spent.
 */
#include "core/json_depth.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace tavik {

size_t json_nesting_depth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // A backslash skips the byte after it, so an escaped quote does not end the string; brackets
      // inside strings never count.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      // A closer with nothing open is ignored, so `]]{` still reports 1.
      --depth;
    }
  }
  return deepest;
}

namespace {

// The number of '{' and '[' bytes, eight at a time: the two differ only in bit 5, so a byte is
// one of them when it reads 0x7B with that bit set.
size_t count_openers(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kLow7 = 0x7F * kOnes;
  size_t n = 0, i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // OR-ing 0x20 maps '[' (0x5B) onto '{' (0x7B), and the XOR leaves a zero byte exactly where an
    // opener was.
    const uint64_t y = (w | (0x20 * kOnes)) ^ (0x7B * kOnes);  // zero bytes are openers
    // Inverting leaves a high bit only in bytes of y that are zero; each byte's sum stays at most
    // 0xFE, so no carry reaches its neighbour.
    n += static_cast<size_t>(std::popcount(~(((y & kLow7) + kLow7) | y | kLow7)));
  }
  for (; i < s.size(); ++i) n += (static_cast<unsigned char>(s[i]) | 0x20) == 0x7B;
  return n;
}

}  // namespace

bool json_nesting_within(std::string_view text, size_t max_depth) {
  // The count includes brackets inside strings and so can only overstate the depth; for `[1,[2]]`
  // with a limit of 2 it settles the answer without the exact scan.
  return count_openers(text) <= max_depth || json_nesting_depth(text) <= max_depth;
}

namespace {

class BoundedWriter {
 public:
  explicit BoundedWriter(size_t max_bytes) : max_(max_bytes) {}

  bool full() const { return full_; }

  void put(std::string_view s) {
    if (full_) return;
    if (out_.size() + s.size() <= max_) {
      out_.append(s);
      return;
    }
    // With max_ 10, 9 bytes written and s = "é" (two bytes), keep starts at 1 on a continuation
    // byte and backs up to 0, so none of the character is written.
    size_t keep = max_ - out_.size();
    // Never end inside a UTF-8 sequence: back up to the start of the cut character.
    while (keep > 0 && keep < s.size() && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
    out_.append(s.substr(0, keep));
    full_ = true;
  }

  void indent(size_t level) {
    put("\n");
    for (size_t i = 0; i < level && !full_; ++i) put("  ");
  }

  std::string finish() && {
    if (full_) out_.append(kRenderCutMark);
    return std::move(out_);
  }

 private:
  size_t max_;
  bool full_ = false;
  std::string out_;
};

// The replace handler turns an invalid UTF-8 string into U+FFFD instead of throwing.
std::string scalar_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void render(const Json& value, size_t level, const RenderLimits& limits, BoundedWriter& w) {
  if (w.full()) return;
  const bool object = value.is_object();
  if (!object && !value.is_array()) {
    w.put(scalar_text(value));
    return;
  }
  if (value.empty()) {
    w.put(object ? "{}" : "[]");
    return;
  }
  // The root is level 0, so max_depth 0 shows a non-empty root as "{…}" and max_depth 1 shows its
  // scalar members but collapses its containers.
  if (level >= limits.max_depth) {
    w.put(object ? "{…}" : "[…]");
    return;
  }
  w.put(object ? "{" : "[");
  bool first = true;
  for (auto it = value.begin(); it != value.end() && !w.full(); ++it) {
    if (!first) w.put(",");
    first = false;
    w.indent(level + 1);
    if (object) {
      w.put(scalar_text(Json(it.key())));
      w.put(": ");
    }
    render(it.value(), level + 1, limits, w);
  }
  w.indent(level);
  w.put(object ? "}" : "]");
}

}  // namespace

std::string to_pretty_bounded(const Json& value, RenderLimits limits) {
  BoundedWriter w(limits.max_bytes);
  render(value, 0, limits, w);
  return std::move(w).finish();
}

}  // namespace tavik
