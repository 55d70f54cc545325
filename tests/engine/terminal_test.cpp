/*
 * Tests three pieces of the terminal layer. Utf8Stream turns PTY bytes into text across reads,
 * holding back only a character that is not yet complete. append_terminal_data_frame writes
 * terminal.data event frames and must produce the same bytes as to_compact, declining every other
 * frame. TerminalHost takes terminal.* calls through dispatch and hands out data and exit events
 * through poll; the fixture starts /bin/sh scripts in a temporary directory, gathers what poll
 * returns in `events`, and reads it back by panel and generation.
 */
#include "engine/terminal.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/text.hpp"
#include "support/temp_dir.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::wait_until;

// push returns every whole character so far and holds back a tail only while it can still become a
// valid character; a byte that cannot is replaced by U+FFFD at once.
TEST(Utf8Stream, DecodesAcrossPushes) {
  struct Case {
    const char* name;
    std::vector<std::string> pushes;
    std::vector<std::string> texts;  // what each push gives
    std::string flushed;             // what the final push gives
  } cases[] = {
      {"ascii", {"ab", "c"}, {"ab", "c"}, ""},
      {"euro split 2+1", {"a\xE2\x82", "\xAC" "b"}, {"a", "\xE2\x82\xAC" "b"}, ""},
      {"emoji split 1+1+2", {"\xF0", "\x9F", "\x98\x80"}, {"", "", "\xF0\x9F\x98\x80"}, ""},
      {"invalid byte", {"a\xFF" "b"}, {"a\xEF\xBF\xBD" "b"}, ""},
      {"truncated then ascii", {"\xE2\x82" "x"}, {"\xEF\xBF\xBD" "x"}, ""},
      {"overlong lead is not held", {"\xE0\x80"}, {"\xEF\xBF\xBD\xEF\xBF\xBD"}, ""},
      {"surrogate lead is not held", {"\xED\xA0"}, {"\xEF\xBF\xBD\xEF\xBF\xBD"}, ""},
      {"stray continuation", {"\x80"}, {"\xEF\xBF\xBD"}, ""},
      {"incomplete at end flushed", {"ok\xF0\x9F\x98"}, {"ok"}, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    Utf8Stream s;
    for (size_t i = 0; i < c.pushes.size(); ++i)
      EXPECT_EQ(s.push(c.pushes[i], false), c.texts[i]) << c.name << " push " << i;
    // A push with the end flag set flushes whatever is held; the second flush shows nothing is
    // left.
    EXPECT_EQ(s.push({}, true), c.flushed) << c.name;
    EXPECT_EQ(s.push({}, true), "") << c.name << ": the flush empties the buffer";
  }
}

// The fast writer must match to_compact byte for byte, escapes included, and append after what the
// line already holds.
TEST(TerminalDataFrame, SerializesAsTheGeneralSerializerDoes) {
  std::string every_byte;  // every ASCII byte, so every escape, at every offset within a word
  for (int c = 0; c < 0x80; ++c) every_byte.push_back(static_cast<char>(c));
  // A block as a program's output arrives: lines of every length up to 90, so escapes fall at
  // every offset of a vector, with multi-byte characters and escape sequences among them.
  std::string flood_block;
  // Line lengths step by 7 modulo 91 until the block reaches 32 KiB; every third length adds a
  // three-byte character and an escape sequence, the others a quote and a backslash that need
  // escaping.
  for (size_t n = 0; flood_block.size() < 32 * 1024; n = (n + 7) % 91)
    flood_block += std::string(n, 'x') + (n % 3 == 0 ? "\xE2\x94\x80\x1b[0m" : "\"\\") + "\r\n";
  const std::vector<std::string> texts = {
      "",
      "plain text longer than one word",
      every_byte,
      every_byte.substr(3) + every_byte + every_byte.substr(0, 5),
      "\x1b[31mred\x1b[0m\r\n\"quoted\" back\\slash\ttab",
      "\xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9\x7F\x1F",
      std::string(100, '\n') + std::string(100, 'a'),
      flood_block,
  };
  for (const auto& text : texts) {
    Json body = Json::object();
    body["type"] = "terminal.data";
    body["panelId"] = "panel \"7\"";
    // 2^53 - 1, the largest generation the host accepts; one more is refused as a generation in
    // the parameter test.
    body["generation"] = uint64_t{9007199254740991ULL};
    body["data"] = text;
    const Json frame = frame::event(std::move(body));
    std::string line = "kept:";
    ASSERT_TRUE(append_terminal_data_frame(frame, line)) << to_compact(frame);
    EXPECT_EQ(line, "kept:" + to_compact(frame));
  }
}

// On declining, the writer returns false and leaves the line untouched, so the caller can fall
// back to the general serializer.
TEST(TerminalDataFrame, LeavesEveryOtherFrameToTheGeneralSerializer) {
  auto data_frame = [](Json data) {
    Json body = Json::object();
    body["type"] = "terminal.data";
    body["panelId"] = "p";
    body["generation"] = 1;
    body["data"] = std::move(data);
    return frame::event(std::move(body));
  };
  Json exit = Json::object();
  exit["type"] = "terminal.exit";
  exit["panelId"] = "p";
  exit["generation"] = 1;
  exit["code"] = 0;
  // The same fields as a data frame but with generation before panelId: key order alone makes the
  // fast writer decline.
  Json reordered = Json::object();
  reordered["type"] = "terminal.data";
  reordered["generation"] = 1;
  reordered["panelId"] = "p";
  reordered["data"] = "x";
  const Json frames[] = {
      frame::event(exit),
      frame::event(reordered),
      data_frame(7),
      data_frame("bad \xFF byte"),  // the general serializer replaces it
      frame::ok(1, Json({{"ok", true}})),
      Json::array({1, 2}),
  };
  for (const auto& f : frames) {
    std::string line;
    EXPECT_FALSE(append_terminal_data_frame(f, line)) << to_compact(f);
    EXPECT_EQ(line, "");
  }
}

class TerminalHostTest : public ::testing::Test {
 protected:
  // Starts from panelId and generation; keys in extra are added or override them.
  Json params(const std::string& panel, uint64_t generation, Json extra = Json::object()) {
    Json p = Json::object();
    p["panelId"] = panel;
    p["generation"] = generation;
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }
  Json start_params(const std::string& panel, uint64_t generation, std::string script,
                    Json extra = Json::object()) {
    // Runs /bin/sh -c with the script in the temporary directory and an empty environment; extra
    // can replace any of these to build a bad request.
    Json p = params(panel, generation);
    p["executable"] = "/bin/sh";
    p["cwd"] = dir.str();
    p["args"] = Json::array({"-c", script});
    p["env"] = Json::object();
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }
  Result<Json> call(std::string_view method, const Json& p) {
    // A method the host does not serve records a test failure and becomes an error, so the test
    // can go on.
    auto r = host.dispatch(method, p);
    EXPECT_TRUE(r.has_value()) << method;
    return r ? *r : fail_message("no such method");
  }
  // Polls until the collected events satisfy `done`.
  bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    // Each check first drains poll into events, so what arrives while waiting stays available to
    // data_of and exit_of.
    return wait_until(
        [&] {
          for (auto& e : host.poll()) events.push_back(std::move(e));
          return done();
        },
        timeout);
  }
  std::string data_of(const std::string& panel, uint64_t generation) const {
    // Joins all data for that panel and generation in arrival order.
    std::string out;
    for (auto& e : events)
      if (e["type"] == "terminal.data" && e["panelId"] == panel && e["generation"] == generation)
        out += e["data"].get<std::string>();
    return out;
  }
  // The code of the first exit event for that panel and generation, or nothing if none has come.
  std::optional<int> exit_of(const std::string& panel, uint64_t generation) const {
    for (auto& e : events)
      if (e["type"] == "terminal.exit" && e["panelId"] == panel && e["generation"] == generation)
        return e["code"].get<int>();
    return std::nullopt;
  }

  TempDir dir;
  TerminalHost host;
  std::vector<Json> events;
};

