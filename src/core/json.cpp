#include "core/json.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tavik {

namespace {

// Objects up to this size find a repeated key by a plain search; larger ones get an index.
constexpr size_t kLinearKeys = 16;

uint32_t key_hash(std::string_view key) { return static_cast<uint32_t>(std::hash<std::string_view>{}(key)); }

// Builds the document from the library parser's events. The library's own builder inserts each
// key with a search through every key before it, and its filtering form rescans a container's
// parent after every close; this one inserts through ObjectBuilder and can refuse a top-level
// key the moment it is read.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(const std::function<bool(std::string_view)>* accept_top_key)
      : accept_top_key_(accept_top_key) {}

  Json root;
  std::string error;  // the library's description of a syntax error

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(v); }
  bool string(std::string& v) { return put(std::move(v)); }
  bool binary(Json::binary_t&) { return false; }  // JSON text has no binary values

  bool start_object(size_t) {
    if (open_.size() >= kMaxJsonDepth) return too_deep();
    Json& object = place(Json::value_t::object);
    open_.push_back(&object);
    objects_.emplace_back(object.get_ref<Json::object_t&>());
    return true;
  }
  bool key(std::string& key) {
    if (accept_top_key_ && open_.size() == 1 && !(*accept_top_key_)(key)) return false;
    slot_ = &objects_.back().slot(std::move(key));
    return true;
  }
  bool end_object() {
    open_.pop_back();
    objects_.pop_back();
    return true;
  }
  bool start_array(size_t) {
    if (open_.size() >= kMaxJsonDepth) return too_deep();
    open_.push_back(&place(Json::value_t::array));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(size_t, const std::string&, const Json::exception& e) {
    error = e.what();
    return false;
  }

 private:
  bool too_deep() {
    error = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }

  // Where a new value goes: the root, the end of the open array, or the slot of the key just
  // read in the open object. Containers do not move while their children are built, so the
  // pointers on the stack stay valid.
  template <class V>
  Json& place(V&& v) {
    if (open_.empty()) {
      root = Json(std::forward<V>(v));
      return root;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.emplace_back(std::forward<V>(v));
      return items.back();
    }
    *slot_ = Json(std::forward<V>(v));
    return *slot_;
  }
  template <class V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }

  const std::function<bool(std::string_view)>* accept_top_key_;
  std::vector<Json*> open_;              // containers being filled, innermost last
  std::vector<ObjectBuilder> objects_;   // one per open object
  Json* slot_ = nullptr;
};

struct Parsed {
  std::optional<Json> value;
  std::string error;
  size_t nul = std::string_view::npos;  // offset of a NUL byte that made the text invalid
};

Parsed parse(std::string_view text, const std::function<bool(std::string_view)>* accept_top_key) {
  Parsed out;
  // The library's reader takes a NUL byte for the end of the input, which would accept a
  // document followed by garbage. A valid document has no raw NUL byte anywhere: outside
  // strings only structure and whitespace may appear, inside them control bytes are refused.
  // An empty view may carry no pointer at all, which memchr must not be given.
  if (const void* nul = text.empty() ? nullptr : std::memchr(text.data(), '\0', text.size())) {
    out.nul = static_cast<size_t>(static_cast<const char*>(nul) - text.data());
    return out;
  }
  DocumentBuilder builder(accept_top_key);
  try {
    if (Json::sax_parse(text.data(), text.data() + text.size(), &builder)) out.value = std::move(builder.root);
    else out.error = std::move(builder.error);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

}  // namespace

namespace {

// Makes room for one more member by moving the values. The vector's own growth would copy them
// in full: a member's key is const, so the member's move may throw and the vector falls back to
// copying, which walks every value recursively.
void reserve_one(Json::object_t::Container& members) {
  if (members.size() < members.capacity()) return;
  Json::object_t::Container bigger;
  bigger.reserve(std::max<size_t>(4, members.capacity() * 2));
  for (auto& member : members) bigger.emplace_back(member.first, std::move(member.second));
  members.swap(bigger);
}

}  // namespace

Json& ObjectBuilder::slot(std::string key) {
  // The vector beneath the ordered object: its operator[] is by position.
  Json::object_t::Container& members = *members_;
  if (table_.empty()) {
    for (auto& member : members)
      if (member.first == key) return member.second;
    reserve_one(members);
    members.emplace_back(std::move(key), Json());  // the vector's own append: no second search
    if (members.size() > kLinearKeys) grow();
    return members.back().second;
  }
  const uint32_t hash = key_hash(key);
  const size_t mask = table_.size() - 1;
  size_t i = hash & mask;
  for (; table_[i].position != 0; i = (i + 1) & mask) {
    const Entry& entry = table_[i];
    if (entry.hash == hash && members[entry.position - 1].first == key) return members[entry.position - 1].second;
  }
  reserve_one(members);
  members.emplace_back(std::move(key), Json());
  // At most half full, so a free place is always near.
  if (members.size() * 2 > table_.size()) grow();
  else table_[i] = Entry{static_cast<uint32_t>(members.size()), hash};
  return members.back().second;
}

void ObjectBuilder::grow() {
  const Json::object_t::Container& members = *members_;
  size_t size = 64;
  while (size < members.size() * 2) size *= 2;
  std::vector<Entry> old = std::move(table_);
  table_.assign(size, Entry{});
  const size_t mask = size - 1;
  auto put = [&](Entry entry) {
    size_t i = entry.hash & mask;
    while (table_[i].position != 0) i = (i + 1) & mask;
    table_[i] = entry;
  };
  if (old.empty()) {
    for (size_t position = 0; position < members.size(); ++position)
      put(Entry{static_cast<uint32_t>(position + 1), key_hash(members[position].first)});
    return;
  }
  for (const Entry& entry : old)
    if (entry.position != 0) put(entry);
  // The member just appended is not in the old table yet.
  put(Entry{static_cast<uint32_t>(members.size()), key_hash(members.back().first)});
}

std::string to_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<Json> parse_json(std::string_view text) {
  Parsed parsed = parse(text, nullptr);
  if (parsed.value) return std::move(*parsed.value);
  if (parsed.nul != std::string_view::npos) {
    const std::string_view before = text.substr(0, parsed.nul);
    const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    const size_t line_start = before.rfind('\n');
    const size_t column = parsed.nul - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    return fail(Error::json("syntax error - unexpected NUL byte", line, column));
  }
  // The library's text is "[json.exception.parse_error.N] parse error at line L, column C: why".
  const std::string& what = parsed.error;
  std::string description = what;
  if (auto colon = what.find(": "); colon != std::string::npos) description = what.substr(colon + 2);
  size_t line = 0, column = 0;
  if (auto at = what.find("at line "); at != std::string::npos) {
    line = std::strtoull(what.c_str() + at + 8, nullptr, 10);
    if (auto col = what.find("column ", at); col != std::string::npos)
      column = std::strtoull(what.c_str() + col + 7, nullptr, 10);
  }
  return fail(Error::json(std::move(description), line, column));
}

std::optional<Json> try_parse_json(std::string_view text) { return std::move(parse(text, nullptr).value); }

std::optional<Json> try_parse_json(std::string_view text,
                                   const std::function<bool(std::string_view)>& accept_top_key) {
  return std::move(parse(text, &accept_top_key).value);
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string_view> member_string(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

}  // namespace tavik
