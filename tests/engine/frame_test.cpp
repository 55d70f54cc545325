#include "engine/frame.hpp"
#include "engine/params.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace tavik {
namespace {

TEST(Frame, RepliesKeepProtocolKeyOrder) {
  EXPECT_EQ(to_compact(frame::ok(4, Json{{"b", 1}, {"a", 2}})), R"({"id":4,"result":{"b":1,"a":2}})");
  EXPECT_EQ(to_compact(frame::error(nullptr, "invalid_request", "Invalid request")),
            R"({"id":null,"error":{"code":"invalid_request","message":"Invalid request"}})");
  Json body = Json::object();
  body["type"] = "terminal.exit";
  body["code"] = 0;
  EXPECT_EQ(to_compact(frame::event(body)), R"({"event":{"type":"terminal.exit","code":0}})");
}

TEST(Frame, ParsesBothForms) {
  auto object = frame::parse_request(R"( {"method":"m","params":{"k":[1]},"id":18446744073709551615} )");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->id, 18446744073709551615ull);
  EXPECT_EQ(object->method, "m");
  EXPECT_EQ(to_compact(object->params), R"({"k":[1]})");

  auto pair = frame::parse_request(R"([7,"engine.hello"])");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->id, 7u);
  EXPECT_EQ(pair->params, Json::object());

  auto triple = frame::parse_request(R"([0,"x",null])");
  ASSERT_TRUE(triple);
  EXPECT_TRUE(triple->params.is_null());

  // Duplicate keys inside params are the params' business, not the frame's.
  EXPECT_TRUE(frame::parse_request(R"({"id":1,"method":"m","params":{"a":1,"a":2}})"));
}

TEST(Frame, RefusesMalformedFrames) {
  const std::string long_method(129, 'm');
  const char* cases[] = {
      "",
      "   ",
      "{}",
      R"({"id":1})",
      R"({"method":"m"})",
      R"({"id":1,"method":"m","extra":0})",
      R"({"id":1,"method":"m","id":2})",
      R"({"id":1,"method":"m","params":{},"params":{}})",
      R"({"id":-1,"method":"m"})",
      R"({"id":1.5,"method":"m"})",
      R"({"id":18446744073709551616,"method":"m"})",
      R"({"id":"1","method":"m"})",
      R"({"id":1,"method":7})",
      R"([1])",
      R"([1,"m",{},4])",
      R"({"id":1,"method":"m"} x)",
      R"({"id":1,"method":"m"}{})",
      "\"text\"",
      "{\"id\":1,\"method\":\"\xFF\"}",
  };
  for (const char* line : cases) EXPECT_FALSE(frame::parse_request(line)) << line;
  // Only space, tab, CR and LF may surround the document; a NUL byte does not end it.
  using namespace std::string_literals;
  const std::string hello = R"({"id":1,"method":"engine.hello"})";
  for (const std::string& line : {hello + "\0"s, hello + "\0{\"junk"s, "\0"s + hello, "\xEF\xBB\xBF"s + hello,
                                  "\v"s + hello, hello + "\f"s})
    EXPECT_FALSE(frame::parse_request(line)) << testing::PrintToString(line);
  EXPECT_TRUE(frame::parse_request(" \t\r\n" + hello + "\n\r\t "));
  EXPECT_FALSE(frame::parse_request(R"({"id":1,"method":")" + long_method + "\"}"));
  EXPECT_TRUE(frame::parse_request(R"({"id":1,"method":")" + long_method.substr(1) + "\"}"));
}

// However the input arrives in chunks, the reader gives the same lines; a line too long for a
// frame is refused as soon as it is known to be, before its newline arrives.
// A host whose strings are UTF-16 can send half of a surrogate pair; the request is still one
// request with its id (the engine could not match the reply to it otherwise), and the half
// arrives as the replacement character. Proper pairs, escaped backslashes and the same text
// outside a string are left alone.
TEST(Frame, LoneSurrogatesBecomeReplacementCharacters) {
  struct Case {
    const char* line;
    const char* text;  // params.text as parsed
  };
  const Case cases[] = {
      {R"({"id":50,"method":"agent.send","params":{"text":"x\ud800y"}})", "x\xEF\xBF\xBDy"},
      {R"({"id":50,"method":"agent.send","params":{"text":"\udc00"}})", "\xEF\xBF\xBD"},
      {R"({"id":50,"method":"agent.send","params":{"text":"\ud83d\ude00 \ud83d"}})", "\xF0\x9F\x98\x80 \xEF\xBF\xBD"},
      {R"({"id":50,"method":"agent.send","params":{"text":"\ud800\ud800\udc00"}})", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"({"id":50,"method":"agent.send","params":{"text":"\\ud800 \"\ud800"}})", "\\ud800 \"\xEF\xBF\xBD"},
      {R"([50,"agent.send",{"\ud800":1,"text":"\uDBFF"}])", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto request = frame::parse_request(c.line);
    ASSERT_TRUE(request) << c.line;
    EXPECT_EQ(request->id, 50u);
    EXPECT_EQ(request->params["text"], c.text) << c.line;
  }
  // Still refused: the escape outside a string, a broken escape, and frames that are wrong for
  // other reasons as well.
  for (const char* line : {R"({"id":50,"method":"m","params":\ud800})", R"({"id":50,"method":"m","params":"\ud8"})",
                           R"({"id":50,"method":"m","x":"\ud800"})", R"({"id":-1,"method":"m","params":"\ud800"})"})
    EXPECT_FALSE(frame::parse_request(line)) << line;
}

