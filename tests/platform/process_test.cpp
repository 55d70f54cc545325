// JsonlProcess against real children (small /bin/sh programs): line handling and its limits,
// write limits and deadlines, exit reporting, group kills and descriptor hygiene.
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/clock.hpp"
#include "platform/process_checks.hpp"
#include "support/temp_dir.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using Kind = ProcessEvent::Kind;

ProcessSpec sh(std::string script) {
  ProcessSpec spec("/bin/sh");
  spec.arguments = {"-c", std::move(script)};
  return spec;
}

JsonlProcess start(const ProcessSpec& spec) {
  auto p = JsonlProcess::spawn(spec);
  if (!p) ADD_FAILURE() << p.error().display();
  return std::move(*p);
}

// Every event until the stream disconnects (or the deadline passes).
std::vector<ProcessEvent> drain(JsonlProcess& p, std::chrono::milliseconds limit = 20s) {
  std::vector<ProcessEvent> events;
  const auto deadline = SteadyClock::now() + limit;
  while (SteadyClock::now() < deadline) {
    auto e = p.recv_timeout(100ms);
    if (e) {
      events.push_back(std::move(*e));
    } else if (e.error() == RecvError::Disconnected) {
      return events;
    }
  }
  ADD_FAILURE() << "event stream did not end";
  return events;
}

// The next event that is not a line (Exited or Failed), within `limit`.
std::optional<ProcessEvent> next_end_event(JsonlProcess& p, std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (SteadyClock::now() < deadline) {
    auto e = p.recv_timeout(50ms);
    if (e && (e->kind == Kind::Exited || e->kind == Kind::Failed)) return std::move(*e);
    if (!e && e.error() == RecvError::Disconnected) return std::nullopt;
  }
  return std::nullopt;
}

// Takes one byte of input, says so, and then never reads again: a writer of more than a pipe's
// worth is then certainly inside its write.
constexpr const char* kReadsOneByte = "head -c 1 >/dev/null; echo '{}'; sleep 30";

struct LineCase {
  const char* name;
  const char* script;
  std::vector<Json> expected;  // null stands for a Malformed event
};

TEST(JsonlProcessTest, SplitsParsesAndSkipsLines) {
  const std::vector<LineCase> cases = {
      {"blank lines then an object", R"(printf '\n \t\r\f\n{"a":1}\n')", {Json{{"a", 1}}}},
      {"non-json line, reading goes on", R"(printf 'not json\n{"b":2}\n')", {nullptr, Json{{"b", 2}}}},
      {"last line without line feed", R"(printf '{"c":3}\n{"d":4}')", {Json{{"c", 3}}, Json{{"d", 4}}}},
      {"trailing white space", R"(printf '{"e":5} \r\n')", {Json{{"e", 5}}}},
      {"vertical tab is not blank", R"(printf '\v\n')", {nullptr}},
      {"two documents on one line", R"(printf '{} {}\n')", {nullptr}},
      {"line split across writes", R"(printf '{"f":'; sleep 0.1; printf '6}\n')", {Json{{"f", 6}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = start(sh(c.script));
    auto events = drain(p);
    ASSERT_EQ(events.size(), c.expected.size() + 1);
    for (size_t i = 0; i < c.expected.size(); ++i) {
      if (c.expected[i].is_null()) {
        EXPECT_EQ(events[i].kind, Kind::Malformed);
      } else {
        ASSERT_EQ(events[i].kind, Kind::Json);
        EXPECT_EQ(events[i].value, c.expected[i]);
      }
    }
    EXPECT_EQ(events.back().kind, Kind::Exited);
    EXPECT_EQ(events.back().code, 0);
  }
}

TEST(JsonlProcessTest, OutputLineOfEightMiBIsAcceptedOneByteMoreKillsTheGroup) {
  // 8 MiB including the line feed: a JSON string of 8 MiB - 3 letters, its quotes and the LF.
  auto fits = start(sh("printf '\"'; head -c 8388605 /dev/zero | tr '\\0' a; printf '\"\\n'"));
  auto events = drain(fits);
  ASSERT_EQ(events.size(), 2u);
  ASSERT_EQ(events[0].kind, Kind::Json);
  EXPECT_EQ(events[0].value.get_ref<const std::string&>().size(), 8388605u);
  EXPECT_EQ(events[1].kind, Kind::Exited);

  // One byte more, from a child that would otherwise stay for 30 s.
  auto over = start(sh("printf '\"'; head -c 8388606 /dev/zero | tr '\\0' a; printf '\"\\n'; sleep 30"));
  const auto began = SteadyClock::now();
  events = drain(over);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Kind::Failed);
  EXPECT_EQ(events[0].text, "Provider JSONL line exceeds byte limit");
  EXPECT_EQ(events[1].kind, Kind::Exited);
  EXPECT_FALSE(events[1].code.has_value());
  EXPECT_LT(SteadyClock::now() - began, 15s);
}

TEST(JsonlProcessTest, ExitCodeErrorTailAndSignals) {
  // 70,000 bytes of standard error end with a marker: only the last 64 KiB are kept.
  auto p = start(sh("head -c 70000 /dev/zero | tr '\\0' x >&2; printf 'END\\377' >&2; exit 3"));
  auto events = drain(p);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::Exited);
  EXPECT_EQ(events[0].code, 3);
  // The tail is 65,532 x, "END" and one invalid byte, which becomes U+FFFD (3 bytes).
  EXPECT_EQ(events[0].text.size(), 65532u + 3u + 3u);
  EXPECT_TRUE(events[0].text.ends_with("END\xEF\xBF\xBD"));
  EXPECT_EQ(events[0].text.find_first_not_of('x'), 65532u);

  auto killed = start(sh("kill -9 $$"));
  events = drain(killed);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::Exited);
  EXPECT_FALSE(events[0].code.has_value());
}

