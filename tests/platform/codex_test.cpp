// CodexClient against the scripted fake app-server: a real child process, real pipes.
#include "platform/codex.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/clock.hpp"
#include "platform/fake_codex_session.hpp"

namespace tavik::test {
namespace {

using namespace std::chrono_literals;

// Ten seconds for each request that is expected to succeed; the tests that probe timeouts pass
// their own shorter limits instead.
constexpr auto kLimit = std::chrono::milliseconds(10'000);

// start() hands back a client that is already ready. So initialize went out as id 1 and the
// initialized notification, which has no id, went out before any caller's request. The first
// caller request therefore takes id 2.
TEST(CodexClient, HandshakeIsIdOneThenInitializedThenIdsCountOn) {
  FakeCodex fake("on initialize\n  result {\"userAgent\":\"fake\"}\n");
  auto client = fake.start();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->is_ready());
  ASSERT_TRUE(client->request("thread/start", Json::object(), kLimit));
  // The fake records lines as it reads them, so the test polls until all three have arrived rather
  // than reading the list at once.
  ASSERT_TRUE(wait_until([&] { return fake.received().size() >= 3; }));
  const auto lines = fake.received();
  // This is compared as exact text, so any change to key order, client info or capabilities in the
  // initialize params must also change this string.
  EXPECT_EQ(lines[0],
            R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"tavik","title":"Tavik",)"
            R"("version":"0.2.2"},"capabilities":{"experimentalApi":true,"requestAttestation":false,)"
            R"("mcpServerOpenaiFormElicitation":false}}})");
  EXPECT_EQ(lines[1], R"({"method":"initialized","params":{}})");
  EXPECT_EQ(lines[2], R"({"id":2,"method":"thread/start","params":{}})");
}

TEST(CodexClient, LaunchThroughTheLoginEnvironmentRunsAppServer) {
  // The launcher builds its own command line, so the fake finds no scenario and answers every
  // request with an empty result.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // This launches through the login-shell environment rather than from a ready ProcessSpec, so the
  // fake is started without the scenario the other tests give it.
  auto client = CodexClient::launch_cancellable(fixture_binary("fake_codex"), ShellEnvironment{},
                                                kCodexClientVersion, cancel);
  ASSERT_TRUE(client) << client.error().display();
  auto r = (*client)->request("model/list", Json::object(), kLimit);
  ASSERT_TRUE(r);
  // The empty object is the fake's answer when it has no scenario, which shows that the app-server
  // mode was reached.
  EXPECT_EQ(*r, Json::object());
}

// A handshake error is returned from launch itself. Its display text puts "Provider RPC error" and
// the code in front of the server's own message.
TEST(CodexClient, FailedHandshakeStopsTheServerAndReturnsItsError) {
  FakeCodex fake("on initialize\n  error -32000 not logged in\n");
  auto client = fake.launch();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().display(), "Provider RPC error -32000: not logged in");
}

// With the flag already set, launch returns a Closed error and the fake records no line at all, so
// not even initialize was written.
TEST(CodexClient, CancelledBeforeLaunchStartsNothing) {
  FakeCodex fake("");
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  auto client = fake.launch(cancel);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind(), ErrorKind::Closed);
  EXPECT_TRUE(fake.received().empty());
}

