// Remote control: the Claude Code messages as exact JSON text, and CodexRemoteControl against
// the scripted fake app-server.
#include "platform/provider_remote.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <thread>

#include "platform/fake_codex_session.hpp"

namespace tavik::test {
namespace {

using namespace std::chrono_literals;

// Collects every status message a callback hands over, under a lock, because the pairing poll
// delivers its messages from another thread while the test reads them.
class Sink {
 public:
  // The returned callback captures this, so the Sink must outlive every apply or poll that was
  // given it. Each message is stored as compact JSON text so tests can compare exact strings.
  RemoteStatusSink fn() {
    return [this](const Json& j) {
      std::lock_guard lock(mutex_);
      seen_.push_back(to_compact(j));
    };
  }
  // Returns a copy taken under the lock, so a caller can inspect it while the poll thread may
  // still be appending.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Mutable so that the const seen() can still lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

// A fresh stop flag, initially false, for apply and poll_pairing; the pairing-poll test later sets
// one to true to stop its poll.
OwnerFlag flag() { return std::make_shared<std::atomic<bool>>(false); }

// Ten minutes past the current time in seconds, so expiry checks pass. Tests subtract 1200 to get
// a time ten minutes in the past, or multiply by 1000 to get the same instant in milliseconds.
long long future_seconds() { return static_cast<long long>(std::time(nullptr)) + 600; }

// A scenario whose remote-control methods answer with the given result texts ("" = default).
std::string remote_scenario(std::string_view status_read, std::string_view enable,
                            std::string_view pairing, std::string_view disable = "") {
  // Script text for FakeCodex: one "on <method>" line per rule, followed by its indented action.
  std::string s;
  auto rule = [&](std::string_view method, std::string_view action) {
    // An empty action adds no rule, so that method has no scripted answer.
    if (action.empty()) return;
    s += "on " + std::string(method) + "\n  " + std::string(action) + "\n";
  };
  rule("remoteControl/status/read", status_read);
  rule("remoteControl/enable", enable);
  rule("remoteControl/pairing/start", pairing);
  rule("remoteControl/disable", disable);
  // Always present: the poll that starts after an accepted pairing then gets an unclaimed answer
  // instead of failing.
  s += "on remoteControl/pairing/status\n  result {\"claimed\":false}\n";
  return s;
}

// A valid pairing answer. The extra text is spliced in before the closing brace, so extra =
// ",\"manualPairingCode\":null" adds one more field.
std::string pairing_result(std::string_view extra = "") {
  return "result {\"pairingCode\":\"ABCD-1234\",\"expiresAt\":" + std::to_string(future_seconds()) +
         std::string(extra) + "}";
}

// Lists the remoteControl/ calls the fake received, minus pairing/status. The background poll
// sends pairing/status at moments that depend on timing, which would make exact comparisons flaky.
std::vector<std::string> remote_methods(const FakeCodex& fake) {
  std::vector<std::string> out;
  // rfind(prefix, 0) == 0 is a prefix test: it matches only at position 0.
  for (const auto& m : fake.methods())
    if (m.rfind("remoteControl/", 0) == 0 && m != "remoteControl/pairing/status") out.push_back(m);
  return out;
}

// The cases show how the name is trimmed: hyphens and blanks are stripped from both ends, "-- My
// Run --" becomes "My Run", and an empty or absent result falls back to "Tavik". When disabling,
// no name field is sent at all.
TEST(ClaudeRemote, RequestCarriesANameOnlyWhenEnabling) {
  struct Case {
    bool enabled;
    std::optional<std::string_view> name;
    std::string_view expected;
  };
  const Case cases[] = {
      {true, "-- My Run --", R"({"type":"control_request","request_id":"r-1","request":{"subtype":"remote_control","enabled":true,"name":"My Run"}})"},
      {true, "--  --", R"({"type":"control_request","request_id":"r-1","request":{"subtype":"remote_control","enabled":true,"name":"Tavik"}})"},
      {true, std::nullopt, R"({"type":"control_request","request_id":"r-1","request":{"subtype":"remote_control","enabled":true,"name":"Tavik"}})"},
      // Hyphens go before blanks, so a hyphen behind a blank stays.
      {true, " -x", R"({"type":"control_request","request_id":"r-1","request":{"subtype":"remote_control","enabled":true,"name":"-x"}})"},
      {false, "ignored", R"({"type":"control_request","request_id":"r-1","request":{"subtype":"remote_control","enabled":false}})"},
  };
  // The name is streamed so that a failing case identifies itself. An absent name prints as
  // "(none)".
  for (const auto& c : cases)
    EXPECT_EQ(to_compact(claude_remote_request("r-1", c.enabled, c.name)), c.expected)
        << c.name.value_or("(none)");
}

// A success result keeps session_url only when it is a string. An error keeps a string error, even
// an empty one. An error of any other type, or a reply that is not an object, becomes "request
// failed".
TEST(ClaudeRemote, ResponseBecomesTheHostResult) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"subtype":"success","response":{"session_url":"https://x/s/1"}})", R"({"ok":true,"sessionUrl":"https://x/s/1"})"},
      {R"({"subtype":"success","response":{"session_url":5}})", R"({"ok":true})"},
      {R"({"subtype":"error","error":"not logged in"})", R"({"ok":false,"error":"not logged in"})"},
      {R"({"subtype":"error","error":""})", R"({"ok":false,"error":""})"},
      {R"({"subtype":"error","error":{"m":1}})", R"({"ok":false,"error":"request failed"})"},
      {R"("success")", R"({"ok":false,"error":"request failed"})"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(to_compact(claude_remote_response(Json::parse(in))), out) << in;
}

// A -32601 reply, or the "unknown variant" -32600 reply, means the method is unsupported. Messages
// that point at managed settings or an admin get the policy wording. Other RPC errors keep the
// generic "Provider RPC error <code>: <message>" text, as do timeouts and a closed process.
TEST(CodexRemoteWords, ErrorsAndStatuses) {
  const std::pair<Error, std::string_view> errors[] = {
      {Error::rpc(-32601, "Method not found"),
       "This Codex version does not support Remote Control. Update Codex and try again."},
      {Error::rpc(-32000, "config sets ALLOW_REMOTE_CONTROL=false"),
       "Remote Control is disabled by your managed Codex policy."},
      {Error::message("Blocked by Managed settings: remote use"),
       "Remote Control is disabled by your managed Codex policy."},
      {Error::message("remote control was disabled by your admin"),
       "Remote Control is disabled by your managed Codex policy."},
      // The pinned app-server's answer to a method it does not know.
      {Error::rpc(-32600, "Invalid request: unknown variant `remoteControl/enable`, expected one of `initialize`, "
                          "`thread/start`"),
       "This Codex version does not support Remote Control. Update Codex and try again."},
      {Error::rpc(-32600, "remote control requires ChatGPT authentication"),
       "Provider RPC error -32600: remote control requires ChatGPT authentication"},
      {Error::rpc(-32000, "Relay Unreachable"), "Provider RPC error -32000: Relay Unreachable"},
      {Error::timeout("remoteControl/enable"), "Request timed out: remoteControl/enable"},
      {Error::closed(), "Process exited or input is closed"},
  };
  for (const auto& [e, words] : errors) EXPECT_EQ(codex_remote_error(e), words) << e.display();

  // Exactly these four lowercase values pass assert_status.
  for (std::string_view ok : {"connecting", "connected", "disabled", "errored"}) {
    Json v = Json::object();
    v["status"] = ok;
    EXPECT_TRUE(assert_status(v)) << ok;
  }
  // The check is case-sensitive ("Connected" fails). A null status, a missing status, or a
  // non-object all get the same error.
  for (std::string_view bad : {R"({"status":"Connected"})", R"({"status":null})", R"({})", R"([])"}) {
    auto r = assert_status(Json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), "Codex Remote returned an invalid status");
  }
  // superseded() is the fixed reply for a request that a newer ticket has overtaken.
  EXPECT_EQ(to_compact(superseded()),
            R"({"ok":false,"error":"Remote Control changed before the previous request completed."})");
}