TEST(JsonlProcessTest, GrandchildHoldingOutputOpenIsKilledAfterTheExitGrace) {
  auto p = start(sh("sleep 30 & echo $!; exit 0"));
  auto first = p.recv_timeout(10s);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->kind, Kind::Json);
  const pid_t grandchild = first->value.get<pid_t>();
  const auto began = SteadyClock::now();
  auto end = next_end_event(p, 10s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, Kind::Exited);
  EXPECT_EQ(end->code, 0);
  EXPECT_GE(SteadyClock::now() - began, 1200ms);
  EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(grandchild); }));
}

TEST(JsonlProcessTest, SendJsonAtTheMessageLimit) {
  // wc prints the number of bytes it took once its input closes.
  auto p = start(sh("wc -c"));
  const Json exact = std::string(kMaxJsonlMessageBytes - 2, 'a');  // compact form: 8 MiB exactly
  ASSERT_TRUE(p.send_json_timeout(exact, 5s));
  const Json over = std::string(kMaxJsonlMessageBytes - 1, 'a');
  auto refused = p.send_json_timeout(over, 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Provider message exceeds byte limit");
  auto raw = p.write_timeout(std::string(kMaxJsonlInputBytes + 1, '\n'), 5s);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().display(), "Provider input exceeds byte limit");
  EXPECT_TRUE(p.is_running());
  p.close_input();
  auto events = drain(p);
  ASSERT_EQ(events.size(), 2u);
  ASSERT_EQ(events[0].kind, Kind::Json);
  EXPECT_EQ(events[0].value, 8388609);
  EXPECT_EQ(events[1].code, 0);
}

TEST(JsonlProcessTest, WriteToAChildThatNeverReadsTimesOutAtFiveSecondsAndKillsIt) {
  auto p = start(sh("sleep 30"));
  const auto began = SteadyClock::now();
  auto r = p.write_timeout(std::string(kMaxJsonlInputBytes, 'x'), 60s);
  const auto took = SteadyClock::now() - began;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Request timed out: provider input");
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7s);
  auto end = next_end_event(p, 5s);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->code.has_value());
  // The input is gone for good.
  auto again = p.write_timeout("{}\n", 1s);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::Closed);
}

