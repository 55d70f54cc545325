#include "core/json_line.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/text.hpp"

namespace tavik {

namespace {

// Deeper documents go to the general parser, which does not recurse.
constexpr int kMaxFastDepth = 128;

class FastParser {
 public:
  explicit FastParser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool document(Json& out) {
    if (!value(out)) return false;
    skip_ws();
    return p_ == end_;
  }

 private:
  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool value(Json& out) {
    skip_ws();
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{':
        return object(out);
      case '[':
        return array(out);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        return literal("true", Json(true), out);
      case 'f':
        return literal("false", Json(false), out);
      case 'n':
        return literal("null", Json(nullptr), out);
      default:
        return number(out);
    }
  }

  bool literal(std::string_view word, Json v, Json& out) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    out = std::move(v);
    return true;
  }

  bool object(Json& out) {
    if (++depth_ > kMaxFastDepth) return false;
    ++p_;
    out = Json::object();
    ObjectBuilder members(out.get_ref<Json::object_t&>());
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (p_ >= end_ || *p_ != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      // A repeated key keeps its first place and takes the last value, as the general parser does.
      if (!value(members.slot(std::move(key)))) return false;
      skip_ws();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      --depth_;
      return true;
    }
  }

  bool array(Json& out) {
    if (++depth_ > kMaxFastDepth) return false;
    ++p_;
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      Json item;
      if (!value(item)) return false;
      items.push_back(std::move(item));
      skip_ws();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      --depth_;
      return true;
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool append_raw(std::string& out, const char* from, const char* to) {
    const std::string_view run(from, static_cast<size_t>(to - from));
    if (!is_valid_utf8(run)) return false;
    out.append(run);
    return true;
  }

  bool string(std::string& out) {
    ++p_;
    const char* run = p_;
    while (p_ < end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (!append_raw(out, run, p_)) return false;
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++p_;
        continue;
      }
      if (!append_raw(out, run, p_)) return false;
      if (++p_ >= end_) return false;
      switch (*p_) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          if (end_ - p_ < 5) return false;
          char32_t cp = 0;
          for (int i = 1; i <= 4; ++i) {
            const int h = hex(p_[i]);
            if (h < 0) return false;
            cp = cp * 16 + static_cast<char32_t>(h);
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // pairs: the general parser
          append_utf8(out, cp);
          p_ += 4;
          break;
        }
        default:
          return false;
      }
      ++p_;
      run = p_;
    }
    return false;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number(Json& out) {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ >= end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && digit(*p_)) ++p_;
    } else {
      return false;
    }
    bool is_float = false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ >= end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
      is_float = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
      is_float = true;
    }
    if (!is_float) {
      // Non-negative integers are unsigned and negative ones signed, as the general parser
      // makes them; anything beyond 64 bits is its business.
      if (*start == '-') {
        int64_t v = 0;
        const auto r = std::from_chars(start, p_, v);
        if (r.ec != std::errc() || r.ptr != p_) return false;
        out = v;
      } else {
        uint64_t v = 0;
        const auto r = std::from_chars(start, p_, v);
        if (r.ec != std::errc() || r.ptr != p_) return false;
        out = v;
      }
      return true;
    }
    double d = 0;
    const auto r = std::from_chars(start, p_, d);
    if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(d)) return false;
    out = d;
    return true;
  }

  const char* p_;
  const char* end_;
  int depth_ = 0;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of a "\uXXXX" escape starting at text[i] (the backslash), if it is one.
std::optional<uint32_t> unicode_escape(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
  uint32_t unit = 0;
  for (size_t k = 2; k < 6; ++k) {
    const int d = hex_digit(text[i + k]);
    if (d < 0) return std::nullopt;
    unit = unit * 16 + static_cast<uint32_t>(d);
  }
  return unit;
}

}  // namespace

// `text` with every escaped surrogate that has no partner replaced by an escaped U+FFFD, or
// nullopt when there is none. JavaScript writes such escapes for strings that hold half a pair
// (an agent printing a cut tool output, say); the reader refuses them, and a refused agent line
// is lost whole, even the line that ends a turn.
std::optional<std::string> without_lone_surrogates(std::string_view text) {
  std::string out;
  bool changed = false;
  bool in_string = false;
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const auto unit = unicode_escape(text, i);
    if (!unit) {
      ++i;  // a two-character escape; its second character cannot end the string
      continue;
    }
    size_t length = 6;
    bool lone = *unit >= 0xDC00 && *unit <= 0xDFFF;
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      const auto low = unicode_escape(text, i + 6);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) length = 12;  // a whole pair stays
      else lone = true;
    }
    if (lone) {
      out.append(text.substr(copied, i - copied));
      out.append("\\ufffd");
      copied = i + 6;
      changed = true;
    }
    i += length - 1;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}


std::optional<Json> parse_json_line(std::string_view text) {
  Json value;
  if (FastParser(text).document(value)) return value;
  return try_parse_json(text);
}

std::optional<Json> parse_agent_line(std::string_view text) {
  auto parsed = parse_json_line(text);
  // Only a refused line pays for the repairs.
  if (parsed) return parsed;
  std::string valid;
  if (!is_valid_utf8(text)) {
    // A byte that is no UTF-8 (a tool's output in Latin-1, a multi-byte character cut in two)
    // reads as U+FFFD, as the escaped halves of pairs below do.
    valid = utf8_lossy(text);
    text = valid;
    if (auto repaired = parse_json_line(text)) return repaired;
  }
  if (text.find("\\u") == std::string_view::npos) return std::nullopt;
  if (auto repaired = without_lone_surrogates(text)) return parse_json_line(*repaired);
  return std::nullopt;
}

}  // namespace tavik
