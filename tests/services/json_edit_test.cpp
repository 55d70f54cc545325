/*
 * Checks the text editor for JSON documents, where remove, set, member, items and set_array change
 * raw text found by path and key. Each test compares the exact resulting text, so untouched bytes
 * must survive as written, such as the number spellings 1E3 and -0, spacing and line breaks.
 * remove deletes every occurrence of a key and fails only when the path does not end at an object.
 * set replaces the last occurrence or appends in the surrounding layout, creating missing objects
 * on the way. member, together with set's indent argument, moves a value between documents.
 */
#include "services/json_edit.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace tavik::json_edit {
namespace {

TEST(JsonEdit, RemovesEveryOccurrenceAndKeepsTheRestAsWritten) {
  // Each case edits `before` at `path`, the chain of object keys from the root to the edited
  // object, and must yield exactly `after`.
  struct Case {
    std::string before;
    Path path;
    std::string key;
    std::string after;
  };
  const Case cases[] = {
      {"{\n  \"a\": 1E3,\n  \"b\": -0,\n  \"c\": 2\n}\n", {}, "b", "{\n  \"a\": 1E3,\n  \"c\": 2\n}\n"},  // middle
      {"{\n  \"a\": 1,\n  \"b\": 2\n}", {}, "a", "{\n  \"b\": 2\n}"},                                        // first
      {"{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3\n}", {}, "c", "{\n  \"a\": 1,\n  \"b\": 2\n}"},              // last
      {"{ \"a\" : {\"x\":1} }", {}, "a", "{}"},                                                                // only
      {R"({"a":1,"b":2,"a":3,"c":4,"a":5})", {}, "a", R"({"b":2,"c":4})"},                                    // all duplicates
      {R"({"o":{"k":[1,2],"d":true}})", {"o"}, "d", R"({"o":{"k":[1,2]}})"},
      {R"({"x\u0041y":1,"z":2})", {}, "xAy", R"({"z":2})"},                                                  // escaped key
      {R"({"a":"}\"{","b":1})", {}, "b", R"({"a":"}\"{"})"},                                                 // brackets in strings
      {R"({"a":1})", {}, "missing", R"({"a":1})"},
  };
  // Besides the exact text, each result must still parse, so a stray comma left by removing the
  // first, last or only member is caught; an absent key still counts as success.
  for (const auto& c : cases) {
    Document doc(c.before);
    EXPECT_TRUE(doc.remove(c.path, c.key)) << c.before;
    EXPECT_EQ(doc.text(), c.after) << c.before;
    EXPECT_TRUE(try_parse_json(doc.text())) << doc.text();
  }
  // A path that ends at an array instead of an object makes remove fail and leaves the text
  // unchanged byte for byte.
  Document not_object(R"({"a":[1]})");
  EXPECT_FALSE(not_object.remove({"a"}, "x"));
  EXPECT_EQ(not_object.text(), R"({"a":[1]})");
}

TEST(JsonEdit, SetsInPlaceOrAppendsInTheSurroundingLayout) {
  struct Case {
    std::string before;
    Path path;
    std::string key, value;
    std::string after;
  };
  // An appended member copies its neighbours' separator: ", " after a space-separated member, a
  // newline plus indent in a multi-line object, and for an empty object the document's own indent
  // step, four spaces in the nested case.
  const Case cases[] = {
      // A key written twice: the last occurrence is the one a parser keeps, so it is replaced.
      {R"({"a":1,"a":2})", {}, "a", "true", R"({"a":1,"a":true})"},
      {"{\n  \"a\": 123456789012345678901234567890\n}\n", {}, "b", "true",
       "{\n  \"a\": 123456789012345678901234567890,\n  \"b\": true\n}\n"},
      {R"({"a": 1, "b": 2})", {}, "c", "3", R"({"a": 1, "b": 2, "c": 3})"},
      {R"({"a":{}})", {"a"}, "b", "1", R"({"a":{"b":1}})"},  // one-line documents stay on one line
      {"{\n    \"a\": {}\n}", {"a"}, "b", "1", "{\n    \"a\": {\n        \"b\": 1\n    }\n}"},  // its own indent step
      {"{\n  \"n\": 1\n}", {"p", "q"}, "k", "[]",
       "{\n  \"n\": 1,\n  \"p\": {\n    \"q\": {\n      \"k\": []\n    }\n  }\n}"},  // missing objects created
  };
  for (const auto& c : cases) {
    Document doc(c.before);
    EXPECT_TRUE(doc.set(c.path, c.key, c.value)) << c.before;
    EXPECT_EQ(doc.text(), c.after) << c.before;
  }
  // set creates objects only where keys are missing; a path step that meets an array fails and
  // leaves the text as written.
  Document through_array(R"({"a":[]})");
  EXPECT_FALSE(through_array.set({"a"}, "b", "1"));
  EXPECT_EQ(through_array.text(), R"({"a":[]})");
}

TEST(JsonEdit, AMovedValueKeepsItsTextReindentedToItsPlace) {
  Document from("{\n  \"projects\": {\n    \"/p\": {\n      \"mcpServers\": {\n        \"s\": {\n"
                "          \"timeout\": 1E3,\n          \"args\": [\"a\"]\n        }\n      }\n    }\n  }\n}\n");
  Document to("{\n}\n");
  // member returns the value's raw text plus the indent of the line it starts on; here the member
  // sits eight spaces deep.
  auto moved = from.member({"projects", "/p", "mcpServers"}, "s");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->indent, "        ");
  // Passing the old indent lets set shift the continuation lines to the new depth: "s" lands at
  // six spaces instead of eight, so its inner lines move from ten spaces to eight.
  ASSERT_TRUE(to.set({"local", "/p"}, "s", moved->text, moved->indent));
  ASSERT_TRUE(from.remove({"projects", "/p", "mcpServers"}, "s"));
  EXPECT_EQ(to.text(), "{\n  \"local\": {\n    \"/p\": {\n      \"s\": {\n        \"timeout\": 1E3,\n"
                       "        \"args\": [\"a\"]\n      }\n    }\n  }\n}\n");
  EXPECT_EQ(from.text(), "{\n  \"projects\": {\n    \"/p\": {\n      \"mcpServers\": {}\n    }\n  }\n}\n");

  Document lists("{\n  \"p\": {\n    \"off\": [\n      \"a\",\n      7E1\n    ]\n  }\n}");
  // items yields each element's raw text as views into the document, so 7E1 keeps its spelling
  // instead of becoming a parsed number.
  auto items = lists.items({"p"}, "off");
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, (std::vector<std::string_view>{"\"a\"", "7E1"}));
  // set_array replaces the existing array's elements in place, or appends a new key after the last
  // member, with one element per line one indent step deeper.
  ASSERT_TRUE(lists.set_array({"p"}, "off", {"7E1"}));
  ASSERT_TRUE(lists.set_array({"p"}, "on", {"\"a\""}));
  EXPECT_EQ(lists.text(), "{\n  \"p\": {\n    \"off\": [\n      7E1\n    ],\n    \"on\": [\n      \"a\"\n    ]\n  }\n}");
}

}  // namespace
}  // namespace tavik::json_edit