TEST_F(TerminalHostTest, RefusesBadParametersWithTheirMessages) {
  const std::string too_long(201, 'p');
  Json args33 = Json::array();
  for (int i = 0; i < 33; ++i) args33.push_back("a");
  Json env_many = Json::object();
  for (int i = 0; i < 4097; ++i) env_many["V" + std::to_string(i)] = "x";
  // Panel ids must be strings without slash, backslash or .., 1 to 200 characters; generations
  // integers from 1 to 2^53 - 1; args at most 32 strings without NUL, 4097 bytes refused; env an
  // object of string values with non-empty names free of '=', 4097 entries refused; executable and
  // cwd absolute without .., cwd existing; cols and rows integers, 0 and 1001 refused.
  struct Case {
    std::string method;
    Json params;
    std::string message;
  } cases[] = {
      {"terminal.input", {{"panelId", 7}, {"generation", 1}}, "Invalid terminal string: panelId"},
      {"terminal.input", {{"panelId", "a/b"}, {"generation", 1}}, "Invalid terminal panel"},
      {"terminal.input", {{"panelId", "a..b"}, {"generation", 1}}, "Invalid terminal panel"},
      {"terminal.input", {{"panelId", "a\\b"}, {"generation", 1}}, "Invalid terminal panel"},
      {"terminal.kill", {{"panelId", ""}, {"generation", 1}}, "Invalid terminal panel"},
      {"terminal.kill", {{"panelId", too_long}, {"generation", 1}}, "Invalid terminal panel"},
      {"terminal.resize", {{"panelId", "p"}}, "Invalid terminal generation"},
      {"terminal.resize", {{"panelId", "p"}, {"generation", 0}}, "Invalid terminal generation"},
      {"terminal.resize", {{"panelId", "p"}, {"generation", -1}}, "Invalid terminal generation"},
      {"terminal.resize", {{"panelId", "p"}, {"generation", 1.5}}, "Invalid terminal generation"},
      {"terminal.resize", {{"panelId", "p"}, {"generation", 9007199254740992ULL}}, "Invalid terminal generation"},
      {"terminal.start", start_params("p", 1, "true", {{"args", nullptr}}), "Invalid terminal arguments"},
      {"terminal.start", start_params("p", 1, "true", {{"args", args33}}), "Too many terminal arguments"},
      {"terminal.start", start_params("p", 1, "true", {{"args", {"a", 1}}}), "Invalid terminal argument"},
      {"terminal.start", start_params("p", 1, "true", {{"args", {std::string("a\0b", 3)}}}), "Invalid terminal argument"},
      {"terminal.start", start_params("p", 1, "true", {{"args", {std::string(4097, 'a')}}}), "Invalid terminal argument"},
      {"terminal.start", start_params("p", 1, "true", {{"env", Json::array()}}), "Invalid terminal environment"},
      {"terminal.start", start_params("p", 1, "true", {{"env", {{"A=B", "x"}}}}), "Invalid terminal environment"},
      {"terminal.start", start_params("p", 1, "true", {{"env", {{"", "x"}}}}), "Invalid terminal environment"},
      {"terminal.start", start_params("p", 1, "true", {{"env", {{"A", 1}}}}), "Invalid terminal environment"},
      {"terminal.start", start_params("p", 1, "true", {{"env", env_many}}), "Terminal environment exceeds limit"},
      {"terminal.start", start_params("p", 1, "true", {{"executable", 5}}), "Invalid terminal string: executable"},
      {"terminal.start", start_params("p", 1, "true", {{"executable", "sh"}}), "Invalid terminal executable: not an absolute path without .. parts"},
      {"terminal.start", start_params("p", 1, "true", {{"cwd", "/no/such/dir"}}), "Invalid terminal directory: no such folder"},
      {"terminal.start", start_params("p", 1, "true", {{"cwd", "/tmp/.."}}), "Invalid terminal directory: not an absolute path without .. parts"},
      {"terminal.start", start_params("p", 1, "true", {{"cwd", nullptr}}), "Invalid terminal string: cwd"},
      {"terminal.start", start_params("p", 1, "true", {{"cols", 0}}), "Invalid terminal dimensions"},
      {"terminal.start", start_params("p", 1, "true", {{"rows", 1001}}), "Invalid terminal dimensions"},
      {"terminal.start", start_params("p", 1, "true", {{"rows", "24"}}), "Invalid terminal dimensions"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.params);
    // The dump is cut to 200 characters because some cases carry thousands of entries.
    ASSERT_FALSE(r) << c.method << " " << to_compact(c.params).substr(0, 200);
    EXPECT_EQ(r.error().display(), c.message) << c.method << " " << to_compact(c.params).substr(0, 200);
  }
  // A terminal method the host does not know gets no result at all, not an error.
  EXPECT_FALSE(host.dispatch("terminal.nope", params("p", 1)).has_value());
  // killAll succeeds even with nothing running.
  EXPECT_TRUE(call("terminal.killAll", Json::object()));
}

