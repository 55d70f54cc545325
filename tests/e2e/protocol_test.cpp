// The engine binary end to end: start-up arguments, framing, routing and shutdown.
#include <gtest/gtest.h>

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
  engine.send_line(R"([8,"engine.hello",{"ignored":true}])");
  engine.send_line(R"({"method":"engine.hello","params":{},"id":9})");
  expect_lines({kHello, hello_reply(7), hello_reply(8), hello_reply(9)});
  expect_clean_exit();
}

TEST_F(Frames, SessionChecksComeBeforeTheMethod) {
  engine.send_line(R"({"id":3,"method":"engine.hello","params":null})");
  engine.send_line(R"({"id":9007199254740992,"method":"engine.hello"})");
  engine.send_line(R"({"id":9007199254740991,"method":"engine.hello"})");
  engine.send_line(R"({"id":4,"method":"agent.start","params":[]})");
  engine.send_line(R"({"id":5,"method":"agent.nothing"})");
  expect_lines({
      R"({"id":3,"error":{"code":"invalid_request","message":"params must be an object"}})",
      R"({"id":9007199254740992,"error":{"code":"invalid_request","message":"Invalid request id"}})",
      hello_reply(9007199254740991),
      R"({"id":4,"error":{"code":"invalid_request","message":"params must be an object"}})",
      R"({"id":5,"error":{"code":"invalid_request","message":"Unknown method"}})",
  });
  // Workers take any 64-bit id.
  engine.send_line(R"({"id":18446744073709551615,"method":"engine.ping"})");
  expect_lines({R"({"id":18446744073709551615,"error":{"code":"method_not_found","message":"Unknown service method"}})"});
  expect_clean_exit();
}

TEST_F(Frames, InvalidRequestsGetNullIdAndTheLoopGoesOn) {
  const std::string method128(128, 'm'), method129(129, 'm');
  for (const std::string& line :
       {std::string("not json"), std::string(""), std::string("  "), std::string(R"({"id":1,"method":"x","extra":1})"),
        std::string(R"({"id":1,"method":"x","id":1})"), std::string(R"([1])"), std::string(R"({"id":-1,"method":"x"})"),
        R"({"id":2,"method":")" + method129 + "\"}"}) {
    engine.send_line(line);
    expect_lines({kInvalidRequest});
  }
  engine.send_line(R"({"id":2,"method":")" + method128 + "\"}");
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
  engine.send_line(R"({"id":1,"method":"engine.ping"})");
  expect_lines({R"({"id":1,"error":{"code":"method_not_found","message":"Unknown service method"}})"});
  engine.send_line(R"({"id":2,"method":"services.configure","params":{"projectDirs":["/a","/a"]}})");
  expect_lines({R"({"id":2,"result":{"ok":true}})"});
  engine.send_line(R"({"id":3,"method":"services.configure","params":{"projectDirs":"/a"}})");
  expect_lines({R"({"id":3,"error":{"code":"service_error","message":"Service operation failed"}})"});
  engine.send_line(R"({"id":4,"method":"terminal.nothing","params":{}})");
  expect_lines({R"({"id":4,"error":{"code":"method_not_found","message":"Unknown terminal method"}})"});
  engine.send_line(R"({"id":5,"method":"services.unknown"})");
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
  ASSERT_TRUE(engine.send_line(line));
  expect_lines({R"({"id":1,"error":{"code":"method_not_found","message":"Unknown service method"}})"});
  expect_clean_exit();
}

TEST_F(Frames, OneByteMoreEndsTheEngine) {
  engine.send_line(R"({"id":1,"method":"engine.hello"})");
  engine.send_line(padded_request(4 * 1024 * 1024));  // the reader stops here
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
