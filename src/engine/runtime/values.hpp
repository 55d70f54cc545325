// Small pure helpers on the values agents send: clipping texts for the host, dropping null
// members, flattening tool results, checking model names, and telling when a streamed JSON
// buffer may have become one whole value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tavik::runtime {

// Empty after trimming the engine's blank set.
bool is_blank(std::string_view text);

// The text itself when it has at most `max` characters (Unicode scalar values); otherwise its
// first max - 1 characters and "…".
std::string clip_chars(std::string_view text, size_t max);

// An object without its null members, and each remaining object member without its own null
// members (two levels). Any other value unchanged.
Json without_nulls(Json value);

// A string gives itself; an array gives the "text" strings of its object elements joined with
// line feeds; anything else its compact JSON text.
std::string tool_result_text(const Json& content);

// 1..100 characters, the first an ASCII letter or digit, the others ASCII letters, digits, '_',
// '-', '.'; "claude" also allows '[' and ']', "antigravity" space, '(', ')' and '+'.
bool valid_provider_model(std::string_view provider, std::string_view text);

// Follows a JSON text as it grows piece by piece and says, in amortised constant time per byte,
// whether it may now be one whole value, so that a streamed tool input is parsed only when it
// can succeed instead of after every piece. Exact for objects and arrays; a top-level scalar is
// always a candidate.
class JsonCompletion {
 public:
  void feed(std::string_view piece);
  bool candidate() const;
  void reset() { *this = JsonCompletion{}; }

 private:
  enum class Top { None, Container, Scalar };
  Top top_ = Top::None;
  size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool trailing_ = false;  // something other than white space after the value closed
};

}  // namespace tavik::runtime
