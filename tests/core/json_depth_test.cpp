#include "core/json_depth.hpp"

#include <gtest/gtest.h>

namespace tavik {
namespace {

TEST(JsonDepth, ScanSkipsStringsAndToleratesAnyBytes) {
  struct Case {
    std::string text;
    size_t depth;
  };
  const Case cases[] = {
      {"5", 0},
      {"{}", 1},
      {R"({"a":[[{}],[]]})", 4},
      {R"({"a":"[[[{{{"})", 1},          // brackets inside a string
      {R"(["\"[[", "\\", [1]])", 2},     // escaped quote and backslash
      {"]]]][[", 2},                     // not JSON: still a linear, sane answer
      {std::string(100'000, '['), 100'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_nesting_depth(c.text), c.depth) << c.text.substr(0, 30);
    EXPECT_TRUE(json_nesting_within(c.text, c.depth));
    if (c.depth > 0) {
      EXPECT_FALSE(json_nesting_within(c.text, c.depth - 1)) << c.text.substr(0, 30);
    }
  }
  // Many openers inside strings: the count alone cannot settle it, the scan does.
  EXPECT_TRUE(json_nesting_within("[\"" + std::string(5'000, '{') + "\"]", 1));
}

TEST(JsonDepth, BoundedRenderingIsThePrettyFormWithinItsLimits) {
  const Json value = Json::parse(R"({"a":[],"b":{},"c":[1,{"x":null,"y":[true]}],"d":"s\u0001é","e":1.5,"f":-0})");
  EXPECT_EQ(to_pretty_bounded(value, {64, 1 << 20}), to_pretty(value));
  EXPECT_EQ(to_pretty_bounded(Json("plain"), {0, 100}), "\"plain\"");

  // Containers below the depth limit are shown as a mark; empty ones need no mark.
  EXPECT_EQ(to_pretty_bounded(Json::parse(R"({"a":[[1],[]],"b":{"c":{}}})"), {2, 1 << 20}),
            "{\n  \"a\": [\n    […],\n    []\n  ],\n  \"b\": {\n    \"c\": {}\n  }\n}");

  // The byte limit cuts at a character boundary and says so.
  const std::string text = to_pretty_bounded(Json::array({"ééééé"}), {64, 10});
  EXPECT_EQ(text, "[\n  \"éé" + std::string(kRenderCutMark));

  // A document nested far deeper than the limit costs a bounded rendering.
  const Json deep = Json::parse(std::string(10'000, '[') + std::string(10'000, ']'));
  EXPECT_LT(to_pretty_bounded(deep, {64, 1 << 20}).size(), 10'000u);
}

}  // namespace
}  // namespace tavik