TEST(CodexRemote, TurningOnFromDisabledEnablesAndHandsOutThePairingCode) {
  const auto expires = std::to_string(future_seconds());
  FakeCodex fake(remote_scenario(
      R"(result {"status":"disabled"})",
      R"(result {"status":"connected","serverName":"mac","environmentId":"env-1"})",
      R"(result {"manualPairingCode":"12 34","environmentId":"env-2","pairingCode":"ABCD","expiresAt":)" +
          expires + "}"));
  auto client = fake.start();
  ASSERT_TRUE(client);
  auto remote = std::make_shared<CodexRemoteControl>();
  Sink sink;
  // A fresh control hands out generation 1, and it was not wanted before this ticket.
  auto ticket = remote->request_ticket(true);
  EXPECT_EQ(ticket.generation, 1u);
  EXPECT_FALSE(ticket.previously_wanted);
  // The third argument (7) becomes the pairing owner, which clear_pairing checks below. The
  // shared_ptr lets the pairing poll keep the control alive.
  Json result = CodexRemoteControl::apply(remote, client, 7, ticket, sink.fn(), flag());
  // The result merges the enable answer with the pairing answer. environmentId comes out as env-2
  // because the pairing's value replaces the env-1 from enable.
  EXPECT_EQ(to_compact(result),
            R"({"ok":true,"status":"connected","pairingCode":"ABCD","expiresAt":)" + expires +
                R"(,"serverName":"mac","environmentId":"env-2","manualPairingCode":"12 34"})");
  // The sink sees only the enable status. The pairing code and expiry go only into the result.
  EXPECT_EQ(sink.seen(), std::vector<std::string>{
                             R"({"engine":"codex","status":"connected","serverName":"mac","environmentId":"env-1"})"});
  EXPECT_TRUE(remote->wanted.load());
  EXPECT_EQ(remote_methods(fake), (std::vector<std::string>{"remoteControl/status/read", "remoteControl/enable",
                                                            "remoteControl/pairing/start"}));
  EXPECT_EQ(remote->pairing_owner(), 7u);
  // Waits until the pairing poll has asked at least once, so the clears below happen while it is
  // running.
  ASSERT_TRUE(wait_until([&] { return fake.count("remoteControl/pairing/status") >= 1; }));
  remote->clear_pairing(8);  // not the owner: nothing changes
  EXPECT_EQ(remote->pairing_owner(), 7u);
  remote->clear_pairing(7);
  EXPECT_EQ(remote->pairing_owner(), std::nullopt);
}

