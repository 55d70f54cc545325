/*
 * Checks the display text of each kind of Error, and the Json helpers: output keeps insertion
 * order and never throws, parse errors carry a line and column, and member lookups come back empty
 * for a missing key or a value of the wrong kind.
 */
#include "core/error.hpp"
#include "core/json.hpp"

#include <gtest/gtest.h>

namespace tavik {
namespace {

TEST(Error, DisplayTexts) {
  EXPECT_EQ(Error::rpc(-32601, "Method not found").display(), "Provider RPC error -32601: Method not found");
  EXPECT_EQ(Error::message("Unknown session").display(), "Unknown session");
  EXPECT_EQ(Error::closed().display(), "Process exited or input is closed");
  EXPECT_EQ(Error::timeout("turn/start").display(), "Request timed out: turn/start");
  EXPECT_EQ(Error::io_errno(ENOENT).display(), std::error_code(ENOENT, std::system_category()).message());
  EXPECT_EQ(Error::json("syntax error", 2, 7).display(), "syntax error at line 2 column 7");
  // Without a position, a JSON error shows only its message.
  EXPECT_EQ(Error::json("bad").display(), "bad");
}

TEST(Json, KeepsInsertionOrderAndNeverThrowsOnOutput) {
  Json v = Json::object();
  v["zeta"] = 1;
  v["alpha"] = Json::array({true, nullptr});
  EXPECT_EQ(to_compact(v), R"({"zeta":1,"alpha":[true,null]})");
  EXPECT_EQ(to_pretty(Json{{"a", 1}}), "{\n  \"a\": 1\n}");
  Json bad = std::string("x\xFFy");
  // The invalid byte 0xFF is written as U+FFFD (EF BF BD) instead of making output fail.
  EXPECT_EQ(to_compact(bad), "\"x\xEF\xBF\xBDy\"");
}

TEST(Json, ParseReportsPosition) {
  auto good = parse_json(" {\"a\":[1,2]} \n");
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)["a"][1], 2);
  auto bad = parse_json("{\"a\":\n  tru}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Json);
  EXPECT_NE(bad.error().display().find(" at line 2 column "), std::string::npos) << bad.error().display();
  // Text left after a complete value makes the whole parse fail.
  EXPECT_FALSE(try_parse_json("{} x"));
  EXPECT_TRUE(try_parse_json("[]"));
}

TEST(Json, MemberLookup) {
  Json v = parse_json(R"({"s":"text","n":3})").value();
  EXPECT_EQ(member_string(v, "s").value(), "text");
  // A number member does not count as a string.
  EXPECT_FALSE(member_string(v, "n"));
  EXPECT_EQ(member(v, "missing"), nullptr);
  EXPECT_EQ(member(Json::array(), "s"), nullptr);
}

}  // namespace
}  // namespace tavik