TEST(JsonlProcessTest, CloseInputDuringAWriteLeavesTheInputToTheWriter) {
  auto p = start(sh(kReadsOneByte));
  Result<void> result;
  std::thread writer([&] { result = p.write_timeout(std::string(kMaxJsonlInputBytes, 'x'), 1500ms); });
  ASSERT_TRUE(p.recv_timeout(10s));  // the writer is inside its write now
  const auto began = SteadyClock::now();
  p.close_input();
  EXPECT_LT(SteadyClock::now() - began, 100ms);
  writer.join();
  // Had close_input closed the descriptor under the writer, the write would fail another way.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Request timed out: provider input");
}

TEST(JsonlProcessTest, WriterThatCannotTakeTheInputLockKillsTheGroup) {
  auto p = start(sh(kReadsOneByte));
  std::thread writer([&] { (void)p.write_timeout(std::string(kMaxJsonlInputBytes, 'x'), 3s); });
  ASSERT_TRUE(p.recv_timeout(10s));  // the writer holds the input now
  auto second = p.send_json_timeout(Json{{"type", "user"}}, 200ms);
  writer.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "Request timed out: provider input lock");
  auto end = next_end_event(p, 5s);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->code.has_value());
}

TEST(JsonlProcessTest, WriteAfterCloseInputFailsClosedAndKillsTheGroup) {
  auto p = start(sh("cat >/dev/null; sleep 30"));
  ASSERT_TRUE(p.send_json_timeout(Json{{"n", 1}}, 2s));
  p.close_input();
  auto r = p.send_json_timeout(Json{{"n", 2}}, 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Process exited or input is closed");
  auto end = next_end_event(p, 5s);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->code.has_value());
}

TEST(JsonlProcessTest, EchoRoundTripAndEnvironment) {
  test::TempDir dir;
  ProcessSpec spec = sh(R"SH(printf '{"cwd":"%s","foo":"%s","home":%s}\n' "$(pwd)" "$FOO" "${HOME:+true}"; cat)SH");
  spec.working_directory = dir.str();
  spec.environment_overrides["FOO"] = "bar";
  auto p = start(spec);
  auto hello = p.recv_timeout(10s);
  ASSERT_TRUE(hello);
  ASSERT_EQ(hello->kind, Kind::Json);
  EXPECT_EQ(hello->value, (Json{{"cwd", dir.str()}, {"foo", "bar"}, {"home", true}}));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(p.send_json_timeout(Json{{"seq", i}, {"text", "é\n"}}, 2s));
    auto back = p.recv_timeout(10s);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, (Json{{"seq", i}, {"text", "é\n"}}));
  }
  EXPECT_TRUE(p.is_running());
  p.close_input();
  auto events = drain(p);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, 0);
  EXPECT_FALSE(p.is_running());
}

TEST(JsonlProcessTest, SpawnRefusesBadPaths) {
  test::TempDir dir;
  const auto file = dir.write("plain", "x").string();
  struct Case {
    const char* name;
    std::string program;
    std::optional<std::string> cwd;
    std::string error;
  };
  const std::string bad = "Process needs an absolute executable and existing absolute working directory";
  const std::vector<Case> cases = {
      {"relative program", "sh", std::nullopt, bad},
      {"parent component", "/bin/../bin/sh", std::nullopt, bad},
      {"missing working directory", "/bin/sh", dir.str() + "/nope", bad},
      {"working directory is a file", "/bin/sh", file, bad},
      {"relative working directory", "/bin/sh", "tmp", bad},
      {"missing program", dir.str() + "/nope", std::nullopt, Error::io_errno(ENOENT).display()},
      {"program not executable", file, std::nullopt, Error::io_errno(EACCES).display()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessSpec spec(c.program);
    spec.working_directory = c.cwd;
    auto p = JsonlProcess::spawn(spec);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().display(), c.error);
  }
}

TEST(JsonlProcessTest, ShutdownGraceIsCutToFiveSecondsAndForgetsTheGroup) {
  // The child and its descendants ignore SIGTERM: only the final SIGKILL ends them.
  auto p = start(sh("trap '' TERM; echo ready; sleep 30"));
  auto ready = p.recv_timeout(10s);
  ASSERT_TRUE(ready);
  const auto began = SteadyClock::now();
  p.shutdown(60s);
  const auto took = SteadyClock::now() - began;
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7s);
  EXPECT_FALSE(p.group()->id().has_value());
  auto end = next_end_event(p, 5s);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->code.has_value());

  // A child that honours SIGTERM ends well before the grace.
  auto quick = start(sh("echo ready; sleep 30"));
  ASSERT_TRUE(quick.recv_timeout(10s));
  const auto quick_began = SteadyClock::now();
  quick.shutdown(5s);
  EXPECT_LT(SteadyClock::now() - quick_began, 2s);
  EXPECT_FALSE(quick.is_running());
}