// Both expiry units are accepted. Fractional seconds and a null manual code are also fine. A past
// expiry in either unit is rejected. So are an empty, missing, or 4097-character pairing code, and
// a string expiry. A 129-character or numeric manual code gets its own message.
TEST(CodexRemote, PairingResultsAreChecked) {
  const long long s = future_seconds();
  const std::string code4097(4097, 'c');
  const std::string manual129(129, 'm');
  struct Case {
    std::string pairing;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {"result {\"pairingCode\":\"A\",\"expiresAt\":" + std::to_string(s) + "}", ""},
      {"result {\"pairingCode\":\"A\",\"expiresAt\":" + std::to_string(s * 1000) + "}", ""},
      {"result {\"pairingCode\":\"A\",\"expiresAt\":" + std::to_string(s) + ".5,\"manualPairingCode\":null}", ""},
      {"result {\"pairingCode\":\"A\",\"expiresAt\":" + std::to_string(s - 1200) + "}",
       "Codex Remote returned an invalid pairing code"},
      {"result {\"pairingCode\":\"A\",\"expiresAt\":" + std::to_string((s - 1200) * 1000) + "}",
       "Codex Remote returned an invalid pairing code"},
      {"result {\"pairingCode\":\"\",\"expiresAt\":" + std::to_string(s) + "}",
       "Codex Remote returned an invalid pairing code"},
      {"result {\"pairingCode\":\"" + code4097 + "\",\"expiresAt\":" + std::to_string(s) + "}",
       "Codex Remote returned an invalid pairing code"},
      {"result {\"expiresAt\":" + std::to_string(s) + "}", "Codex Remote returned an invalid pairing code"},
      {"result {\"pairingCode\":\"A\",\"expiresAt\":\"" + std::to_string(s) + "\"}",
       "Codex Remote returned an invalid pairing code"},
      {"result {\"pairingCode\":\"A\",\"expiresAt\":" + std::to_string(s) + ",\"manualPairingCode\":\"" +
           manual129 + "\"}",
       "Codex Remote returned an invalid manual code"},
      {"result {\"pairingCode\":\"A\",\"expiresAt\":" + std::to_string(s) + ",\"manualPairingCode\":5}",
       "Codex Remote returned an invalid manual code"},
  };
  for (const auto& c : cases) {
    // Already connected and already wanted: a bad pairing is reported without touching access.
    FakeCodex fake(remote_scenario(R"(result {"status":"connected"})", "", c.pairing));
    auto client = fake.start();
    ASSERT_TRUE(client);
    auto remote = std::make_shared<CodexRemoteControl>();
    // Already wanted before the ticket, so a rejected pairing must leave wanted true.
    remote->wanted = true;
    Sink sink;
    Json result = CodexRemoteControl::apply(remote, client, 1, remote->request_ticket(true), sink.fn(), flag());
    // Ends any pairing that an accepted case started, before this iteration's fake goes away.
    remote->clear_pairing(std::nullopt);
    if (c.error.empty()) {
      EXPECT_EQ(result["ok"], true) << c.pairing << " -> " << to_compact(result);
    } else {
      EXPECT_EQ(to_compact(result), R"({"ok":false,"error":")" + std::string(c.error) + "\"}") << c.pairing;
      // Neither enable nor a rollback disable was sent. Only the status read and the pairing
      // request went out.
      EXPECT_EQ(remote_methods(fake), (std::vector<std::string>{"remoteControl/status/read",
                                                                "remoteControl/pairing/start"}));
      EXPECT_TRUE(remote->wanted.load());
    }
  }
}