// Thread t's request i waits (t*7 + i*13) % 25 ms. For example, t=0,i=1 waits 13 ms while t=1,i=2
// waits (7+26)%25 = 8 ms. Replies therefore overtake one another, and each one must be matched by
// id, not by order.
TEST(CodexClient, ConcurrentRequestsGetTheirOwnReplies) {
  // Replies come back in a different order from the requests: each waits its own delay.
  FakeCodex fake("on work\n  sleep param:delay\n  echo\n");
  auto client = fake.start();
  ASSERT_TRUE(client);
  constexpr int kThreads = 4, kEach = 20;
  std::atomic<int> mismatches{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Json params = Json::object();
        params["who"] = t * 1000 + i;
        params["delay"] = (t * 7 + i * 13) % 25;
        auto r = client->request("work", params, kLimit);
        if (!r) ++failures;
        else if ((*r)["who"] != params["who"]) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  // Every id was used once.
  std::set<uint64_t> ids;
  for (const auto& line : fake.received()) {
    auto j = parse_json(line);
    if (j && j->contains("id")) ids.insert((*j)["id"].get<uint64_t>());
  }
  // That is 81 distinct ids: initialize's id 1 plus 4 × 20 work requests. The initialized
  // notification has no id, and any reused id would shrink the set.
  EXPECT_EQ(ids.size(), 1u + kThreads * kEach);
}

// A reply with both result and error counts as success with the result. A null result is a success
// that yields JSON null. An error with a numeric code is shown with that code and its message. A
// non-numeric code or non-string message, or a reply with neither field, falls back to generic
// text with no code.
TEST(CodexClient, ReplyOutcomes) {
  FakeCodex fake(R"(on both
  raw {"id":$ID,"result":{"x":1},"error":{"code":1,"message":"stale"}}
on null
  raw {"id":$ID,"result":null}
on failed
  raw {"id":$ID,"error":{"code":-32602,"message":"bad params","data":{"field":"x"}}}
on odd
  raw {"id":$ID,"error":{"code":"E1","message":7}}
on empty
  raw {"id":$ID}
)");
  auto client = fake.start();
  ASSERT_TRUE(client);
  struct Case {
    const char* method;
    std::optional<Json> result;
    // An empty result field in a Case means the request must fail and this text must match.
    std::string error;  // display text when the request must fail
  };
  const Case cases[] = {
      {"both", Json::parse(R"({"x":1})"), ""},
      {"null", Json(nullptr), ""},
      {"failed", std::nullopt, "Provider RPC error -32602: bad params"},
      {"odd", std::nullopt, "Provider RPC error: Codex App Server request failed"},
      {"empty", std::nullopt, "Provider RPC error: Codex App Server request failed"},
  };
  for (const auto& c : cases) {
    auto r = client->request(c.method, Json::object(), kLimit);
    if (c.result) {
      ASSERT_TRUE(r) << c.method << ": " << r.error().display();
      EXPECT_EQ(*r, *c.result) << c.method;
    } else {
      ASSERT_FALSE(r) << c.method;
      EXPECT_EQ(r.error().kind(), ErrorKind::Rpc) << c.method;
      EXPECT_EQ(r.error().display(), c.error) << c.method;
    }
  }
}

// No request handler is set, so the client answers each server request itself with a fixed result
// chosen by method. The two older approval methods get "abort", the item/... approvals get
// "cancel", and an unknown method gets -32601 naming it. These answers come even when params are
// missing.
TEST(CodexClient, UnclaimedServerRequestsGetFixedAnswers) {
  FakeCodex fake(R"(on go
  print {"id":"s-1","method":"item/tool/requestUserInput","params":{}}
  print {"id":7,"method":"execCommandApproval","params":{}}
  print {"id":8,"method":"applyPatchApproval"}
  print {"id":9,"method":"item/fileChange/requestApproval"}
  print {"id":10,"method":"item/commandExecution/requestApproval"}
  print {"id":11,"method":"item/permissions/requestApproval"}
  print {"id":12,"method":"mcpServer/elicitation/request"}
  print {"id":"s-2","method":"account/refresh"}
  print {"id":-3,"method":"neg/id/is/a/notification"}
  result {}
)");
  auto client = fake.start();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->request("go", Json::object(), kLimit));
  const std::vector<std::string> expected = {
      R"({"id":"s-1","result":{"answers":{}}})",
      R"({"id":7,"result":{"decision":"abort"}})",
      R"({"id":8,"result":{"decision":"abort"}})",
      R"({"id":9,"result":{"decision":"cancel"}})",
      R"({"id":10,"result":{"decision":"cancel"}})",
      R"({"id":11,"result":{"permissions":{},"scope":"turn"}})",
      R"({"id":12,"result":{"action":"cancel","content":null}})",
      R"({"id":"s-2","error":{"code":-32601,"message":"Unsupported Codex request: account/refresh"}})",
  };
  // The wait is for 3 + 8 = 11 lines: initialize, initialized, go, then the eight answers. The
  // message with id -3 gets no answer.
  ASSERT_TRUE(wait_until([&] { return fake.received().size() >= 3 + expected.size(); }));
  const auto lines = fake.received();
  // initialize, initialized and "go" come first; the answers follow in the order asked.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), expected);
  // Nothing of the unclaimed requests reaches the consumer; an id that is not a valid id makes
  // the message a notification.
  auto e = next_event(*client, 2s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, RpcEvent::Kind::Notification);
  EXPECT_EQ(e->method, "neg/id/is/a/notification");
  EXPECT_EQ(e->params, Json(nullptr));
  // The short wait shows that nothing else was queued behind that notification.
  EXPECT_FALSE(next_event(*client, 100ms));
}

