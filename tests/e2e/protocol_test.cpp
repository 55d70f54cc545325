// The engine binary end to end: start-up arguments, framing, routing and shutdown.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <set>
#include <thread>

#include "support/engine_process.hpp"

namespace tavik::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHello =
    R"({"id":1,"result":{"protocolVersion":1,"engineVersion":"0.2.2","capabilities":["agents","services"]}})";
constexpr const char* kInvalidRequest = R"({"id":null,"error":{"code":"invalid_request","message":"Invalid request"}})";
constexpr const char* kInvalidFrame = R"({"id":null,"error":{"code":"invalid_frame","message":"Invalid or oversized frame"}})";

std::string hello_reply(uint64_t id) {
  std::string line = kHello;
  return R"({"id":)" + std::to_string(id) + line.substr(line.find(','));
}

struct StartupCase {
  const char* name;
  std::vector<std::string> args;  // "$H" and "$P" stand for existing absolute directories
  bool home_env;                  // HOME set to an absolute directory
  int status;
  const char* message;            // expected standard error, "" for none
};

class Startup : public ::testing::TestWithParam<StartupCase> {};

TEST_P(Startup, ArgumentRules) {
  TempDir dir;
  const auto& c = GetParam();
  std::vector<std::string> args;
  for (auto a : c.args) {
    if (a == "$H") a = dir.str();
    if (a == "$P") a = dir.str() + "/profile";
    args.push_back(a);
  }
  std::map<std::string, std::string> env;
  std::vector<std::string> unset;
  if (c.home_env) env["HOME"] = dir.str();
  else unset.push_back("HOME");
  EngineProcess engine(args, env, unset);
  engine.close_input();
  auto status = engine.wait_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, c.status);
  EXPECT_EQ(engine.stderr_text(), c.message);
  EXPECT_FALSE(engine.read_line(1s));  // nothing on standard output
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Startup,
    ::testing::Values(
        StartupCase{"both", {"--home", "$H", "--profile", "$P"}, false, 0, ""},
        StartupCase{"profile_first", {"--profile", "$P", "--home", "$H"}, false, 0, ""},
        StartupCase{"home_from_env", {"--profile", "$P"}, true, 0, ""},
        StartupCase{"later_replaces_earlier", {"--home", "rel", "--profile", "$P", "--home", "$H"}, false, 0, ""},
        StartupCase{"home_only", {"--home", "$H"}, false, 2, "Engine requires an absolute profile path\n"},
        StartupCase{"trailing_home_discards_env", {"--profile", "$P", "--home"}, true, 2,
                    "Engine requires an absolute home path\n"},
        StartupCase{"trailing_profile", {"--home", "$H", "--profile"}, false, 2,
                    "Engine requires an absolute profile path\n"},
        StartupCase{"relative_home", {"--home", "home", "--profile", "$P"}, false, 2,
                    "Engine requires an absolute home path\n"},
        StartupCase{"empty_home", {"--home", "", "--profile", "$P"}, true, 2, "Engine requires an absolute home path\n"},
        StartupCase{"no_home_at_all", {"--profile", "$P"}, false, 2, "Engine requires an absolute home path\n"},
        StartupCase{"both_bad_home_first", {"--home", "a", "--profile", "b"}, false, 2,
                    "Engine requires an absolute home path\n"},
        StartupCase{"unknown_argument", {"--home", "$H", "--verbose", "--profile", "relative"}, false, 2,
                    "Invalid engine startup argument\n"},
        StartupCase{"non_utf8_path", {"--home", "/tmp/\xFF", "--profile", "$P"}, false, 2,
                    "Invalid engine startup argument\n"}),
    [](const auto& info) { return std::string(info.param.name); });

class Frames : public ::testing::Test {
 protected:
  TempDir dir;
  EngineProcess engine = EngineProcess::with_temp_home(dir);

