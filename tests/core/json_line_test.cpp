// The agent-line parser must agree with the general parser on every input: acceptance, value,
// number kinds and key order.
#include "core/json_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavik {
namespace {

using namespace std::string_literals;

void expect_same(const std::string& text) {
  SCOPED_TRACE(text.size() > 200 ? text.substr(0, 200) : text);
  const auto fast = parse_json_line(text);
  const auto general = try_parse_json(text);
  ASSERT_EQ(fast.has_value(), general.has_value());
  if (!fast) return;
  EXPECT_EQ(fast->type(), general->type());
  EXPECT_EQ(*fast, *general);
  EXPECT_EQ(fast->dump(), general->dump());  // also the kinds and order inside
}

TEST(JsonLineTest, AgreesWithTheGeneralParser) {
  const std::vector<std::string> cases = {
      // accepted shapes
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]},"n":3})",
      R"( {"b":1,"a":2,"b":3} )",  // repeated key: first place, last value
      R"([1,-1,0,-0,18446744073709551615,9223372036854775807,-9223372036854775808])",
      R"([1.5,-0.0,1e5,1E-5,2.5e+3,0.1,123456789012345678901234567890])",
      R"(["\"\\\/\b\f\n\r\t","\u00e9\u4e2d\u0000","é中😀","\ud83d\ude00"])",
      R"({"":{},"x":[],"y":[[]],"t":true,"f":false,"z":null})",
      "\t\r\n {\"a\" : [ 1 , 2 ] }\r\n",
      "\xEF\xBB\xBF{\"bom\":1}",
      R"("just a string")", "42", "null",
      std::string(200, '[') + std::string(200, ']'),
      // refused
      "", " ", "not json", "{", "}", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "01", "1.", ".5",
      "-", "1e", "+1", "--1", "1e400", "tru", "nul", "\"unterminated", "\"bad \\x escape\"",
      "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\\ud800\"", "\"ctl \x01\"", "\"\xff\xfe\"",
      "\"\xc3\"", "{} {}", "[1] x", "{\"a\":1}\n{\"b\":2}", "NaN", "Infinity", "'single'",
      "{\"a\":1} // comment", "\"tab\there\"",
      // a NUL byte is a byte like any other, never the end of the text
      "{\"a\":1}\0garbage"s, "{\"a\":1}\0"s, "[1,\0 2]"s, "\"a\0b\""s,
  };
  for (const auto& c : cases) expect_same(c);
}

TEST(JsonLineTest, TypicalAgentLineKeepsItsOrder) {
  const std::string line =
      R"({"type":"result","subtype":"success","is_error":false,"duration_ms":1234,)"
      R"("total_cost_usd":0.0123,"usage":{"output_tokens":87,"input_tokens":1204},"result":"done\n"})";
  auto v = parse_json_line(line);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), line);
}

// An agent's line holding half a surrogate pair is read with U+FFFD in its place; files stay strict.
TEST(AgentLine, AnEscapedHalfOfASurrogatePairReadsAsAReplacementCharacter) {
  struct Case {
    std::string text;
    std::string value;  // the parsed string, as UTF-8
  };
  const std::vector<Case> cases = {
      {R"(["x\ud800y"])", "x\xEF\xBF\xBDy"},
      {R"(["\udc00"])", "\xEF\xBF\xBD"},
      {R"(["\ud800\ud800\udc00"])", "\xEF\xBF\xBD\xF0\x90\x80\x80"},  // lone, then a whole pair
      {R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},                       // a whole pair stays
      {R"(["\\ud800"])", "\\ud800"},                                     // an escaped backslash
      {R"({"\ud800":"\\","b":"\udfff"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_agent_line(c.text);
    ASSERT_TRUE(parsed.has_value());
    if (parsed->is_array()) EXPECT_EQ((*parsed)[0].get<std::string>(), c.value);
    else EXPECT_EQ(*parsed, (Json{{"\xEF\xBF\xBD", "\\"}, {"b", "\xEF\xBF\xBD"}}));
  }
  EXPECT_FALSE(parse_json_line(R"(["x\ud800y"])").has_value());
  // Anything else wrong with the text is still refused.
  EXPECT_FALSE(parse_agent_line(R"(["\ud800" x])").has_value());
  EXPECT_FALSE(parse_agent_line(R"(["\uZZZZ"])").has_value());
}

// A byte that is not UTF-8 in an agent's line (Latin-1 tool output, a character cut in two) reads as
// U+FFFD: the line, which may be the one that ends a turn, is kept. Files stay strict.
TEST(AgentLine, AByteThatIsNotUtf8ReadsAsAReplacementCharacter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"result\":\"caf\xe9\"}", "caf\xEF\xBF\xBD"},
      {"{\"result\":\"cut \xE2\x82\"}", "cut \xEF\xBF\xBD"},
      {"{\"result\":\"\xff\\ud800\"}", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // both repairs in one line
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    auto parsed = parse_agent_line(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ((*parsed)["result"], value);
    EXPECT_FALSE(parse_json_line(text).has_value());
  }
  EXPECT_FALSE(parse_agent_line("{\"result\":\"caf\xe9\"").has_value());
}

}  // namespace
}  // namespace tavik
