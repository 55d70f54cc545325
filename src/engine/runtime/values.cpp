/*
 * Implements the pure value helpers: counting UTF-8 characters to clip texts, filtering null JSON
 * members, joining tool-result texts, checking model names character by character, and a
 * byte-at-a-time scanner that tracks container depth and string state across streamed pieces.
 */
#include "engine/runtime/values.hpp"

#include "core/text.hpp"

namespace tavik::runtime {

namespace {

// Upper bound on model name length; valid_provider_model compares it against bytes.
constexpr size_t kMaxModelChars = 100;
constexpr std::string_view kEllipsis = "\u2026";

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool is_blank(std::string_view text) { return trim(text).empty(); }

// For max 3 and "abcde", cut becomes 2 at the second character and the fourth character triggers
// the return: "ab…", three characters. Max 1 gives "…" alone, max 0 gives "" for any non-empty
// text, and an empty text always comes back empty.
std::string clip_chars(std::string_view text, size_t max) {
  // Byte offset where the (max - 1)th character ends, and whether a (max + 1)th exists.
  size_t count = 0;
  size_t cut = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    (void)decode_utf8(text, i, len);
    ++count;
    if (count + 1 == max) cut = i + len;
    if (count > max) {
      if (max == 0) return std::string();
      std::string out(text.substr(0, max == 1 ? 0 : cut));
      out.append(kEllipsis);
      return out;
    }
    i += len;
  }
  return std::string(text);
}

// Arrays and objects nested below the second level keep their nulls, because inner members are
// moved without being filtered.
Json without_nulls(Json value) {
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (auto& [key, member] : value.items()) {
    if (member.is_null()) continue;
    if (member.is_object()) {
      Json inner = Json::object();
      for (auto& [k, v] : member.items())
        if (!v.is_null()) inner[k] = std::move(v);
      out[key] = std::move(inner);
    } else {
      out[key] = std::move(member);
    }
  }
  return out;
}

std::string tool_result_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::string out;
    bool first = true;
    for (const auto& element : content) {
      auto text = member_string(element, "text");
      if (!text) continue;
      // The separator depends on whether text has already been appended, so skipped leading
      // elements leave no stray line feed.
      if (!first) out.push_back('\n');
      out.append(*text);
      first = false;
    }
    return out;
  }
  return to_compact(content);
}

bool valid_provider_model(std::string_view provider, std::string_view text) {
  if (text.empty()) return false;
  // Every allowed character is ASCII, so characters and bytes agree on a valid name.
  if (text.size() > kMaxModelChars || !ascii_alnum(text[0])) return false;
  const bool claude = provider == "claude";
  const bool antigravity = provider == "antigravity";
  for (char c : text) {
    if (ascii_alnum(c) || c == '_' || c == '-' || c == '.') continue;
    if (claude && (c == '[' || c == ']')) continue;
    if (antigravity && (c == ' ' || c == '(' || c == ')' || c == '+')) continue;
    return false;
  }
  return true;
}

void JsonCompletion::feed(std::string_view piece) {
  for (char c : piece) {
    // Once trailing_ is set the value can never become whole again, so all later bytes are ignored
    // until reset.
    if (trailing_) return;
    if (top_ == Top::None) {
      if (json_space(c)) continue;
      // The first byte that is not white space fixes the kind; for a scalar, later bytes are not
      // examined.
      top_ = (c == '{' || c == '[') ? Top::Container : Top::Scalar;
      if (top_ == Top::Container) depth_ = 1;
      continue;
    }
    if (top_ == Top::Scalar) continue;
    // Brackets inside strings do not count: after feeding {"a":"}" the depth stays 1, and a later
    // "}" brings it to 0.
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    if (depth_ == 0) {
      if (!json_space(c)) trailing_ = true;
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      --depth_;
    }
  }
}

bool JsonCompletion::candidate() const {
  if (top_ == Top::Scalar) return true;
  return top_ == Top::Container && depth_ == 0 && !trailing_;
}

}  // namespace tavik::runtime
