#include "services/json_edit.hpp"

#include <algorithm>

#include "core/json.hpp"

namespace tavik::json_edit {

namespace {

constexpr std::string_view kDefaultUnit = "  ";

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_ws(std::string_view t, size_t i) {
  while (i < t.size() && is_ws(t[i])) ++i;
  return i;
}

// `i` is at an opening quote; the index after the closing one (t.size() when unterminated).
size_t string_end(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return t.size();
}

// The index after the value that starts at `i`. Containers are skipped by counting brackets, so
// any depth costs no stack.
size_t value_end(std::string_view t, size_t i) {
  if (i >= t.size()) return t.size();
  if (t[i] == '"') return string_end(t, i);
  if (t[i] != '{' && t[i] != '[') {
    while (i < t.size() && !is_ws(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
    return i;
  }
  size_t depth = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      i = string_end(t, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return t.size();
}

struct Member {
  size_t key_begin, key_end, value_begin, value_end;
};

struct Object {
  size_t open, close;  // the braces
  std::vector<Member> members;
};

std::optional<Object> object_at(std::string_view t, size_t open) {
  if (open >= t.size() || t[open] != '{') return std::nullopt;
  Object o{open, 0, {}};
  size_t i = skip_ws(t, open + 1);
  if (i < t.size() && t[i] == '}') {
    o.close = i;
    return o;
  }
  while (i < t.size() && t[i] == '"') {
    Member m;
    m.key_begin = i;
    m.key_end = string_end(t, i);
    i = skip_ws(t, m.key_end);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    m.value_begin = skip_ws(t, i + 1);
    m.value_end = value_end(t, m.value_begin);
    o.members.push_back(m);
    i = skip_ws(t, m.value_end);
    if (i < t.size() && t[i] == ',') {
      i = skip_ws(t, i + 1);
      continue;
    }
    if (i < t.size() && t[i] == '}') {
      o.close = i;
      return o;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string_view>> array_at(std::string_view t, size_t open) {
  if (open >= t.size() || t[open] != '[') return std::nullopt;
  std::vector<std::string_view> items;
  size_t i = skip_ws(t, open + 1);
  if (i < t.size() && t[i] == ']') return items;
  while (i < t.size()) {
    const size_t end = value_end(t, i);
    items.push_back(t.substr(i, end - i));
    i = skip_ws(t, end);
    if (i < t.size() && t[i] == ',') {
      i = skip_ws(t, i + 1);
      continue;
    }
    if (i < t.size() && t[i] == ']') return items;
    return std::nullopt;
  }
  return std::nullopt;
}

bool key_is(std::string_view t, const Member& m, std::string_view key) {
  std::string_view token = t.substr(m.key_begin, m.key_end - m.key_begin);
  if (token.size() < 2) return false;
  std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == key;
  auto decoded = try_parse_json(token);
  return decoded && decoded->is_string() && decoded->get_ref<const std::string&>() == key;
}

// The last member named `key` (the one a parser keeps), or nullptr.
const Member* last_named(std::string_view t, const Object& o, std::string_view key) {
  for (auto it = o.members.rbegin(); it != o.members.rend(); ++it)
    if (key_is(t, *it, key)) return &*it;
  return nullptr;
}

// The start of the object at `path`, or nullopt when some step is missing or not an object.
std::optional<size_t> object_pos(std::string_view t, const Path& path) {
  size_t pos = skip_ws(t, 0);
  for (const auto& key : path) {
    auto o = object_at(t, pos);
    if (!o) return std::nullopt;
    const Member* m = last_named(t, *o, key);
    if (!m) return std::nullopt;
    pos = m->value_begin;
  }
  if (pos >= t.size() || t[pos] != '{') return std::nullopt;
  return pos;
}

// The blanks at the start of the line holding `pos`.
std::string line_indent(std::string_view t, size_t pos) {
  const size_t nl = t.rfind('\n', pos == 0 ? 0 : pos - 1);
  size_t i = (nl == std::string_view::npos || pos == 0) ? 0 : nl + 1;
  const size_t start = i;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  return std::string(t.substr(start, i - start));
}

// A document laid out over several lines (as agents write their files) gets new members on lines
// of their own; a one-line document stays on one line.
bool multi_line(std::string_view t) {
  size_t last = t.size();
  while (last > 0 && is_ws(t[last - 1])) --last;
  return t.substr(0, last).find('\n') != std::string_view::npos;
}

// The document's indentation step: the blanks that open its first indented line.
std::string indent_unit(std::string_view t) {
  for (size_t nl = t.find('\n'); nl != std::string_view::npos; nl = t.find('\n', nl + 1)) {
    size_t i = nl + 1;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    if (i > nl + 1) return std::string(t.substr(nl + 1, i - nl - 1));
  }
  return std::string(kDefaultUnit);
}

// `value` with the indentation of each of its continuation lines moved from `from` to `to`.
// JSON strings cannot hold a raw line break, so every line break is layout between tokens.
std::string reindent(std::string_view value, std::string_view from, std::string_view to) {
  if (from == to || value.find('\n') == std::string_view::npos) return std::string(value);
  std::string out;
  out.reserve(value.size() + 64);
  size_t pos = 0;
  for (;;) {
    const size_t nl = value.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.append(value.substr(pos));
      return out;
    }
    out.append(value.substr(pos, nl + 1 - pos));
    pos = nl + 1;
    if (value.substr(pos).starts_with(from)) {
      out.append(to);
      pos += from.size();
    }
  }
}

std::string key_text(std::string_view key) { return to_compact(Json(std::string(key))); }

// Where a new member of the object at `open` would go, and its layout.
struct Placement {
  size_t at;             // insertion point
  size_t replace_to;     // text [at, replace_to) is replaced (the inside of an empty object)
  std::string before;    // text before the key
  std::string separator; // between key and value
  std::string after;     // text after the value
  std::string indent;    // the new member's line indentation
};

Placement place_new(std::string_view t, const Object& o) {
  Placement p;
  if (!o.members.empty()) {
    const Member& last = o.members.back();
    size_t ws = last.key_begin;
    while (ws > o.open + 1 && is_ws(t[ws - 1])) --ws;
    const std::string_view gap = t.substr(ws, last.key_begin - ws);
    p.at = p.replace_to = last.value_end;
    p.before = "," + std::string(gap);
    p.separator = std::string(t.substr(last.key_end, last.value_begin - last.key_end));
    const size_t nl = gap.rfind('\n');
    p.indent = nl == std::string_view::npos ? line_indent(t, last.key_begin) : std::string(gap.substr(nl + 1));
    return p;
  }
  p.at = o.open + 1;
  p.replace_to = o.close;
  if (multi_line(t)) {
    const std::string own = line_indent(t, o.open);
    p.indent = own + indent_unit(t);
    p.before = "\n" + p.indent;
    p.separator = ": ";
    p.after = "\n" + own;
  } else {
    p.indent = line_indent(t, o.open);
    p.separator = ":";
  }
  return p;
}

}  // namespace

std::optional<Located> Document::member(const Path& path, std::string_view key) const {
  auto pos = object_pos(text_, path);
  if (!pos) return std::nullopt;
  auto o = object_at(text_, *pos);
  if (!o) return std::nullopt;
  const Member* m = last_named(text_, *o, key);
  if (!m) return std::nullopt;
  return Located{std::string_view(text_).substr(m->value_begin, m->value_end - m->value_begin),
                 line_indent(text_, m->key_begin)};
}

std::optional<std::vector<std::string_view>> Document::items(const Path& path, std::string_view key) const {
  auto pos = object_pos(text_, path);
  if (!pos) return std::nullopt;
  auto o = object_at(text_, *pos);
  if (!o) return std::nullopt;
  const Member* m = last_named(text_, *o, key);
  if (!m) return std::nullopt;
  return array_at(text_, m->value_begin);
}

bool Document::set(const Path& path, std::string_view key, std::string_view value, std::string_view value_indent) {
  // Create the missing objects of the path one level at a time.
  for (size_t depth = 0; depth < path.size(); ++depth) {
    const Path prefix(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth));
    auto pos = object_pos(text_, prefix);
    if (!pos) return false;
    auto o = object_at(text_, *pos);
    if (!o) return false;
    if (!last_named(text_, *o, path[depth]) && !set(prefix, path[depth], "{}")) return false;
  }
  auto pos = object_pos(text_, path);
  if (!pos) return false;
  auto o = object_at(text_, *pos);
  if (!o) return false;
  if (const Member* m = last_named(text_, *o, key)) {
    const std::string replacement = reindent(value, value_indent, line_indent(text_, m->key_begin));
    text_.replace(m->value_begin, m->value_end - m->value_begin, replacement);
    return true;
  }
  const Placement p = place_new(text_, *o);
  const std::string inserted =
      p.before + key_text(key) + p.separator + reindent(value, value_indent, p.indent) + p.after;
  text_.replace(p.at, p.replace_to - p.at, inserted);
  return true;
}

bool Document::set_array(const Path& path, std::string_view key, const std::vector<std::string>& items) {
  // Make sure the member exists, so that its place (and so its indentation) is known.
  if (!member(path, key) && !set(path, key, "[]")) return false;
  auto at = member(path, key);
  if (!at) return false;
  std::string value = "[";
  if (!items.empty()) {
    const bool lines = multi_line(text_);
    const std::string item_indent = at->indent + indent_unit(text_);
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) value += ",";
      if (lines) value += "\n" + item_indent;
      value += items[i];
    }
    if (lines) value += "\n" + at->indent;
  }
  value += "]";
  return set(path, key, value, at->indent);
}

bool Document::remove(const Path& path, std::string_view key) {
  auto pos = object_pos(text_, path);
  if (!pos) return false;
  auto o = object_at(text_, *pos);
  if (!o) return false;
  const size_t n = o->members.size();
  std::vector<bool> gone(n, false);
  size_t count = 0;
  for (size_t i = 0; i < n; ++i)
    if (key_is(text_, o->members[i], key)) {
      gone[i] = true;
      ++count;
    }
  if (count == 0) return true;
  if (count == n) {  // nothing left: the object becomes {}
    text_.erase(o->open + 1, o->close - o->open - 1);
    return true;
  }
  // A member followed by another goes with the separator after it; a run of members at the end
  // goes with the separator before it, so the last kept member ends the object as before.
  size_t tail = n;
  while (tail > 0 && gone[tail - 1]) --tail;
  std::vector<std::pair<size_t, size_t>> cuts;
  for (size_t i = 0; i < tail; ++i)
    if (gone[i]) cuts.emplace_back(o->members[i].key_begin, o->members[i + 1].key_begin);
  if (tail < n) cuts.emplace_back(o->members[tail - 1].value_end, o->members[n - 1].value_end);
  for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) text_.erase(it->first, it->second - it->first);
  return true;
}

}  // namespace tavik::json_edit
