// Edits of a JSON document's text that leave every byte outside the edited members as it was.
//
// Agents' configuration files hold values a parse-and-write round trip cannot keep: integers
// past 64 bits, "-0", "1E3", the file's own layout. A store that switches one setting edits the
// text instead: members are found by a linear scan (no recursion, any depth), replaced, appended
// or removed, and new text copies the layout around it (the separator and indentation of the
// neighbouring member, or the document's indentation unit inside an empty object). A value moved
// from one document to another keeps its exact text, re-indented to its new place.
//
// The text must be one valid JSON document (parse it first). Keys compare by their decoded
// value; of a key written twice, the last occurrence is the one a parser keeps, so that is the
// one read and replaced, and a removal removes every occurrence. Operations that meet a
// non-object on their path fail (false or nullopt) and leave the text unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::json_edit {

using Path = std::vector<std::string>;

struct Located {
  std::string_view text;  // the value's exact text
  std::string indent;     // the leading blanks of the line on which its member starts
};

class Document {
 public:
  explicit Document(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }

  // The value of member `key` of the object at `path`.
  std::optional<Located> member(const Path& path, std::string_view key) const;
  // The exact texts of the items of the array that is member `key` of the object at `path`;
  // nullopt when there is no such member or it is not an array.
  std::optional<std::vector<std::string_view>> items(const Path& path, std::string_view key) const;

  // Sets member `key` of the object at `path` to `value` (taken from a line indented by
  // `value_indent`): in place when the key is there, else appended as the object's last member.
  // Missing objects on the path are created.
  bool set(const Path& path, std::string_view key, std::string_view value, std::string_view value_indent = {});
  // Sets member `key` to an array of the given item texts, laid out as the document is.
  bool set_array(const Path& path, std::string_view key, const std::vector<std::string>& items);
  // Removes every occurrence of member `key` from the object at `path` (none is fine).
  bool remove(const Path& path, std::string_view key);

 private:
  std::string text_;
};

}  // namespace tavik::json_edit