TEST(CodexRemote, AFailedEnableIsRolledBack) {
  struct Case {
    std::string enable, pairing, disable;
    std::string_view error;
    bool wanted_after;
    std::vector<std::string> statuses;  // what the sink saw
  };
  // In each case the control starts disabled and not wanted. Exactly one disable is sent as the
  // rollback. Only a confirmed "disabled" answer returns wanted to false. An unconfirmed or failed
  // rollback appends the "may still be active" advice to the original error.
  const Case cases[] = {
      // The relay did not start; the rollback confirms access is off.
      {R"(result {"status":"errored"})", pairing_result(), R"(result {"status":"disabled"})",
       "Codex Remote relay did not start", false, {R"({"engine":"codex","status":"disabled"})"}},
      // Enabled, but the pairing failed and the rollback could not confirm.
      {R"(result {"status":"connected"})", "error -32000 pairing unavailable", R"(result {"status":"connected"})",
       "Provider RPC error -32000: pairing unavailable Remote access may still be active. Use Turn off access to retry.",
       true,
       {R"({"engine":"codex","status":"connected"})", R"({"engine":"codex","status":"connected"})"}},
      // The rollback itself failed: no status to report.
      {R"(result {"status":"errored"})", pairing_result(), "error -32000 gone",
       "Codex Remote relay did not start Remote access may still be active. Use Turn off access to retry.", true,
       {}},
  };
  for (const auto& c : cases) {
    FakeCodex fake(remote_scenario(R"(result {"status":"disabled"})", c.enable, c.pairing, c.disable));
    auto client = fake.start();
    ASSERT_TRUE(client);
    auto remote = std::make_shared<CodexRemoteControl>();
    Sink sink;
    Json result = CodexRemoteControl::apply(remote, client, 1, remote->request_ticket(true), sink.fn(), flag());
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["error"], c.error);
    EXPECT_EQ(remote->wanted.load(), c.wanted_after) << c.error;
    EXPECT_EQ(sink.seen(), c.statuses) << c.error;
    EXPECT_EQ(fake.count("remoteControl/disable"), 1u);
  }
}

