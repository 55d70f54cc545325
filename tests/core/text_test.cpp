/*
 * Tests the UTF-8 text helpers that measure and cut text in UTF-16 units, the fixed blank set that
 * trim removes, strict and lossy UTF-8 decoding, and the validators for ids, tokens and absolute
 * paths.
 */
#include "core/text.hpp"
#include "core/validate.hpp"

#include <gtest/gtest.h>

namespace tavik {
namespace {

const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf16, LengthCountsSurrogatePairsAsTwo) {
  EXPECT_EQ(utf16_len(""), 0u);
  EXPECT_EQ(utf16_len("a" + kEmoji), 3u);
  EXPECT_EQ(utf16_len("\xE2\x82\xAC"), 1u);  // euro sign, 3 bytes
}

TEST(Utf16, SliceClampsAndReplacesCutSurrogates) {
  struct Case {
    std::string text;
    size_t start, end;
    std::string expected;
  };
  // In "a😀b" the units are a=0, the pair 1–2 and b=3. So 0..2 takes a and half the pair, which
  // becomes U+FFFD. An end past the length is clamped, and a start at or after the end gives "".
  const Case cases[] = {
      {"a" + kEmoji + "b", 0, 2, "a" + kFffd},
      {"a" + kEmoji + "b", 2, 4, kFffd + "b"},
      {"a" + kEmoji + "b", 1, 3, kEmoji},
      {"abc", 2, 10, "c"},
      {"abc", 3, 1, ""},
      {"abc", 7, 9, ""},
      {"h\xC3\xA9llo", 1, 2, "\xC3\xA9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utf16_slice(c.text, c.start, c.end), c.expected) << c.text << " " << c.start << ".." << c.end;
}

// Unlike utf16_slice, a pair that would be halved is dropped rather than replaced.
TEST(Utf16, PrefixKeepsWholeCharactersWithinTheUnits) {
  struct Case {
    std::string text;
    size_t units;
    std::string expected;
  };
  const Case cases[] = {
      {"a" + kEmoji + "b", 2, "a"},  // the pair would be halved: left out, no U+FFFD
      {"a" + kEmoji + "b", 3, "a" + kEmoji},
      {"a" + kEmoji + "b", 10, "a" + kEmoji + "b"},
      {kEmoji, 1, ""},
      {"abc", 0, ""},
      {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
      {"a\xFF" "bc", 2, "a" + kFffd},  // an invalid byte is one unit and shows as U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16_prefix(c.text, c.units), c.expected) << c.text << " " << c.units;
    // Whatever the case, the result never exceeds the unit budget.
    EXPECT_LE(utf16_len(utf16_prefix(c.text, c.units)), c.units);
  }
}

TEST(Trim, RemovesTheFixedBlankSetOnly) {
  EXPECT_EQ(trim("\xEF\xBB\xBFhello\xE3\x80\x80"), "hello");  // U+FEFF ... U+3000
  EXPECT_EQ(trim(" x\xC2\x85"), "x\xC2\x85");                   // U+0085 stays
  EXPECT_EQ(trim("\t\n\v\f\r \xC2\xA0"), "");
  EXPECT_EQ(trim("\xE2\x80\x8A" "a b\xE2\x80\xAF"), "a b");     // U+200A, U+202F
  EXPECT_EQ(trim("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");      // U+200B is not blank
  const std::string text = "  kept  ";
  const auto view = trim(text);
  EXPECT_EQ(view.data(), text.data() + 2);  // a view, not a copy
}

TEST(Utf8, LossyDecodingReplacesEachInvalidRun) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // encoded surrogate
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a" + kFffd + "b");
  EXPECT_EQ(utf8_lossy("a\xE2\x82"), "a" + kFffd);  // truncated sequence: one replacement
  // Long ASCII runs are skipped in blocks: a sequence anywhere in or across a block still counts.
  for (size_t at = 0; at <= 72; ++at) {
    // cut ends in a lone 0xE2 lead byte at offset at, so its sequence is truncated right at the
    // end of the text.
    std::string bad(80, 'x'), good(80, 'x'), cut(at + 1, 'x');
    bad.insert(at, "\xFF");
    good.insert(at, "\xE2\x82\xAC");
    cut.back() = '\xE2';
    EXPECT_FALSE(is_valid_utf8(bad)) << at;
    EXPECT_TRUE(is_valid_utf8(good)) << at;
    EXPECT_FALSE(is_valid_utf8(cut)) << at;
    // The single bad byte becomes exactly one U+FFFD and every other byte stays in place.
    EXPECT_EQ(utf8_lossy(bad), std::string(at, 'x') + kFffd + std::string(80 - at, 'x')) << at;
  }
}

TEST(Validate, Ids) {
  EXPECT_TRUE(valid_id("a"));
  EXPECT_TRUE(valid_id(std::string(200, 'x')));
  // 200 characters is the longest id accepted.
  EXPECT_FALSE(valid_id(std::string(201, 'x')));
  EXPECT_TRUE(valid_id("a.b"));
  // A single dot is allowed, but a ".." anywhere in the id is refused.
  EXPECT_FALSE(valid_id("a..b"));
  EXPECT_FALSE(valid_id(".."));
  EXPECT_FALSE(valid_id("a/b"));
  EXPECT_FALSE(valid_id("a\\b"));
  EXPECT_FALSE(valid_id(""));
  // The explicit length keeps the NUL inside the string, so the validator sees it.
  EXPECT_FALSE(valid_id(std::string("a\0b", 3)));
}

TEST(Validate, Tokens) {
  EXPECT_TRUE(valid_token("gpt-5.1_codex"));
  EXPECT_TRUE(valid_token("9lives"));
  // A leading '-' or '.' is refused while a leading digit is fine. Spaces, non-ASCII bytes and
  // more than 100 characters are refused.
  EXPECT_FALSE(valid_token("-x"));
  EXPECT_FALSE(valid_token(".x"));
  EXPECT_FALSE(valid_token("a b"));
  EXPECT_FALSE(valid_token("caf\xC3\xA9"));
  EXPECT_TRUE(valid_token(std::string(100, 'a')));
  EXPECT_FALSE(valid_token(std::string(101, 'a')));
  EXPECT_FALSE(valid_token(""));
}

TEST(Validate, AbsolutePaths) {
  EXPECT_TRUE(safe_absolute_path("/"));
  EXPECT_TRUE(safe_absolute_path("/a/./b/"));
  EXPECT_TRUE(safe_absolute_path("//a//b"));
  // "..b" and "c.." are ordinary names. Only a component that is exactly ".." is refused.
  EXPECT_TRUE(safe_absolute_path("/a/..b/c.."));
  EXPECT_FALSE(safe_absolute_path("/a/../b"));
  EXPECT_FALSE(safe_absolute_path("/a/.."));
  EXPECT_FALSE(safe_absolute_path("a/b"));
  EXPECT_FALSE(safe_absolute_path(""));
  // 4096 bytes in all is accepted and 4097 is not.
  EXPECT_TRUE(safe_absolute_path("/" + std::string(4095, 'a')));
  EXPECT_FALSE(safe_absolute_path("/" + std::string(4096, 'a')));
  EXPECT_FALSE(safe_absolute_path(std::string("/a\0b", 4)));
}

}  // namespace
}  // namespace tavik