TEST_F(TerminalHostTest, GenerationsDecideWhichRequestsCount) {
  // A shell that reports its size whenever asked through its input.
  const std::string script = "echo started; while read line; do stty size; done";
  ASSERT_EQ(*call("terminal.start", start_params("p", 5, script)), Json({{"ok", true}}));
  ASSERT_TRUE(poll_until([&] { return data_of("p", 5).find("started") != std::string::npos; }));

  // Older generation: refused; same generation: only a resize.
  auto stale = call("terminal.start", start_params("p", 4, script));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().display(), "Stale terminal generation");
  // A start for the running generation does not restart the script; it only resizes the PTY to 100
  // columns by 40 rows.
  ASSERT_TRUE(call("terminal.start", start_params("p", 5, "echo replaced", {{"cols", 100}, {"rows", 40}})));
  // Requests for other generations or panels are accepted and change nothing.
  for (auto p : {params("p", 4, {{"data", "x\n"}}), params("p", 6, {{"data", "x\n"}}), params("q", 5, {{"data", "x\n"}})})
    EXPECT_EQ(*call("terminal.input", p), Json({{"ok", true}}));
  EXPECT_TRUE(call("terminal.resize", params("p", 4, {{"cols", 1}, {"rows", 1}})));
  EXPECT_TRUE(call("terminal.kill", params("p", 6, {{"silent", true}})));
  // Any input line makes the script print rows then columns, so "40 100" confirms the resize took
  // effect.
  ASSERT_TRUE(call("terminal.input", params("p", 5, {{"data", "size\n"}})));
  ASSERT_TRUE(poll_until([&] { return data_of("p", 5).find("40 100") != std::string::npos; }));
  EXPECT_EQ(data_of("p", 5).find("replaced"), std::string::npos);
  // Had any stray input reached this shell, its echo of x and a line end would be in the output.
  EXPECT_EQ(data_of("p", 5).find("x\r\n"), std::string::npos) << data_of("p", 5);

  // A newer generation replaces the terminal; the old one goes without an exit event.
  ASSERT_TRUE(call("terminal.start", start_params("p", 7, "echo seven; exit 4")));
  ASSERT_TRUE(poll_until([&] { return exit_of("p", 7).has_value(); }));
  EXPECT_EQ(exit_of("p", 7), 4);
  EXPECT_NE(data_of("p", 7).find("seven"), std::string::npos);
  // The replaced generation 5 sends no exit event.
  EXPECT_FALSE(exit_of("p", 5));
}