TEST(Frame, LineReaderCutsChunkedInputAndRefusesOverlongLines) {
  auto cut = [](std::string_view input, size_t chunk) {
    frame::LineReader reader;
    std::vector<std::string> lines;
    auto status = frame::LineReader::Status::More;
    for (size_t at = 0; at < input.size() && status == frame::LineReader::Status::More; at += chunk)
      status = reader.feed(input.substr(at, chunk), [&](std::string&& line) {
        lines.push_back(std::move(line));
        return true;
      });
    return std::tuple(lines, status, reader.mid_line());
  };
  const std::string input = "a\r\n\r\n\nb\r\r\nlast";
  for (size_t chunk : {1, 2, 3, 64}) {
    SCOPED_TRACE(chunk);
    auto [lines, status, mid] = cut(input, chunk);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "", "b\r"}));
    EXPECT_EQ(status, frame::LineReader::Status::More);
    EXPECT_TRUE(mid);
  }

  const std::string longest(frame::kMaxFrameBytes - 1, 'x');
  EXPECT_EQ(std::get<0>(cut(longest + "\n", 1 << 20)), std::vector<std::string>{longest});
  auto [lines, status, mid] = cut(longest + "x", 1 << 20);  // no newline yet, already too long
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(status, frame::LineReader::Status::TooLong);

  frame::LineReader reader;
  int taken = 0;
  EXPECT_EQ(reader.feed("1\n2\n3\n", [&](std::string&&) { return ++taken < 2; }), frame::LineReader::Status::Stopped);
  EXPECT_EQ(taken, 2);
}

TEST(SessionParams, StringsAndBooleans) {
  Json p = {{"empty", ""}, {"nul", std::string("a\0b", 3)}, {"s", "x"}, {"null", nullptr}, {"t", true}, {"n", 1}};
  EXPECT_EQ(params::string(p, "s").value(), "x");
  EXPECT_EQ(params::string(p, "empty").error().display(), "Missing or invalid string parameter");
  EXPECT_FALSE(params::string(p, "nul"));
  EXPECT_FALSE(params::string(p, "null"));
  EXPECT_FALSE(params::string(p, "n"));
  EXPECT_EQ(params::optional(p, "empty").value(), std::optional<std::string>(""));
  EXPECT_EQ(params::optional(p, "absent").value(), std::nullopt);
  EXPECT_EQ(params::optional(p, "null").value(), std::nullopt);
  EXPECT_EQ(params::optional(p, "nul").error().display(), "Invalid optional string parameter");
  EXPECT_EQ(params::optional_bool(p, "absent").value(), false);
  EXPECT_EQ(params::optional_bool(p, "t").value(), true);
  EXPECT_EQ(params::optional_bool(p, "null").error().display(), "Missing boolean parameter");
  EXPECT_FALSE(params::required_bool(p, "absent"));
  // A params value that is not an object has no keys at all.
  EXPECT_FALSE(params::string(Json::array({"s"}), "s"));
  EXPECT_EQ(params::optional_bool(nullptr, "t").value(), false);
}

TEST(SessionParams, Executable) {
  EXPECT_EQ(params::executable(Json{{"executable", "/bin/sh"}}).value(), "/bin/sh");
  EXPECT_EQ(params::executable(Json{{"executable", "/"}}).error().display(), "Invalid provider executable");
  EXPECT_EQ(params::executable(Json{{"executable", "bin/sh"}}).error().display(), "Invalid provider executable");
  EXPECT_EQ(params::executable(Json{{"executable", "/no/such/file"}}).error().display(), "Invalid provider executable");
  EXPECT_EQ(params::executable(Json{{"executable", 3}}).error().display(), "Missing or invalid string parameter");
}

TEST(SessionParams, PermissionModes) {
  struct Case {
    const char* engine;
    const char* mode;
    bool valid;
  };
  const Case cases[] = {
      {"claude", "bypass", true},        {"codex", "bypass", true},          {"antigravity", "bypass", true},
      {"claude", "approve", true},       {"codex", "approve", false},        {"antigravity", "approve", false},
      {"codex", "read-only", true},      {"claude", "read-only", false},     {"antigravity", "read-only", false},
      {"antigravity", "accept-edits", true}, {"claude", "accept-edits", false},
      {"claude", "acceptEdits", true},   {"antigravity", "acceptEdits", false},
      {"claude", "plan", true},          {"codex", "plan", false},           {"gemini", "bypass", false},
  };
  for (const auto& c : cases) EXPECT_EQ(params::valid_mode(c.engine, c.mode), c.valid) << c.engine << " " << c.mode;
}

}  // namespace
}  // namespace tavik
