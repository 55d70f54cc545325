// Remote control of Codex panels through the engine binary with the scripted fake app-server:
// switched on (status, pairing code, the claim) and off, status changes the app-server announces,
// an app-server that does not know the methods, an agent's overlong refusal cut for the host, a
// pairing that ends with the panel that asked for it, and a panel without a thread.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/codex_e2e.hpp"

namespace tavik::test {
namespace {

constexpr std::string_view kRemote = R"(
on thread/start
  result {"thread":{"id":"thr-$SEQ"}}
on remoteControl/status/read
  result {"status":"disabled","serverName":"box","installationId":"i-1","environmentId":null}
on remoteControl/enable
  result {"status":"connected","serverName":"box","installationId":"i-1","environmentId":"env-1"}
on remoteControl/pairing/start
  result {"pairingCode":"PAIR-1","expiresAt":4102444800,"manualPairingCode":"1234"}
on remoteControl/pairing/status
  result {"claimed":true}
  print {"method":"remoteControl/status/changed","params":{"status":"connected","serverName":"box","installationId":"i-1","environmentId":"env-2"}}
on remoteControl/disable
  result {"status":"disabled","serverName":"box","installationId":"i-1","environmentId":null}
on thread/resume
  result {"thread":{"id":$P.threadId}}
on thread/resume
  sleep 500
  result {"thread":{"id":$P.threadId}}
on thread/settings/update
  exit 1
)";

TEST(CodexRemote, SwitchedOnAndOffWithStatusAndPairingEvents) {
  CodexEngine e(kRemote);
  ASSERT_EQ(e.start("a"), (Json{{"ok", true}}));
  ASSERT_EQ(e.start("b"), (Json{{"ok", true}}));
  size_t mark = e.events().size();
  auto on = e.call("agent.remote", Json{{"panelId", "a"}, {"enabled", true}, {"name", "laptop"}});
  ASSERT_TRUE(on);
  EXPECT_EQ(to_compact((*on)["result"]),
            R"({"ok":true,"status":"connected","pairingCode":"PAIR-1","expiresAt":4102444800,"serverName":"box","environmentId":"env-1","manualPairingCode":"1234"})");
  // The confirmed status goes to every panel; the claim to the panel that asked; the app-server's
  // own announcement to every panel too.
  ASSERT_TRUE(e.wait_type("remote_pairing_claimed", "a", mark));
  ASSERT_TRUE(e.wait_event([](const Json& j) { return j["type"] == "remote_control_status" && j["panelId"] == "b" && j["info"].contains("installationId"); }, mark));
  for (const std::string panel : {"a", "b"}) {
    EXPECT_EQ(e.of(panel, {"remote_control_status"}, mark),
              (std::vector<std::string>{
                  R"({"type":"remote_control_status","info":{"engine":"codex","status":"connected","serverName":"box","environmentId":"env-1"},"panelId":")" + panel + R"("})",
                  R"({"type":"remote_control_status","info":{"status":"connected","serverName":"box","installationId":"i-1","environmentId":"env-2"},"panelId":")" + panel + R"("})"}))
        << panel;
  }
  EXPECT_EQ(e.of("a", {"remote_pairing_claimed"}, mark), (std::vector<std::string>{R"({"type":"remote_pairing_claimed","panelId":"a"})"}));
  EXPECT_TRUE(e.of("b", {"remote_pairing_claimed"}, mark).empty());
  EXPECT_EQ(to_compact(e.received("remoteControl/enable").at(0)["params"]), R"({"ephemeral":false})");
  EXPECT_EQ(to_compact(e.received("remoteControl/pairing/start").at(0)["params"]), R"({"manualCode":true})");

  // An app-server that dies takes remote access with it: the reconnected thread restores it.
  mark = e.events().size();
  ASSERT_TRUE(e.call("agent.mode", Json{{"panelId", "a"}, {"mode", "read-only"}}));
  // Both panels reconnect at once and access is restored once, on the first thread that opens
  // again; the other thread opens half a second later and must be told too, once.
  for (const std::string panel : {"a", "b"}) {
    ASSERT_TRUE(e.wait_event([&](const Json& j) { return j["type"] == "remote_control_status" && j["panelId"] == panel; }, mark, 30s)) << panel;
    ASSERT_TRUE(e.wait_event([&](const Json& j) { return j["type"] == "status" && j["status"] == "Ready" && j["panelId"] == panel; }, mark, 30s)) << panel;
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(e.received("remoteControl/enable").size(), 2u);
  for (const std::string panel : {"a", "b"})
    EXPECT_EQ(e.of(panel, {"remote_control_status"}, mark),
              (std::vector<std::string>{R"({"type":"remote_control_status","info":{"engine":"codex","status":"connected","serverName":"box","environmentId":"env-1"},"panelId":")" + panel + R"("})"}))
        << panel;
  // The app-server's exit, and nothing about remote access or the mode change it died on.
  EXPECT_EQ(e.of("a", {"error"}, mark),
            (std::vector<std::string>{R"j({"type":"error","message":"Codex App Server exited (1)","panelId":"a"})j"}));

  mark = e.events().size();
  auto off = e.call("agent.remote", Json{{"panelId", "b"}, {"enabled", false}});
  ASSERT_TRUE(off);
  EXPECT_EQ(to_compact((*off)["result"]), R"({"status":"disabled","serverName":"box","installationId":"i-1","environmentId":null,"ok":true})");
  EXPECT_EQ(e.of("a", {"remote_control_status"}, mark),
            (std::vector<std::string>{R"({"type":"remote_control_status","info":{"engine":"codex","status":"disabled","serverName":"box"},"panelId":"a"})"}));
}

TEST(CodexRemote, AnUnknownMethodAndAnOverlongRefusalReachTheHostInWordsItCanShow) {
  // The pinned app-server's answer to a method it lacks lists every method it has.
  std::string methods;
  for (int i = 0; i < 200; ++i) methods += "`method/number" + std::to_string(i) + "`, ";
  const std::string long_refusal(3000, 'x');
  CodexEngine e(std::string(R"(
on thread/start
  result {"thread":{"id":"thr-1"}}
on remoteControl/status/read
  error -32600 Invalid request: unknown variant `remoteControl/status/read`, expected one of )") + methods + R"(
on remoteControl/status/read
  result {"status":"disabled","serverName":"box"}
on remoteControl/enable
  error -32000 )" + long_refusal + "\n");
  ASSERT_EQ(e.start("a"), (Json{{"ok", true}}));
  auto old = e.call("agent.remote", Json{{"panelId", "a"}, {"enabled", true}});
  ASSERT_TRUE(old);
  EXPECT_EQ((*old)["result"],
            (Json{{"ok", false}, {"error", "This Codex version does not support Remote Control. Update Codex and try again."}}));

  auto refused = e.call("agent.remote", Json{{"panelId", "a"}, {"enabled", true}});
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["result"]["ok"], false);
  const std::string words = (*refused)["result"]["error"];
  // 499 characters and an ellipsis.
  EXPECT_EQ(words, "Provider RPC error -32000: " + long_refusal.substr(0, 499 - 27) + "\u2026");
}


TEST(CodexRemote, APairingEndsWithThePanelThatAskedAndAPanelWithoutAThreadHasNoLiveSession) {
  CodexEngine e(R"(
on thread/start
  result {"thread":{"id":"thr-$SEQ"}}
on thread/start
  result {"thread":{"id":"thr-$SEQ"}}
on thread/start
  error -32000 model unavailable
on remoteControl/status/read
  result {"status":"connected","serverName":"box"}
on remoteControl/pairing/start
  result {"pairingCode":"PAIR-1","expiresAt":4102444800}
on remoteControl/pairing/status
  result {"claimed":false}
)");
  ASSERT_EQ(e.start("a"), (Json{{"ok", true}}));
  ASSERT_EQ(e.start("b"), (Json{{"ok", true}}));
  ASSERT_EQ(e.start("c"), (Json{{"ok", false}, {"error", "Provider RPC error -32000: model unavailable"}}));
  auto none = e.call("agent.remote", Json{{"panelId", "c"}, {"enabled", true}});
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["result"], (Json{{"ok", false}, {"error", "no live session"}}));
  EXPECT_TRUE(e.received("remoteControl/status/read").empty());

  auto on = e.call("agent.remote", Json{{"panelId", "a"}, {"enabled", true}});
  ASSERT_TRUE(on);
  EXPECT_EQ((*on)["result"]["pairingCode"], "PAIR-1");
  auto polls = [&] { return e.received("remoteControl/pairing/status").size(); };
  ASSERT_TRUE(wait_until([&] { return polls() >= 1; }));
  // Another panel going away leaves the pairing polled.
  ASSERT_TRUE(e.call("agent.stop", Json{{"panelId", "c"}}));
  const size_t before = polls();
  EXPECT_TRUE(wait_until([&] { return polls() > before; }, 5s));
  // The panel that asked going away ends it: no poll after the one that may be on its way.
  ASSERT_TRUE(e.call("agent.stop", Json{{"panelId", "a"}}));
  std::this_thread::sleep_for(200ms);
  const size_t stopped = polls();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(polls(), stopped);
  EXPECT_TRUE(e.of("a", {"remote_pairing_claimed"}).empty());
  EXPECT_EQ(e.children().size(), 1u);  // b keeps the app-server
}

}  // namespace
}  // namespace tavik::test