TEST_F(TerminalHostTest, OutputGoesOutInFramesOfAtMost32KiBCutBetweenCharacters) {
  // Invalid bytes become three-byte replacement characters, and euro signs are cut between
  // reads: either way a block read from the PTY can be more text than a frame holds.
  const std::string script =
      "head -c 100000 /dev/zero | tr '\\000' '\\377'; i=0; while [ $i -lt 3000 ]; do "
      "printf '\\342\\202\\254\\342\\202\\254\\342\\202\\254\\342\\202\\254'; i=$((i+1)); done";
  ASSERT_TRUE(call("terminal.start", start_params("p", 1, script)));
  // The generous timeout leaves room for the whole output to be read.
  ASSERT_TRUE(poll_until([&] { return exit_of("p", 1).has_value(); }, 60s));
  EXPECT_EQ(exit_of("p", 1), 0);
  std::string expected;
  for (int i = 0; i < 100000; ++i) expected += "\xEF\xBF\xBD";
  for (int i = 0; i < 12000; ++i) expected += "\xE2\x82\xAC";
  const std::string got = data_of("p", 1);
  // Sizes are compared first so a mismatch gives a short message rather than the whole text.
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the text differs";
  for (auto& e : events) {
    if (e["type"] != "terminal.data") continue;
    const auto& text = e["data"].get_ref<const std::string&>();
    // No frame may exceed 32 KiB, and each must hold whole characters only.
    EXPECT_LE(text.size(), 32u * 1024);
    EXPECT_TRUE(is_valid_utf8(text)) << "a frame ends inside a character";
  }
}