  void expect_lines(std::initializer_list<std::string> lines) {
    for (const auto& expected : lines) {
      auto line = engine.read_line();
      ASSERT_TRUE(line) << "missing: " << expected;
      EXPECT_EQ(*line, expected);
    }
  }
  void expect_clean_exit() {
    engine.close_input();
    EXPECT_FALSE(engine.read_line(5s));
    EXPECT_EQ(engine.wait_exit(), 0);
    EXPECT_EQ(engine.stderr_text(), "");
  }
};

TEST_F(Frames, HelloInObjectAndArrayForms) {
  engine.send_line(R"({"id":1,"method":"engine.hello"})");
  engine.send_line(R"([7,"engine.hello"])");
  engine.send_raw_line(R"([8,"engine.hello",{"ignored":true}])");
  engine.send_line(R"({"method":"engine.hello","params":{},"id":9})");
  expect_lines({kHello, hello_reply(7), hello_reply(8), hello_reply(9)});
  expect_clean_exit();
}

TEST_F(Frames, SessionChecksComeBeforeTheMethod) {
  engine.send_raw_line(R"({"id":3,"method":"engine.hello","params":null})");
  engine.send_raw_line(R"({"id":9007199254740992,"method":"engine.hello"})");
  engine.send_line(R"({"id":9007199254740991,"method":"engine.hello"})");
  engine.send_raw_line(R"({"id":4,"method":"agent.start","params":[]})");
  engine.send_raw_line(R"({"id":5,"method":"agent.nothing"})");
  expect_lines({
      R"({"id":3,"error":{"code":"invalid_request","message":"params must be an object"}})",
      R"({"id":9007199254740992,"error":{"code":"invalid_request","message":"Invalid request id"}})",
      hello_reply(9007199254740991),
      R"({"id":4,"error":{"code":"invalid_request","message":"params must be an object"}})",
      // An unknown agent. method reads its panel id before the method name is judged.
      R"({"id":5,"error":{"code":"invalid_request","message":"Missing or invalid string parameter"}})",
  });
  // Workers take any 64-bit id.
  engine.send_raw_line(R"({"id":18446744073709551615,"method":"engine.ping"})");
  expect_lines({R"({"id":18446744073709551615,"error":{"code":"method_not_found","message":"Unknown service method"}})"});
  expect_clean_exit();
}

TEST_F(Frames, InvalidRequestsGetNullIdAndTheLoopGoesOn) {
  const std::string method128(128, 'm'), method129(129, 'm');
  for (const std::string& line :
       {std::string("not json"), std::string(""), std::string("  "), std::string(R"({"id":1,"method":"x","extra":1})"),
        std::string(R"({"id":1,"method":"x","id":1})"), std::string(R"([1])"), std::string(R"({"id":-1,"method":"x"})"),
        R"({"id":2,"method":")" + method129 + "\"}"}) {
    engine.send_raw_line(line);
    expect_lines({kInvalidRequest});
  }
  engine.send_raw_line(R"({"id":2,"method":")" + method128 + "\"}");
  expect_lines({R"({"id":2,"error":{"code":"method_not_found","message":"Unknown service method"}})"});
  engine.send_line(R"({"id":1,"method":"engine.hello"})");
  expect_lines({kHello});
  expect_clean_exit();
}

TEST_F(Frames, CrLfLineEndingsAreAccepted) {
  engine.write_raw("{\"id\":1,\"method\":\"engine.hello\"}\r\n[7,\"engine.hello\"]\r\n");
  expect_lines({kHello, hello_reply(7)});
  expect_clean_exit();
}