TEST(JsonlProcessTest, ChildrenInheritNoDescriptorOfOurs) {
  // The first process keeps its pipes open while the second is started.
  auto first = start(sh("sleep 30"));
  ProcessSpec list("/bin/ls");
  list.arguments = {"/proc/self/fd"};
  auto second = start(list);
  std::set<int> fds;
  for (const auto& e : drain(second))
    if (e.kind == Kind::Json) fds.insert(e.value.get<int>());
  // 0-2 and the directory that ls itself opened to list; nothing this test binary inherited
  // from its own parent either.
  EXPECT_EQ(fds, (std::set<int>{0, 1, 2, 3}));
}

TEST(JsonlProcessTest, DroppingTheProcessKillsItsGroup) {
  pid_t grandchild = 0;
  {
    auto p = start(sh("sleep 30 & echo $!; sleep 30"));
    auto e = p.recv_timeout(10s);
    ASSERT_TRUE(e);
    grandchild = e->value.get<pid_t>();
  }
  EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(grandchild); }));
}


// The kernel's parent-death signal belongs to the thread that created the child: a child started
// from a job thread that has since ended must still be running.
TEST(JsonlProcessTest, AChildOutlivesTheThreadThatStartedIt) {
  std::optional<JsonlProcess> p;
  std::thread([&] { p.emplace(start(sh("echo '{}'; exec sleep 30"))); }).join();
  ASSERT_TRUE(p);
  auto e = p->recv_timeout(10s);
  ASSERT_TRUE(e && e->kind == Kind::Json);
  std::this_thread::sleep_for(200ms);  // long enough for a wrongly delivered signal to land
  EXPECT_TRUE(test::process_alive(p->pid()));
  EXPECT_FALSE(next_end_event(*p, 100ms));
}

TEST(JsonlProcessTest, OneWakeupServesSeveralChildrenLinesAndEnds) {
  // A consumer that sleeps on one Wakeup for two children must be woken by each line and by the
  // end of each stream, never having to poll them on a timer.
  auto wakeup = std::make_shared<Wakeup>();
  auto a = JsonlProcess::spawn(sh("read x; echo '{\"from\":\"a\"}'"), wakeup);
  auto b = JsonlProcess::spawn(sh("read x; echo '{\"from\":\"b\"}'"), wakeup);
  ASSERT_TRUE(a && b);
  std::vector<std::string> seen;
  int ended = 0;
  auto take = [&](JsonlProcess& p) {
    for (;;) {
      auto e = p.try_recv();
      if (!e) {
        if (e.error() == RecvError::Disconnected) return false;
        return true;
      }
      if (e->kind == Kind::Json) seen.push_back(e->value.at("from").get<std::string>());
      if (e->kind == Kind::Exited) ++ended;
    }
  };
  ASSERT_TRUE(a->send_json_timeout(Json::object(), 2s));
  const auto deadline = SteadyClock::now() + 20s;
  bool sent_b = false;
  bool open_a = true, open_b = true;
  while ((open_a || open_b) && SteadyClock::now() < deadline) {
    const uint64_t seq = wakeup->sequence();
    if (open_a) open_a = take(*a);
    if (open_b) open_b = take(*b);
    if (!sent_b && !seen.empty()) {
      ASSERT_TRUE(b->send_json_timeout(Json::object(), 2s));
      sent_b = true;
    }
    if (!open_a && !open_b) break;
    const auto before = SteadyClock::now();
    wakeup->wait(seq, 30s);
    // Every wait ends because something arrived, long before the 30 s.
    EXPECT_LT(SteadyClock::now() - before, 15s);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ended, 2);
}

}  // namespace
}  // namespace tavik