// A spawn error is not a failed call: the reply succeeds with ok false and the system's error
// text.
TEST_F(TerminalHostTest, SpawnFailureIsASuccessfulReplyWithTheReason) {
  Json p = start_params("p", 1, "");
  p["executable"] = dir.str() + "/missing";
  auto r = call("terminal.start", p);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_EQ((*r)["error"], "No such file or directory");
}

TEST_F(TerminalHostTest, AtMostSixtyFourTerminalsCountingExitingOnes) {
  // Each ignores hang-up, so a killed one stays in the exiting list until forced down.
  const std::string script = "trap '' HUP; while :; do sleep 1; done";
  // 64 running terminals fill the cap.
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ((*call("terminal.start", start_params("t" + std::to_string(i), 1, script)))["ok"], true) << i;
  auto over = call("terminal.start", start_params("extra", 1, script));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "Too many terminals");
  // Replacing a panel's terminal is always allowed.
  EXPECT_EQ((*call("terminal.start", start_params("t0", 2, script)))["ok"], true);
  // A killed terminal still counts while it is exiting...
  ASSERT_TRUE(call("terminal.kill", params("t1", 1)));
  // The extra start is still refused while t1 is exiting.
  EXPECT_FALSE(call("terminal.start", start_params("extra", 1, script)));
  // ...until it is forced down and has reported its exit.
  ASSERT_TRUE(poll_until([&] { return exit_of("t1", 1).has_value(); }));
  EXPECT_EQ((*call("terminal.start", start_params("extra", 1, script)))["ok"], true);
  // A silent kill frees its place at once and reports nothing.
  ASSERT_TRUE(call("terminal.kill", params("t2", 1, {{"silent", true}})));
  EXPECT_EQ((*call("terminal.start", start_params("extra2", 1, script)))["ok"], true);
  EXPECT_TRUE(call("terminal.killAll", Json::object()));
  // Events from the first poll are discarded; only the second poll's are collected, and they carry
  // no exit for t2.
  host.poll();
  for (auto& e : host.poll()) events.push_back(e);
  EXPECT_FALSE(exit_of("t2", 1));
  // After killAll a new start succeeds, so the places were freed.
  EXPECT_EQ(*call("terminal.start", start_params("after", 1, "exit 0")), Json({{"ok", true}}));
}

}  // namespace
}  // namespace tavik
