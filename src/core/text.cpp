/*
 * Checks, decodes and encodes UTF-8, and measures or cuts text in UTF-16 units. valid_sequence is
 * the one test of a well-formed sequence behind is_valid_utf8, utf8_lossy and decode_utf8;
 * utf8_lossy replaces each maximal invalid subpart with one U+FFFD, while decode_utf8 replaces a
 * single bad byte. The UTF-16 functions count code points from U+10000 up as two units, so lengths
 * and offsets match a UTF-16 string.
 */
#include "core/text.hpp"

#include <cstring>
#include <vector>

namespace tavik {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there do not form one.
// `partial` is set when the sequence is a valid prefix cut by the end of the input.
size_t valid_sequence(std::string_view s, size_t i, char32_t& cp, bool& partial) {
  partial = false;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t need;
  char32_t value;
  // lo and hi narrow the first continuation byte: E0 needs A0 and F0 needs 90 or more to refuse
  // overlong forms, ED stops at 9F to refuse surrogates, and F4 stops at 8F to stay within
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Lead bytes C0, C1, F5 to FF and stray continuation bytes start no sequence.
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // A sequence cut by the end of s is refused, so a string ending in E2 82 is invalid.
    if (i + k >= s.size()) {
      partial = true;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // For E2 82 AC the value goes 0x2, then 0x82, then 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  cp = value;
  return need + 1;
}

// Bytes of the maximal invalid subpart at s[i] (at least 1).
size_t invalid_run(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t k = 1;
  // Counts the lead byte and each next byte that could still continue it: E2 82 41 gives 2, so 41
  // is read next as 'A'.
  for (; k <= need && i + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  return k;
}

bool is_blank(char32_t c) {
  // U+0085 is not in this set, while U+FEFF is.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

}  // namespace

char32_t decode_utf8(std::string_view s, size_t i, size_t& len) {
  char32_t cp = 0;
  bool partial = false;
  len = valid_sequence(s, i, cp, partial);
  if (len == 0) {
    // One byte per failure: E2 82 41 decodes as two U+FFFD and 'A', where utf8_lossy writes one
    // U+FFFD.
    len = 1;
    return kReplacement;
  }
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // For U+00E9 this writes C3 A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view s) {
  // Logs and prompts are mostly ASCII: skip it 32 bytes at a time.
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  const char* const p = s.data();
  for (size_t i = 0; i < s.size();) {
    if (i + 32 <= s.size()) {
      uint64_t w[4];
      std::memcpy(w, p + i, sizeof w);
      // The OR has a high bit set only when one of the 32 bytes is not ASCII; otherwise the whole
      // block is skipped.
      if (((w[0] | w[1] | w[2] | w[3]) & kHighBits) == 0) {
        i += 32;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    bool partial;
    const size_t n = valid_sequence(s, i, cp, partial);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    bool partial;
    const size_t n = valid_sequence(s, i, cp, partial);
    if (n == 0) {
      append_utf8(out, kReplacement);
      // Skipping the whole invalid subpart gives one U+FFFD per subpart rather than per byte.
      i += invalid_run(s, i);
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

size_t utf16_len(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++units;
      ++i;
      continue;
    }
    size_t len;
    const char32_t cp = decode_utf8(s, i, len);
    // For "a" then U+1F600 the count is 3; each undecodable byte counts as one U+FFFD unit.
    units += cp >= 0x10000 ? 2 : 1;
    i += len;
  }
  return units;
}

std::string utf16_slice(std::string_view s, size_t start, size_t end) {
  std::vector<char16_t> units;
  units.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const char32_t cp = decode_utf8(s, i, len);
    // U+1F600 becomes the pair D83D DE00.
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  const size_t n = units.size();
  // Offsets past the end are clamped, and an end before start gives an empty string.
  start = std::min(start, n);
  end = std::min(end, n);
  std::string out;
  if (end < start) return out;
  out.reserve((end - start) * 2);
  for (size_t k = start; k < end; ++k) {
    const char16_t u = units[k];
    // A half pair cut off by the bounds becomes U+FFFD: slicing U+1F600 from 0 to 1 or from 1 to 2
    // gives U+FFFD either way.
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (k + 1 < end && units[k + 1] >= 0xDC00 && units[k + 1] <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[k + 1] - 0xDC00));
        ++k;
      } else {
        append_utf8(out, kReplacement);
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::string utf16_prefix(std::string_view s, size_t max_units) {
  size_t units = 0, i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    const size_t width = b < 0x80 ? 1 : (decode_utf8(s, i, len) >= 0x10000 ? 2 : 1);
    // Stops before a character that would overflow, so a pair is never split: "a" then U+1F600
    // with a limit of 2 gives "a".
    if (units + width > max_units) break;
    units += width;
    i += len;
  }
  // Any bad bytes inside the prefix come out as U+FFFD.
  return utf8_lossy(s.substr(0, i));
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len;
    const char32_t cp = decode_utf8(s, begin, len);
    if (!is_blank(cp)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t k = end - 1;
    while (k > begin && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    size_t len;
    const char32_t cp = decode_utf8(s, k, len);
    // When the bytes from k do not decode to exactly the rest of the text, the tail is no whole
    // character and trimming stops, as at any non-blank; an undecodable byte reads as U+FFFD,
    // which is not blank.
    if (k + len != end || !is_blank(cp)) break;
    end = k;
  }
  // The result views s and is valid only while s is.
  return s.substr(begin, end - begin);
}

}  // namespace tavik
