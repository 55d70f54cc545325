// CodexClient against the real Codex app-server (the pinned npm package) in a temporary home
// without a login: how it refuses a method it does not know, and why a resumed thread is asked
// for without its turns.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/clock.hpp"
#include "platform/codex.hpp"
#include "platform/provider_remote.hpp"
#include "support/model_service.hpp"
#include "support/real_agents.hpp"
#include "support/temp_dir.hpp"

namespace tavik::test {
namespace {

using namespace std::chrono_literals;

class RealAppServer {
 public:
  explicit RealAppServer(const std::string& codex) {
    // The agent refuses a CODEX_HOME that does not exist.
    std::filesystem::create_directories(home() / ".codex");
    std::filesystem::create_directories(project());
    ProcessSpec spec(codex);
    spec.arguments = {"app-server", "--stdio"};
    // The agent's launcher is a node script: it needs a PATH that finds node.
    const char* path = std::getenv("PATH");
    spec.environment_overrides = {{"HOME", home().string()},
                                  {"CODEX_HOME", (home() / ".codex").string()},
                                  {"PATH", path ? path : "/usr/local/bin:/usr/bin:/bin"}};
    auto launched = CodexClient::launch_spec_cancellable(spec, kCodexClientVersion, cancel_);
    if (launched) {
      client_ = *launched;
    } else {
      ADD_FAILURE() << launched.error().display();
    }
  }
  ~RealAppServer() {
    if (client_) client_->shutdown();
  }

  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path project() const { return dir_.path() / "project"; }
  CodexClient* operator->() { return client_.get(); }
  explicit operator bool() const { return client_ != nullptr; }

  // Waits for a notification; the ones before it are kept in `seen`.
  std::optional<Json> notification(std::string_view method, std::chrono::milliseconds limit = 30s) {
    const auto deadline = SteadyClock::now() + limit;
    while (SteadyClock::now() < deadline) {
      auto event = client_->try_recv();
      if (!event) {
        if (event.error() == RecvError::Disconnected) return std::nullopt;
        std::this_thread::sleep_for(10ms);
        continue;
      }
      if (event->kind == RpcEvent::Kind::Closed) return std::nullopt;
      if (event->kind != RpcEvent::Kind::Notification) continue;
      seen.push_back(event->method);
      if (event->method == method) return event->params;
    }
    return std::nullopt;
  }
  std::vector<std::string> seen;

 private:
  TempDir dir_;
  OwnerFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CodexClient> client_;
};

TEST(CodexRealAppServer, AnUnknownMethodIsAnInvalidRequestThatRemoteControlCallsUnsupported) {
  const auto codex = real_codex();
  if (!codex) GTEST_SKIP() << kRealAgentMissing;
  RealAppServer server(*codex);
  ASSERT_TRUE(server);

  // Not -32601: an invalid request naming the variant, then every method the server knows.
  auto unknown = server->request("remoteControl/notAMethod", Json::object(), 30s);
  ASSERT_FALSE(unknown);
  ASSERT_EQ(unknown.error().kind(), ErrorKind::Rpc);
  EXPECT_EQ(unknown.error().rpc_code().value_or(0), -32600);
  EXPECT_TRUE(unknown.error().detail().starts_with("Invalid request: unknown variant `remoteControl/notAMethod`"))
      << unknown.error().detail().substr(0, 200);
  EXPECT_GT(unknown.error().display().size(), 2000u);
  EXPECT_EQ(codex_remote_error(unknown.error()),
            "This Codex version does not support Remote Control. Update Codex and try again.");

  // The same code for a method it knows but refuses: that refusal is shown in its own words.
  auto refused = server->request("remoteControl/enable", Json{{"ephemeral", false}}, 60s);
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().kind(), ErrorKind::Rpc);
  EXPECT_EQ(refused.error().rpc_code().value_or(0), -32600);
  EXPECT_EQ(codex_remote_error(refused.error()), refused.error().display());
  EXPECT_LT(refused.error().display().size(), 200u) << refused.error().display();
}

TEST(CodexRealAppServer, AResumedThreadComesWithItsWholeHistoryUnlessItsTurnsAreLeftOut) {
  const auto codex = real_codex();
  if (!codex) GTEST_SKIP() << kRealAgentMissing;
  LocalModelService service({LocalModelService::refusal(400, "The model is not available here.", "model_not_found")});
  ASSERT_TRUE(service.listening());
  RealAppServer server(*codex);
  ASSERT_TRUE(server);
  service.configure_codex(server.home());

  Json start = Json::object();
  start["cwd"] = server.project().string();
  start["approvalPolicy"] = "never";
  start["sandbox"] = "read-only";
  start["serviceName"] = "tavik";
  auto thread = server->request("thread/start", start, 30s);
  ASSERT_TRUE(thread) << thread.error().display();
  const std::string id = (*thread)["thread"]["id"];
  // Two turns in the history (the model service refuses each at once): a short first prompt,
  // which the thread's preview repeats, and a long one.
  for (const size_t length : {size_t{5}, size_t{64 * 1024}}) {
    Json text = Json::object();
    text["type"] = "text";
    text["text"] = std::string(length, 'h');
    text["text_elements"] = Json::array();
    Json turn = Json::object();
    turn["threadId"] = id;
    turn["input"] = Json::array({text});
    ASSERT_TRUE(server->request("turn/start", turn, 60s));
    ASSERT_TRUE(server.notification("turn/completed"));
  }

  Json resume = start;
  resume["threadId"] = id;
  resume["excludeTurns"] = true;
  auto light = server->request("thread/resume", resume, 120s);
  ASSERT_TRUE(light) << light.error().display();
  EXPECT_EQ((*light)["thread"]["id"], id);
  EXPECT_EQ((*light)["thread"]["turns"], Json::array());
  EXPECT_LT(to_compact(*light).size(), 16u * 1024) << to_compact(*light).substr(0, 2000);

  resume.erase("excludeTurns");
  auto whole = server->request("thread/resume", resume, 120s);
  ASSERT_TRUE(whole) << whole.error().display();
  ASSERT_TRUE((*whole)["thread"]["turns"].is_array());
  EXPECT_EQ((*whole)["thread"]["turns"].size(), 2u);
  EXPECT_GT(to_compact(*whole).size(), 64u * 1024);  // the history rides in the reply's one line
  EXPECT_TRUE(server.notification("deprecationNotice", 10s));
}

}  // namespace
}  // namespace tavik::test
