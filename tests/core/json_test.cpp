// The general parse helpers: the whole byte range is the document, and objects of any size keep
// the library's own rules for order and repeated keys.
#include "core/json.hpp"
#include "core/json_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavik {
namespace {

using namespace std::string_literals;

TEST(JsonParse, ANulByteNeverEndsTheDocument) {
  struct Case {
    std::string text;
    size_t line, column;  // where the NUL byte is
  };
  const Case cases[] = {
      {"{\"a\":1}\0garbage"s, 1, 8},
      {"{\"a\":1}\0"s, 1, 8},
      {"\0{\"a\":1}"s, 1, 1},
      {"[1,\n 2\0]"s, 2, 3},
      {"\"a\0b\""s, 1, 3},
      {"{\"a\":1} \n\0"s, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_FALSE(try_parse_json(c.text));
    EXPECT_FALSE(parse_json_line(c.text));
    auto parsed = parse_json(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind(), ErrorKind::Json);
    EXPECT_EQ(parsed.error().display(), "syntax error - unexpected NUL byte at line " + std::to_string(c.line) +
                                            " column " + std::to_string(c.column));
  }
  // Escaped, it is an ordinary character.
  EXPECT_EQ(try_parse_json(R"(["a\u0000b"])").value()[0].get<std::string>(), "a\0b"s);
}

// An object of n keys "k0".."k<n-1>" with some keys repeated at the end.
std::string object_with_repeats(int n) {
  std::string text = "{";
  for (int i = 0; i < n; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  for (int i : {0, n / 2, n - 1}) text += ",\"k" + std::to_string(i) + "\":{\"again\":" + std::to_string(i) + "}";
  text += ",\"k0\":[\"last\"]}";
  return text;
}

// Sizes on both sides of the point where objects get an index, and inside nested objects.
TEST(JsonParse, RepeatedKeysKeepTheirFirstPlaceAndTakeTheLastValue) {
  for (int n : {1, 2, 15, 16, 17, 40, 1000, 5000}) {
    SCOPED_TRACE(n);
    const std::string text = object_with_repeats(n);
    const std::string nested = "[" + text + ",{\"x\":" + text + "}]";
    for (const std::string& doc : {text, nested}) {
      // The library's own builder is the reference.
      const Json expected = Json::parse(doc);
      auto general = try_parse_json(doc);
      ASSERT_TRUE(general);
      EXPECT_EQ(general->dump(), expected.dump());
      auto line = parse_json_line(doc);
      ASSERT_TRUE(line);
      EXPECT_EQ(line->dump(), expected.dump());
      auto checked = parse_json(doc);
      ASSERT_TRUE(checked);
      EXPECT_EQ(checked->dump(), expected.dump());
    }
    const Json value = try_parse_json(text).value();
    EXPECT_EQ(value.size(), static_cast<size_t>(n));
    EXPECT_EQ(value.begin().key(), "k0");
    EXPECT_EQ(value["k0"], Json::array({"last"}));
  }
}

TEST(JsonParse, TopLevelKeysCanBeRefusedWhileParsing) {
  std::vector<std::string> seen;
  auto accept = [&](std::string_view key) {
    seen.emplace_back(key);
    return key != "stop";
  };
  auto parsed = try_parse_json(R"({"a":{"inner":1},"b":2,"a":3})", accept);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "a"}));  // nested keys are not top-level
  EXPECT_EQ(parsed->dump(), R"({"a":3,"b":2})");
  seen.clear();
  EXPECT_FALSE(try_parse_json(R"({"a":1,"stop":2,"c":3})", accept));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "stop"}));  // refused at once
  seen.clear();
  EXPECT_TRUE(try_parse_json(R"([{"stop":1}])", accept));
  EXPECT_TRUE(seen.empty());
}

TEST(JsonParse, FilesMayStartWithAByteOrderMark) {
  // Editors write one; agents' files are read through these helpers.
  EXPECT_EQ(try_parse_json("\xEF\xBB\xBF{\"a\":1}").value()["a"], 1);
  EXPECT_TRUE(parse_json("\xEF\xBB\xBF[]"));
  EXPECT_FALSE(try_parse_json(" \xEF\xBB\xBF[]"));
}

}  // namespace
}  // namespace tavik

namespace tavik {
namespace {

std::string nested(size_t depth, bool objects) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += objects ? R"({"k":)" : "[";
  text += "1";
  for (size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
  return text;
}

TEST(JsonParse, NestingIsBoundedForEveryParser) {
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    const std::string deepest = nested(kMaxJsonDepth, objects);
    EXPECT_TRUE(parse_json(deepest).has_value());
    EXPECT_TRUE(parse_json_line(deepest).has_value());
    for (size_t depth : {kMaxJsonDepth + 1, size_t{100'000}}) {
      const std::string deep = nested(depth, objects);
      auto parsed = parse_json(deep);
      ASSERT_FALSE(parsed.has_value());
      EXPECT_NE(parsed.error().display().find("nesting deeper than 1024 levels"), std::string::npos)
          << parsed.error().display();
      EXPECT_FALSE(try_parse_json(deep).has_value());
      EXPECT_FALSE(parse_json_line(deep).has_value());
    }
  }
}

}  // namespace
}  // namespace tavik