TEST(CodexClient, ClaimedServerRequestsReachTheConsumerAndItsAnswerKeepsTheId) {
  FakeCodex fake(R"(on go
  print {"id":"req-7","method":"item/tool/requestUserInput","params":{"q":1}}
  print {"method":"turn/started","params":{"turn":{"id":"t1"}}}
  result {}
)");
  auto client = fake.start();
  ASSERT_TRUE(client);
  std::atomic<int> asked{0};
  // The handler decides per message whether the consumer takes a server request. Returning false
  // for anything else leaves it to the fixed answers.
  client->set_request_handler([&](const RpcId&, const std::string& method, const Json&) {
    ++asked;
    return method == "item/tool/requestUserInput";
  });
  ASSERT_TRUE(client->request("go", Json::object(), kLimit));
  auto request = next_event(*client);
  ASSERT_TRUE(request);
  ASSERT_EQ(request->kind, RpcEvent::Kind::Request);
  EXPECT_EQ(request->method, "item/tool/requestUserInput");
  EXPECT_EQ(to_compact(request->params), R"({"q":1})");
  auto note = next_event(*client);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->kind, RpcEvent::Kind::Notification);
  EXPECT_EQ(note->method, "turn/started");
  // The handler ran once, for the request only; the turn/started notification never passed through
  // it.
  EXPECT_EQ(asked.load(), 1);

  ASSERT_TRUE(client->respond(*request->id, Json::parse(R"({"answers":{"a":["x"]}})")));
  // The line is written with the id exactly as given, even one the server never sent.
  ASSERT_TRUE(client->respond_error(RpcId(std::string("other")), -32000, "no"));
  ASSERT_TRUE(wait_until([&] { return fake.received().size() >= 5; }));
  const auto lines = fake.received();
  EXPECT_EQ(lines[3], R"({"id":"req-7","result":{"answers":{"a":["x"]}}})");
  EXPECT_EQ(lines[4], R"({"id":"other","error":{"code":-32000,"message":"no"}})");
}

// The slow reply comes about 700 ms in, after the 200 ms limit has ended the wait for it. Its id
// is no longer pending, so the reply is dropped rather than handed to the ping that is waiting.
TEST(CodexClient, ARequestOutOfTimeIsForgottenAndItsLateReplyDropped) {
  FakeCodex fake(R"(on slow
  sleep 700
  result {"late":true}
on ping
  sleep 800
  result {"ping":true}
)");
  auto client = fake.start();
  ASSERT_TRUE(client);
  const auto start = SteadyClock::now();
  auto r = client->request("slow", Json::object(), 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Request timed out: slow");
  // Under two seconds shows the call returns near its own limit instead of waiting for the late
  // reply.
  EXPECT_LT(SteadyClock::now() - start, 2s);
  // The late reply arrives while the next request waits; it must not be taken for that one.
  auto next = client->request("ping", Json::object(), kLimit);
  ASSERT_TRUE(next);
  EXPECT_EQ(to_compact(*next), R"({"ping":true})");
  EXPECT_TRUE(client->is_alive());
}

TEST(CodexClient, ServerExitFailsWaitingRequestsAndEndsTheStream) {
  // The hang request is never answered. The quit request makes the fake exit with status 0 after
  // 100 ms, which leaves both requests outstanding when the pipe closes.
  FakeCodex fake("on hang\n  none\non quit\n  sleep 100\n  exit 0\n");
  auto client = fake.start();
  ASSERT_TRUE(client);
  Result<Json> waiting = Json();
  std::thread waiter([&] { waiting = client->request("hang", Json::object(), kLimit); });
  auto quit = client->request("quit", Json::object(), kLimit);
  waiter.join();
  ASSERT_FALSE(quit);
  EXPECT_EQ(quit.error().kind(), ErrorKind::Closed);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().kind(), ErrorKind::Closed);

  auto closed = next_event(*client);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, RpcEvent::Kind::Closed);
  // An exit reports its status in both the reason text and exit_code, unlike a shutdown, which
  // reports "stopped".
  EXPECT_EQ(closed->reason, "Codex App Server exited (0)");
  EXPECT_EQ(closed->exit_code, 0);
  EXPECT_FALSE(next_event(*client, 500ms));  // nothing after Closed; the stream disconnects
  EXPECT_FALSE(client->is_alive());
  // Once the server is gone, request_now is refused as Closed too, just like request.
  auto later = client->request_now("ping", Json::object(), kLimit);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind(), ErrorKind::Closed);
}