TEST_F(Frames, RoutesToEachWorker) {
  engine.send_raw_line(R"({"id":1,"method":"engine.ping"})");
  expect_lines({R"({"id":1,"error":{"code":"method_not_found","message":"Unknown service method"}})"});
  engine.send_line(R"({"id":2,"method":"services.configure","params":{"projectDirs":["/a","/a"]}})");
  expect_lines({R"({"id":2,"result":{"ok":true}})"});
  engine.send_raw_line(R"({"id":3,"method":"services.configure","params":{"projectDirs":"/a"}})");
  expect_lines({R"({"id":3,"error":{"code":"service_error","message":"Service operation failed"}})"});
  engine.send_raw_line(R"({"id":4,"method":"terminal.nothing","params":{}})");
  expect_lines({R"({"id":4,"error":{"code":"method_not_found","message":"Unknown terminal method"}})"});
  engine.send_raw_line(R"({"id":5,"method":"services.unknown"})");
  expect_lines({R"({"id":5,"error":{"code":"method_not_found","message":"Unknown service method"}})"});
  expect_clean_exit();
}

// A request line padded to exactly `bytes` bytes (newline not counted).
std::string padded_request(size_t bytes) {
  const std::string head = R"({"id":1,"method":"engine.ping","params":")";
  const std::string tail = "\"}";
  return head + std::string(bytes - head.size() - tail.size(), 'a') + tail;
}

TEST_F(Frames, LargestFrameIsAccepted) {
  const std::string line = padded_request(4 * 1024 * 1024 - 1);
  ASSERT_TRUE(engine.send_raw_line(line));
  expect_lines({R"({"id":1,"error":{"code":"method_not_found","message":"Unknown service method"}})"});
  expect_clean_exit();
}

TEST_F(Frames, OneByteMoreEndsTheEngine) {
  engine.send_line(R"({"id":1,"method":"engine.hello"})");
  engine.send_raw_line(padded_request(4 * 1024 * 1024));  // the reader stops here
  engine.send_line(R"({"id":2,"method":"engine.hello"})");
  expect_lines({kHello, kInvalidFrame});
  EXPECT_FALSE(engine.read_line(5s));
  EXPECT_EQ(engine.wait_exit(), 0);
}

TEST_F(Frames, InputEndingInsideALineIsAnInvalidFrame) {
  engine.write_raw("{\"id\":1,\"method\":\"engine.hello\"}\n{\"id\":2,\"meth");
  engine.close_input();
  expect_lines({kHello, kInvalidFrame});
  EXPECT_FALSE(engine.read_line(5s));
  EXPECT_EQ(engine.wait_exit(), 0);
}

TEST_F(Frames, EverythingQueuedIsWrittenBeforeExit) {
  std::string burst;
  constexpr int kCount = 600;  // more than the output channel holds
  for (int i = 1; i <= kCount; ++i) burst += "[" + std::to_string(i) + ",\"engine.hello\"]\n";
  engine.write_raw(burst);
  engine.close_input();
  for (int i = 1; i <= kCount; ++i) {
    auto line = engine.read_line();
    ASSERT_TRUE(line) << i;
    ASSERT_EQ(*line, hello_reply(i));
  }
  EXPECT_FALSE(engine.read_line(5s));
  EXPECT_EQ(engine.wait_exit(), 0);
}

TEST(Output, ClosedStandardOutputEndsTheEngine) {
  TempDir dir;
  EngineProcess engine = EngineProcess::with_temp_home(dir);
  // Close our end of the engine's standard output: its next write fails.
  engine.close_output_for_test();
  engine.send_line(R"({"id":1,"method":"engine.hello"})");
  engine.send_line(R"({"id":2,"method":"engine.hello"})");
  auto status = engine.wait_exit(10s);
  ASSERT_TRUE(status);
  // 0 when the writer's failure stopped the loop first, 1 when an emit failed first.
  EXPECT_TRUE(*status == 0 || *status == 1) << *status;
  EXPECT_EQ(engine.stderr_text(), "");
}

}  // namespace
}  // namespace tavik::test