TEST(CodexRemote, AlreadyConnectedSkipsEnableAndAFailedPairingIsNotRolledBack) {
  // The status read already says connected, so no enable rule is scripted and none is expected.
  FakeCodex fake(remote_scenario(R"(result {"status":"connected"})", "", "error -32000 boom"));
  auto client = fake.start();
  ASSERT_TRUE(client);
  auto remote = std::make_shared<CodexRemoteControl>();
  remote->wanted = true;
  Sink sink;
  Json result = CodexRemoteControl::apply(remote, client, 1, remote->request_ticket(true), sink.fn(), flag());
  EXPECT_EQ(to_compact(result), R"({"ok":false,"error":"Provider RPC error -32000: boom"})");
  // Because access was already on before this request, the failed pairing is only reported: no
  // disable is sent.
  EXPECT_EQ(remote_methods(fake),
            (std::vector<std::string>{"remoteControl/status/read", "remoteControl/pairing/start"}));
  EXPECT_TRUE(remote->wanted.load());
}

TEST(CodexRemote, UnsupportedCodexAndManagedPolicyGetTheirOwnWords) {
  // The first case fails at the status read, before anything is enabled. The second passes the
  // read and fails at enable, with an error that names the policy setting.
  const std::pair<std::string, std::string_view> cases[] = {
      {remote_scenario("error -32601 Method not found", "", ""),
       "This Codex version does not support Remote Control. Update Codex and try again."},
      {remote_scenario(R"(result {"status":"disabled"})", "error -32000 allow_remote_control is false", ""),
       "Remote Control is disabled by your managed Codex policy."},
  };
  for (const auto& [scenario, words] : cases) {
    FakeCodex fake(scenario);
    auto client = fake.start();
    ASSERT_TRUE(client);
    auto remote = std::make_shared<CodexRemoteControl>();
    // A null sink is accepted.
    Json result = CodexRemoteControl::apply(remote, client, 1, remote->request_ticket(true), nullptr, flag());
    EXPECT_EQ(result["error"], words);
    // Nothing was turned on and the switch was off before: it goes back off.
    EXPECT_FALSE(remote->wanted.load());
    EXPECT_EQ(fake.count("remoteControl/disable"), 0u);
  }
}

TEST(CodexRemote, TurningOff) {
  struct Case {
    std::string disable;
    std::string result;
    bool wanted_after;
    std::vector<std::string> statuses;
  };
  // A confirmed disable returns the agent's answer with ok:true added after its fields, and clears
  // wanted. An answer still reporting connected is forwarded to the sink but reported as a
  // failure. An RPC error forwards nothing. In both failing cases wanted stays true.
  const Case cases[] = {
      {R"(result {"status":"disabled","serverName":"mac"})", R"({"status":"disabled","serverName":"mac","ok":true})",
       false, {R"({"engine":"codex","status":"disabled","serverName":"mac"})"}},
      {R"(result {"status":"connected"})",
       R"({"ok":false,"error":"Codex Remote did not confirm that access was turned off"})", true,
       {R"({"engine":"codex","status":"connected"})"}},
      {"error -32000 relay busy", R"({"ok":false,"error":"Provider RPC error -32000: relay busy"})", true, {}},
  };
  for (const auto& c : cases) {
    FakeCodex fake(remote_scenario("", "", "", c.disable));
    auto client = fake.start();
    ASSERT_TRUE(client);
    auto remote = std::make_shared<CodexRemoteControl>();
    remote->wanted = true;
    Sink sink;
    Json result = CodexRemoteControl::apply(remote, client, 1, remote->request_ticket(false), sink.fn(), flag());
    EXPECT_EQ(to_compact(result), c.result);
    EXPECT_EQ(remote->wanted.load(), c.wanted_after) << c.result;
    EXPECT_EQ(sink.seen(), c.statuses) << c.result;
    // Turning off sends only disable, with no status read first.
    EXPECT_EQ(remote_methods(fake), std::vector<std::string>{"remoteControl/disable"});
  }
}

