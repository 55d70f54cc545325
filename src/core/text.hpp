// Text helpers. Lengths that the host sees are counted in UTF-16 code units, as the host's own
// strings are; these functions count and cut UTF-8 text in those units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavik {

// Number of UTF-16 code units that encode `s` (two for each character at or above U+10000).
// Invalid UTF-8 bytes count as one unit each (they decode to U+FFFD).
size_t utf16_len(std::string_view s);

// Code units [start, end) of `s`, clamped to its length; empty when end < start. A surrogate cut
// from its partner becomes U+FFFD.
std::string utf16_slice(std::string_view s, size_t start, size_t end);

// The longest prefix of `s` that takes at most `max_units` UTF-16 code units, ending on a whole
// character: a character that would not fit whole (a pair that would be cut) is left out, never
// halved. This is the cut for every text shortened for the host. Invalid bytes become U+FFFD.
std::string utf16_prefix(std::string_view s, size_t max_units);

// `s` without leading and trailing blanks of the engine's fixed set (which removes U+FEFF and
// keeps U+0085). A view into `s`; no copy.
std::string_view trim(std::string_view s);

// Decodes one UTF-8 sequence at s[i]. Returns the code point and sets `len` to the bytes used;
// an invalid or truncated sequence gives U+FFFD with len 1 (the maximal-subpart rule is not
// needed by any caller). `i` must be < s.size().
char32_t decode_utf8(std::string_view s, size_t i, size_t& len);

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// `s` with every invalid sequence replaced by U+FFFD (one per maximal invalid subpart, as
// decoders conventionally do). Returns `s` unchanged when it is valid.
std::string utf8_lossy(std::string_view s);

// Appends the UTF-8 encoding of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

}  // namespace tavik