namespace tavik::test {
namespace {

// Keeps the general worker busy with a cold usage computation over a few tens of megabytes of
// agent logs, so that quick requests behind it fill its queue.
TEST(Routing, FullServiceQueueIsAnsweredBusy) {
  TempDir dir;
  const std::string line =
      R"({"type":"assistant","timestamp":"2026-12-01T10:00:00.000Z","sessionId":"s","message":{"id":"msg_X","model":"claude-sonnet-4-5","usage":{"input_tokens":10,"output_tokens":20,"cache_creation_input_tokens":0,"cache_read_input_tokens":0},"content":[{"type":"text","text":")" +
      std::string(600, 'x') + "\"}]}}\n";
  std::string body;
  for (int i = 0; body.size() < (2u << 20); ++i) {
    std::string l = line;
    l.replace(l.find("msg_X"), 5, "msg_" + std::to_string(i));
    body += l;
  }
  for (int f = 0; f < 30; ++f) dir.write("home/.claude/projects/-p/" + std::to_string(f) + ".jsonl", body);
  std::filesystem::create_directories(dir.path() / "profile");

  EngineProcess engine = EngineProcess::with_temp_home(dir);
  std::string burst = R"({"id":1,"method":"usage.stats","params":{}})" "\n";
  constexpr int kQuick = 40;
  for (int i = 0; i < kQuick; ++i) burst += "[" + std::to_string(100 + i) + ",\"engine.ping\"]\n";
  engine.write_raw(burst);

  int busy = 0, answered = 0;
  bool stats = false;
  for (int i = 0; i < kQuick + 1; ++i) {
    auto line = engine.read_line(std::chrono::seconds(60));
    ASSERT_TRUE(line) << "reply " << i << " missing";
    if (line->find(R"("error":{"code":"busy","message":"Service queue is full"})") != std::string::npos) ++busy;
    else if (line->starts_with(R"({"id":1,"result":)")) stats = true;
    else ++answered;
  }
  EXPECT_TRUE(stats);
  EXPECT_GE(busy, 1);
  EXPECT_EQ(busy + answered, kQuick);
  EXPECT_LE(answered, 16 + 1);  // the queue plus, at most, one taken off it early
  engine.close_input();
  EXPECT_EQ(engine.wait_exit(), 0);
}

}  // namespace
}  // namespace tavik::test