TEST(CodexRemote, ANewerRequestSupersedesTheOneInFlight) {
  // The status read is delayed so that the first request is still waiting on it when the second
  // ticket is issued.
  FakeCodex fake(R"(on remoteControl/status/read
  sleep 300
  result {"status":"connected"}
on remoteControl/disable
  result {"status":"disabled"}
)");
  auto client = fake.start();
  ASSERT_TRUE(client);
  auto remote = std::make_shared<CodexRemoteControl>();
  Sink sink;
  auto on = remote->request_ticket(true);
  Json first;
  std::thread job([&] { first = CodexRemoteControl::apply(remote, client, 1, on, sink.fn(), flag()); });
  // Ensures the "on" request is inside its status read before the "off" ticket bumps the
  // generation.
  ASSERT_TRUE(wait_until([&] { return fake.count("remoteControl/status/read") == 1; }));
  auto off = remote->request_ticket(false);
  // true because the pending "on" ticket already marked access as wanted.
  EXPECT_TRUE(off.previously_wanted);
  Json second = CodexRemoteControl::apply(remote, client, 1, off, sink.fn(), flag());
  job.join();
  // Once its status read returns, the older request sees it has been overtaken and stops without
  // enabling or pairing.
  EXPECT_EQ(first, superseded());
  EXPECT_EQ(to_compact(second), R"({"status":"disabled","ok":true})");
  EXPECT_FALSE(remote->wanted.load());
  // The superseded request never asked for a pairing code.
  EXPECT_EQ(remote_methods(fake),
            (std::vector<std::string>{"remoteControl/status/read", "remoteControl/disable"}));
  // A ticket that is already stale sends nothing at all.
  EXPECT_EQ(CodexRemoteControl::apply(remote, client, 1, on, sink.fn(), flag()), superseded());
  EXPECT_EQ(remote_methods(fake).size(), 2u);
}

TEST(CodexRemote, APairingClaimIsReportedOnceAndEndsThePairing) {
  FakeCodex fake(R"(on remoteControl/pairing/status
  result {"claimed":true}
)");
  auto client = fake.start();
  ASSERT_TRUE(client);
  auto remote = std::make_shared<CodexRemoteControl>();
  Sink sink;
  // Starts the background poll directly with owner 3, code "CODE" and an expiry in seconds.
  CodexRemoteControl::poll_pairing(remote, client, 3, "CODE", static_cast<double>(future_seconds()),
                                   sink.fn(), flag());
  ASSERT_TRUE(wait_until([&] { return !sink.seen().empty(); }));
  // A claim produces exactly one message. The poll then ends and clears the owner.
  EXPECT_EQ(sink.seen(), std::vector<std::string>{R"({"engine":"codex","pairingClaimed":true})"});
  EXPECT_EQ(remote->pairing_owner(), std::nullopt);
  const auto lines = fake.received();
  // The exact wire form of a poll request: the code is sent as the pairingCode parameter.
  EXPECT_EQ(lines.back(), R"({"id":2,"method":"remoteControl/pairing/status","params":{"pairingCode":"CODE"}})");
}

TEST(CodexRemote, ThePairingPollStopsWhenThePairingIsCleared) {
  FakeCodex fake("on remoteControl/pairing/status\n  result {\"claimed\":false}\n");
  auto client = fake.start();
  ASSERT_TRUE(client);
  auto remote = std::make_shared<CodexRemoteControl>();
  auto stop = flag();
  // One fake serves both rounds. The first ends its poll through clear_pairing with the matching
  // owner, the second through the stop flag. This expiry is given in milliseconds.
  for (bool by_stop_flag : {false, true}) {
    Sink sink;
    CodexRemoteControl::poll_pairing(remote, client, 4, "CODE", static_cast<double>(future_seconds()) * 1000,
                                     sink.fn(), stop);
    // Request counts carry over from the first round, so the second round waits for a total of two
    // to be sure its own poll has asked.
    ASSERT_TRUE(wait_until([&] { return fake.count("remoteControl/pairing/status") >= (by_stop_flag ? 2u : 1u); }));
    const size_t asked = fake.count("remoteControl/pairing/status");
    if (by_stop_flag) stop->store(true);
    else remote->clear_pairing(4);
    // The poll asks every 2 s; a stopped poll never asks again.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(fake.count("remoteControl/pairing/status"), asked) << by_stop_flag;
    // Every scripted answer is unclaimed, so neither poll reports anything.
    EXPECT_TRUE(sink.seen().empty());
  }
}