TEST(CodexClient, ShutdownFailsWaitingRequestsAndRefusesNewOnes) {
  FakeCodex fake("on hang\n  none\n");
  auto client = fake.start();
  ASSERT_TRUE(client);
  // An empty method name and a 257-character one are each refused as Closed, while 256 characters
  // is accepted, so 256 is the largest length allowed.
  for (const std::string& method : {std::string(), std::string(257, 'm')}) {
    auto r = client->request(method, Json::object(), kLimit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Closed);
  }
  EXPECT_TRUE(client->request(std::string(256, 'm'), Json::object(), kLimit));

  Result<Json> waiting = Json();
  std::thread waiter([&] { waiting = client->request("hang", Json::object(), kLimit); });
  // Waiting until the fake has read hang ensures the request is pending when shutdown runs.
  ASSERT_TRUE(wait_until([&] { return fake.count("hang") == 1; }));
  const auto start = SteadyClock::now();
  client->shutdown();
  waiter.join();
  // Shutdown wakes the waiter well before its 10-second limit would have ended the wait.
  EXPECT_LT(SteadyClock::now() - start, 3s);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().kind(), ErrorKind::Closed);
  EXPECT_FALSE(client->is_ready());
  auto r = client->request("ping", Json::object(), kLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Closed);
  auto closed = next_event(*client);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, RpcEvent::Kind::Closed);
  EXPECT_EQ(closed->reason, "Codex App Server stopped");
}

// The fake sends 300 notifications and the test reads none of them. The client gives up once the
// consumer leaves its channel full for about two seconds, which is measured here as at least 1.9 s
// and under 10 s.
TEST(CodexClient, AConsumerThatStopsDrainingStopsTheClient) {
  FakeCodex fake(R"(on flood
  result {}
  repeat 300 {"method":"item/delta","params":{}}
)");
  auto client = fake.start();
  ASSERT_TRUE(client);
  const auto start = SteadyClock::now();
  ASSERT_TRUE(client->request("flood", Json::object(), kLimit));
  ASSERT_TRUE(wait_until([&] { return !client->is_alive(); }, 15s));
  const auto stalled_for = SteadyClock::now() - start;
  EXPECT_GE(stalled_for, 1900ms);
  EXPECT_LT(stalled_for, 10s);
  // The channel was full, so the closing event had no room; the 256 queued events remain and
  // then the stream ends.
  int notes = 0;
  // Only the 256 queued notifications come out: 44 of the 300 are lost and no Closed event
  // follows. next_event then returns nothing once the stream ends.
  while (auto e = next_event(*client, 1s)) {
    EXPECT_EQ(e->kind, RpcEvent::Kind::Notification);
    ++notes;
  }
  EXPECT_EQ(notes, 256);
}

