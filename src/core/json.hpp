// JSON values for everything the engine builds, stores or sends. Objects keep their keys in
// insertion order because key order is part of the protocol. Nothing here throws.
//
// Parsing takes time linear in the text's bytes, however many keys an object has, and reads the
// whole byte range: a NUL byte is never the end of a document.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavik {

using Json = nlohmann::ordered_json;

// One line of compact JSON (no spaces). Invalid UTF-8 in strings is replaced, never thrown.
std::string to_compact(const Json& value);
// Two-space indented JSON, as agents write their configuration files.
std::string to_pretty(const Json& value);

// The deepest nesting of objects and arrays any parse accepts. Building, copying and comparing
// values recurse once per level, so a deeper document from outside could exhaust the stack; no
// agent line, configuration file or frame the engine knows comes near it.
inline constexpr size_t kMaxJsonDepth = 1024;

// Parses one whole document (surrounding whitespace and a leading UTF-8 byte-order mark allowed).
// The error carries the parser's description with its line and column.
Result<Json> parse_json(std::string_view text);
// The cheap form for hot paths that only need to know whether it parsed.
std::optional<Json> try_parse_json(std::string_view text);
// As above; `accept_top_key` sees each key of a top-level object as it is read (repeats
// included) and rejects the document by returning false.
std::optional<Json> try_parse_json(std::string_view text,
                                   const std::function<bool(std::string_view)>& accept_top_key);

// The member `key` of `object`, or nullptr when `object` is not an object or has no such key.
const Json* member(const Json& object, std::string_view key);
// The member as a string view, or nullopt when absent or not a string.
std::optional<std::string_view> member_string(const Json& object, std::string_view key);

// Fills an object member by member for a parser. A repeated key keeps its first place and takes
// the value given last, as the parser has always done; finding a repeat costs the same however
// many keys the object already has (a plain ordered object searches them one by one).
class ObjectBuilder {
 public:
  explicit ObjectBuilder(Json::object_t& members) : members_(&members) {}
  // The place for `key`'s value: a new member at the end, or the earlier member of that name.
  // Valid until the next call.
  Json& slot(std::string key);

 private:
  // Rebuilds the index at two to four times the member count, so it stays at most half full.
  void grow();

  // Small, so that the index of a large object stays cheap to probe; an object of 2^32 members
  // would need hundreds of gigabytes before it could overflow a position.
  struct Entry {
    uint32_t position = 0;  // member position + 1; 0 is a free place
    uint32_t hash = 0;      // of the key, so probes and rebuilds need not touch the members
  };
  Json::object_t* members_;
  // Open addressing with linear probing, built only once the object outgrows a short search.
  std::vector<Entry> table_;
};

}  // namespace tavik