TEST(CodexRemote, EnsureEnabledRestoresAccessOncePerClient) {
  FakeCodex fake(R"(on remoteControl/enable
  result {"status":"connecting","environmentId":null}
)");
  auto client = fake.start();
  ASSERT_TRUE(client);
  // ensure_enabled takes the control by reference, so a plain object works here, unlike apply,
  // which needs a shared_ptr.
  CodexRemoteControl remote;
  Sink sink;
  // Not yet wanted: this succeeds without sending enable.
  ASSERT_TRUE(CodexRemoteControl::ensure_enabled(remote, client, sink.fn()));
  EXPECT_EQ(fake.count("remoteControl/enable"), 0u);  // not wanted: nothing sent
  (void)remote.request_ticket(true);
  ASSERT_TRUE(CodexRemoteControl::ensure_enabled(remote, client, sink.fn()));
  ASSERT_TRUE(CodexRemoteControl::ensure_enabled(remote, client, sink.fn()));
  EXPECT_EQ(fake.count("remoteControl/enable"), 1u);  // the same client is not asked twice
  // The enable answer is forwarded once, and the null environmentId is left out of the message.
  EXPECT_EQ(sink.seen(), std::vector<std::string>{R"({"engine":"codex","status":"connecting"})"});

  // A second fake stands in for a new client, so ensure_enabled sends enable to it. An "errored"
  // answer there becomes an error.
  FakeCodex errored("on remoteControl/enable\n  result {\"status\":\"errored\"}\n");
  auto other = errored.start();
  ASSERT_TRUE(other);
  auto r = CodexRemoteControl::ensure_enabled(remote, other, sink.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Codex Remote relay did not start");
}


TEST(CodexRemote, AnOffTheAgentNeverConfirmedIsNotTurnedOnOnTheNextClient) {
  FakeCodex fake("on remoteControl/disable\n  error -32600 remote control requires ChatGPT authentication\n");
  auto client = fake.start();
  ASSERT_TRUE(client);
  auto remote = std::make_shared<CodexRemoteControl>();
  Sink sink;
  // The disable request fails with an RPC error, so nothing confirmed that access is off.
  Json off = CodexRemoteControl::apply(remote, client, 1, remote->request_ticket(false), sink.fn(), flag());
  EXPECT_EQ(off["ok"], false);
  EXPECT_TRUE(remote->wanted.load());  // access may still be on
  FakeCodex next("on remoteControl/enable\n  result {\"status\":\"connected\"}\n");
  auto reconnected = next.start();
  ASSERT_TRUE(reconnected);
  // The "off" request was never confirmed, yet the next client is not switched on and nothing
  // reaches the sink.
  ASSERT_TRUE(CodexRemoteControl::ensure_enabled(*remote, reconnected, sink.fn()));
  EXPECT_EQ(next.count("remoteControl/enable"), 0u);
  EXPECT_TRUE(sink.seen().empty());
  // Switched on again (this app-server cannot tell its status, and access may be on from before),
  // the next client is restored.
  Json on = CodexRemoteControl::apply(remote, client, 1, remote->request_ticket(true), sink.fn(), flag());
  EXPECT_EQ(on["ok"], false);
  EXPECT_TRUE(remote->wanted.load());
  ASSERT_TRUE(CodexRemoteControl::ensure_enabled(*remote, reconnected, sink.fn()));
  // Now that access is wanted again, the next client is sent one enable.
  EXPECT_EQ(next.count("remoteControl/enable"), 1u);
}

}  // namespace
}  // namespace tavik::test