namespace tavik::test {
namespace {

using namespace std::chrono_literals;

// Bytes around the document: only space, tab, CR and LF; a NUL byte does not end it.
TEST(FrameBytes, OnlyWhitespaceMaySurroundTheDocument) {
  TempDir dir;
  EngineProcess engine = EngineProcess::with_temp_home(dir);
  const std::string hello = R"({"id":1,"method":"engine.hello"})";
  using namespace std::string_literals;
  struct Case {
    std::string line;
    bool valid;
  };
  const Case cases[] = {
      {hello + "\0{\"junk"s, false},
      {hello + "\0"s, false},
      {"\0"s + hello, false},
      {R"({"id":1,"method":"engine.hello","params":{"a":1}})" "\0"s " garbage", false},
      {"\xEF\xBB\xBF" + hello, false},
      {" \xEF\xBB\xBF" + hello, false},
      {hello + "\xEF\xBB\xBF", false},
      {"\v" + hello, false},
      {hello + "\f", false},
      {" \t" + hello + "\t \r", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(engine.send_raw_line(c.line));
    auto line = engine.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, c.valid ? std::string(kHello) : std::string(kInvalidRequest));
  }
  engine.close_input();
  EXPECT_EQ(engine.wait_exit(), 0);
}

// Frames near the size limit in the shapes that cost a parser most. Each must be answered
// promptly (the loop once took minutes over such a line, and meanwhile forwarded nothing).
TEST(FrameBytes, LargeFramesOfEveryShapeAreAnswered) {
  TempDir dir;
  EngineProcess engine = EngineProcess::with_temp_home(dir);
  const std::string head = R"({"id":1,"method":"engine.ping","params":)";
  constexpr size_t kBudget = 4 * 1024 * 1024 - 100;  // room for head and tail
  std::string empty_objects = "[{}";
  while (empty_objects.size() + 3 < kBudget) empty_objects += ",{}";
  empty_objects += "]";
  std::string many_keys = "{";
  for (int i = 0; many_keys.size() + 16 < kBudget; ++i) many_keys += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  many_keys += "}";
  const size_t depth = kBudget / 2;
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  for (const std::string* params : {&empty_objects, &many_keys, &deep}) {
    ASSERT_TRUE(engine.send_raw_line(head + *params + "}"));
    auto line = engine.read_line(60s);
    ASSERT_TRUE(line) << "no reply to a frame of " << params->size() << " bytes";
    // Nesting past the parser's bound is refused as a malformed frame, and as promptly.
    EXPECT_EQ(*line, params == &deep ? std::string(kInvalidRequest)
                                     : R"({"id":1,"error":{"code":"method_not_found","message":"Unknown service method"}})");
  }
  // A repeated or unknown top-level key is still refused after a large value.
  engine.send_raw_line(R"({"id":1,"method":"engine.hello","params":)" + many_keys + R"(,"id":2})");
  engine.send_raw_line(R"({"id":1,"method":"engine.hello","params":)" + many_keys + R"(,"other":2})");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(engine.read_line(60s), std::string(kInvalidRequest));
  engine.close_input();
  EXPECT_EQ(engine.wait_exit(), 0);
  EXPECT_EQ(engine.stderr_text(), "");
}

// Piping frames in and closing the input is how the engine is tried and scripted: every
// request accepted before the end of input is answered, whichever worker serves it.
TEST(EndOfInput, EveryAcceptedRequestIsAnswered) {
  TempDir dir;
  EngineProcess engine = EngineProcess::with_temp_home(dir);
  const std::string input =
      R"({"id":1,"method":"skills.list"})" "\n"
      R"({"id":2,"method":"engine.hello"})" "\n"
      R"({"id":3,"method":"services.configure","params":{"projectDirs":[]}})" "\n"
      R"({"id":4,"method":"history.page","params":{}})" "\n"
      R"({"id":5,"method":"terminal.kill","params":{"panelId":"p","generation":1}})" "\n"
      R"({"id":6,"method":"engine.ping"})" "\n";
  ASSERT_TRUE(engine.write_raw(input));
  engine.close_input();
  std::set<uint64_t> answered;
  while (auto frame = engine.read_frame(10s)) {
    ASSERT_TRUE(frame->contains("id")) << frame->dump();
    EXPECT_TRUE(answered.insert((*frame)["id"].get<uint64_t>()).second) << "two replies: " << frame->dump();
  }
  EXPECT_EQ(answered, (std::set<uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(engine.wait_exit(), 0);
}

// The host stops reading: the engine gives up after its output deadline with status 1 and says
// nothing on standard error (it used to abort with a message from the C++ runtime).
TEST(OutputFailure, AHostThatStopsReadingEndsTheEngineWithStatusOne) {
  TempDir dir;
  EngineProcess engine = EngineProcess::with_temp_home(dir);
  std::string bad;
  for (int i = 0; i < 5000; ++i) bad += "bad\n";
  ASSERT_TRUE(engine.write_raw(bad));  // replies pile up in a pipe nobody reads
  EXPECT_EQ(engine.wait_exit(30s), 1);
  EXPECT_EQ(engine.stderr_text(), "");
}

// A skill whose SKILL.md is nearly a megabyte: its skills.read reply is one frame many times
// the size of a pipe's buffer.
std::string big_skill(const TempDir& dir) {
  std::string text = "---\nname: big\n---\n" + std::string(900'000, 'x') + "\n";
  dir.write("home/.claude/skills/big/SKILL.md", text);
  return (dir.path() / "home/.claude/skills/big").string();
}

// The host stops reading while one large frame is being written: nothing else is queued, so no
// queue ever fills, and the writer sits in its write. The engine still gives up on the host
// after the stall limit and exits 1, with its input still open.
TEST(OutputFailure, AHostThatStopsReadingDuringOneLargeFrameEndsTheEngine) {
  TempDir dir;
  EngineProcess engine = EngineProcess::with_temp_home(dir);
  const std::string skill = big_skill(dir);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(engine.request(1, "skills.read", Json{{"path", skill}}));
  EXPECT_EQ(engine.wait_exit(40s), 1);
  // The stall limit (5 s) from the moment the write stopped moving, and a little for the end.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
  EXPECT_EQ(engine.stderr_text(), "");
}

// At the end of input everything queued is written for a host that goes on reading, however
// long the queue takes to read: the engine exits 0 once the host has it all.
TEST(EndOfInput, AQueueOfLargeFramesIsWrittenWholeToAHostThatReadsSlowly) {
  TempDir dir;
  EngineProcess engine = EngineProcess::with_temp_home(dir);
  const std::string skill = big_skill(dir);
  constexpr int kReads = 12;  // the service queue takes 16
  std::string input;
  for (int i = 1; i <= kReads; ++i)
    input += to_compact(Json{{"id", i}, {"method", "skills.read"}, {"params", {{"path", skill}}}}) + "\n";
  ASSERT_TRUE(engine.write_raw(input));
  engine.close_input();
  std::set<uint64_t> answered;
  while (auto frame = engine.read_frame(20s)) {
    ASSERT_EQ((*frame)["result"]["ok"], true) << frame->dump().substr(0, 300);
    answered.insert((*frame)["id"].get<uint64_t>());
    // A host busy with other work: it takes each frame a while after the last.
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(answered.size(), static_cast<size_t>(kReads));
  EXPECT_EQ(engine.wait_exit(), 0);
  EXPECT_EQ(engine.stderr_text(), "");
}

// A string holding half of a surrogate pair is still a request: its reply carries its id.
TEST(FrameIds, ALoneSurrogateInAStringKeepsTheRequestId) {
  TempDir dir;
  EngineProcess engine = EngineProcess::with_temp_home(dir);
  engine.send_raw_line(R"({"id":50,"method":"engine.ping","params":{"x":"x\ud800y"}})");
  engine.send_raw_line(R"({"id":51,"method":"engine.hello","params":{"x":"\udc00"}})");
  // Two routes, so the replies may come in either order.
  std::map<uint64_t, Json> replies;
  while (replies.size() < 2) {
    auto frame = engine.read_frame(10s);
    ASSERT_TRUE(frame) << replies.size();
    replies[(*frame)["id"].get<uint64_t>()] = *frame;
  }
  EXPECT_EQ(to_compact(replies[50]), R"({"id":50,"error":{"code":"method_not_found","message":"Unknown service method"}})");
  EXPECT_TRUE(replies[51].contains("result")) << replies[51].dump();
  engine.close_input();
  EXPECT_EQ(engine.wait_exit(), 0);
}

TEST(OutputFailure, AHostClosingItsEndDuringAFloodEndsTheEngineQuietly) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    EngineProcess engine = EngineProcess::with_temp_home(dir);
    std::string burst;
    for (int i = 1; i <= 3000; ++i) burst += "[" + std::to_string(i) + ",\"engine.hello\"]\n";
    ASSERT_TRUE(engine.write_raw(burst));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(engine.read_line());
    engine.close_output_for_test();
    auto status = engine.wait_exit(30s);
    ASSERT_TRUE(status);
    // 0 when the writer's own failure stopped the loop first, 1 when an emit failed first.
    EXPECT_TRUE(*status == 0 || *status == 1) << *status;
    EXPECT_EQ(engine.stderr_text(), "");
  }
}

// The live terminal program's pid, from its first output.
std::optional<long> program_pid(EngineProcess& engine) {
  std::string text;
  auto take = [&](const Json& frame) -> std::optional<long> {
    if (!frame.contains("event") || frame["event"]["type"] != "terminal.data") return std::nullopt;
    text += frame["event"]["data"].get<std::string>();
    if (auto at = text.find("pid="); at != std::string::npos && text.find('\n', at) != std::string::npos)
      return std::stol(text.substr(at + 4));
    return std::nullopt;
  };
  for (const Json& frame : engine.skipped)  // output that came before the reply
    if (auto pid = take(frame)) return pid;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline)
    if (auto frame = engine.read_frame(5s))
      if (auto pid = take(*frame)) return pid;
  return std::nullopt;
}

// Dead: gone, or a zombie nobody has reaped yet.
bool process_ended(long pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z';
}

Json terminal_start(const std::string& cwd, std::vector<std::string> args, const char* executable = "/bin/sh") {
  return Json{{"panelId", "p"}, {"generation", 1}, {"executable", executable},
              {"cwd", cwd},     {"args", args},    {"env", Json::object()}};
}

class Signals : public ::testing::TestWithParam<int> {};

// SIGTERM and SIGINT end the engine as end of input does: the terminals' programs end too,
// also one that ignores the hang-up it would get when the engine simply died.
TEST_P(Signals, EndTheEngineAsEndOfInputDoes) {
  TempDir dir;
  EngineProcess engine = EngineProcess::with_temp_home(dir);
  engine.request(1, "terminal.start",
                 terminal_start(dir.str(), {"-c", "trap '' HUP; echo pid=$$; while :; do sleep 1; done"}));
  auto reply = engine.read_reply(1);
  ASSERT_TRUE(reply);
  ASSERT_EQ((*reply)["result"]["ok"], true) << reply->dump();
  auto pid = program_pid(engine);
  ASSERT_TRUE(pid);
  engine.signal(GetParam());
  EXPECT_EQ(engine.wait_exit(15s), 0);
  EXPECT_EQ(engine.stderr_text(), "");
  EXPECT_TRUE(wait_until([&] { return process_ended(*pid); }, 10s)) << "terminal program " << *pid << " outlived the engine";
  if (!process_ended(*pid)) ::kill(static_cast<pid_t>(-*pid), SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Engine, Signals, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT"); });

// The engine blocks the two signals for itself; the programs it starts must not inherit that,
// nor its ignored SIGPIPE.
TEST(Signals, TerminalProgramsStartWithNoBlockedOrIgnoredSignal) {
  TempDir dir;
  EngineProcess engine = EngineProcess::with_temp_home(dir);
  engine.request(1, "terminal.start",
                 terminal_start(dir.str(), {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}, "/usr/bin/grep"));
  std::string output;
  bool exited = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!exited && std::chrono::steady_clock::now() < deadline) {
    auto frame = engine.read_frame(5s);
    if (!frame || !frame->contains("event")) continue;
    const Json& event = (*frame)["event"];
    if (event["type"] == "terminal.data") output += event["data"].get<std::string>();
    if (event["type"] == "terminal.exit") exited = true;
  }
  ASSERT_TRUE(exited) << output;
  auto mask = [&](std::string_view name) -> std::optional<uint64_t> {
    const size_t at = output.find(std::string(name) + ":\t");
    if (at == std::string::npos) return std::nullopt;
    return std::stoull(output.substr(at + name.size() + 2, 16), nullptr, 16);
  };
  EXPECT_EQ(mask("SigBlk"), 0u) << output;
  // glibc's posix_spawn leaves its two internal signals (32 and 33) ignored; no program can use
  // them, and every other signal must be at its default.
  const uint64_t glibc_internal = (1ull << 31) | (1ull << 32);
  EXPECT_EQ(mask("SigIgn").value_or(~0ull) & ~glibc_internal, 0u) << output;
}

}  // namespace
}  // namespace tavik::test