TEST(CodexClient, TheCancellationFlagKillsTheServerPromptly) {
  // The fake ignores SIGTERM, so only the forced kill after the short grace ends it.
  FakeCodex fake("on start\n  ignore-term\non hang\n  none\n");
  auto client = fake.start();
  ASSERT_TRUE(client);
  // The pid is read before cancelling because the process is about to be killed.
  const pid_t pid = client->pid();
  Result<Json> waiting = Json();
  std::thread waiter([&] { waiting = client->request("hang", Json::object(), kLimit); });
  ASSERT_TRUE(wait_until([&] { return fake.count("hang") == 1; }));
  const auto start = SteadyClock::now();
  fake.cancel()->store(true);
  // kill with signal 0 only probes, and it fails once no process with that pid remains.
  ASSERT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }, 5s));
  // About 10 ms to notice plus 50 ms of grace; generous for a loaded machine.
  EXPECT_LT(SteadyClock::now() - start, 1s);
  waiter.join();
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().kind(), ErrorKind::Closed);
  auto closed = next_event(*client);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, RpcEvent::Kind::Closed);
}

// The two blocks for the same method answer its first and second calls in turn. So the first roots
// call succeeds and the second fails.
TEST(CodexClient, SkillRootsAreSetRightBeforeTheRequest) {
  FakeCodex fake(R"(on skills/extraRoots/set
  result {}
on skills/extraRoots/set
  error -32000 no roots
)");
  auto client = fake.start();
  ASSERT_TRUE(client);
  auto r = client->request_with_skill_extra_roots({"/a/skills", "/b"}, "thread/start",
                                                  Json::parse(R"({"cwd":"/p"})"), kLimit);
  ASSERT_TRUE(r);
  // When setting the roots fails, the call returns that error and turn/start is never sent.
  auto failed = client->request_with_skill_extra_roots({}, "turn/start", Json::object(), kLimit);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Provider RPC error -32000: no roots");
  const auto lines = fake.received();
  // The five lines are initialize, initialized, set, thread/start and set, with no turn/start
  // among them.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], R"({"id":2,"method":"skills/extraRoots/set","params":{"extraRoots":["/a/skills","/b"]}})");
  EXPECT_EQ(lines[3], R"({"id":3,"method":"thread/start","params":{"cwd":"/p"}})");
  EXPECT_EQ(lines[4], R"({"id":4,"method":"skills/extraRoots/set","params":{"extraRoots":[]}})");
}

// The slow reply holds turn/start for three seconds. The test checks that the roots-then-request
// sequence is held only until the request is sent, not until its reply arrives.
TEST(CodexClient, ASlowReplyAfterSkillRootsHoldsUpNoOtherRequest) {
  FakeCodex fake(R"(on turn/start
  sleep 3000
  result {"turn":{"id":"slow"}}
on thread/start
  result {"thread":{"id":"t"}}
)");
  auto client = fake.start();
  ASSERT_TRUE(client);
  Result<Json> slow = Json();
  std::thread waiter([&] {
    slow = client->request_with_skill_extra_roots({"/a"}, "turn/start", Json::object(), kLimit);
  });
  // Waiting until turn/start has reached the fake means its roots are set and the request is
  // already out.
  ASSERT_TRUE(wait_until([&] { return fake.count("turn/start") == 1; }));
  // Another session's sequenced request goes out and is answered while the first still waits.
  const auto start = SteadyClock::now();
  auto quick = client->request_with_skill_extra_roots({}, "thread/start", Json::object(), kLimit);
  ASSERT_TRUE(quick);
  EXPECT_LT(SteadyClock::now() - start, 2s);
  waiter.join();
  ASSERT_TRUE(slow);
  EXPECT_EQ(to_compact(*slow), R"({"turn":{"id":"slow"}})");
}

// The wakeup's sequence changes when the client queues an event, so a consumer can wait on it
// instead of polling the channel.
TEST(CodexClient, EventsWakeTheConsumersWakeup) {
  FakeCodex fake("on go\n  print {\"method\":\"tick\",\"params\":{}}\n  result {}\n");
  auto wakeup = std::make_shared<Wakeup>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto client = CodexClient::launch_spec_cancellable(fake.spec(), kCodexClientVersion, cancel, wakeup);
  ASSERT_TRUE(client);
  const uint64_t before = wakeup->sequence();
  ASSERT_TRUE((*client)->request("go", Json::object(), kLimit));
  ASSERT_TRUE(wait_until([&] { return wakeup->sequence() != before; }));
  auto e = next_event(**client);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->method, "tick");
}

}  // namespace
}  // namespace tavik::test
