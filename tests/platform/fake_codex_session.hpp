// Test helper: a CodexClient connected to the scripted fake app-server, with access to the
// lines the fake received (its log) and to the client's events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/codex.hpp"
#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"

namespace tavik::test {

class FakeCodex {
 public:
  explicit FakeCodex(std::string_view scenario) {
    scenario_ = dir_.write("scenario.txt", scenario).string();
    log_ = (dir_.path() / "received.jsonl").string();
  }

  ProcessSpec spec() const {
    ProcessSpec spec(fixture_binary("fake_codex"));
    spec.arguments = {"app-server", "--stdio", "--scenario", scenario_, "--log", log_};
    return spec;
  }

  Result<std::shared_ptr<CodexClient>> launch(OwnerFlag cancel = nullptr) {
    if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
    cancel_ = cancel;
    return CodexClient::launch_spec_cancellable(spec(), kCodexClientVersion, cancel);
  }

  std::shared_ptr<CodexClient> start() {
    auto client = launch();
    EXPECT_TRUE(client) << (client ? "" : client.error().display());
    return client ? *client : nullptr;
  }

  // Every line the fake has read so far, verbatim.
  std::vector<std::string> received() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The methods of the received lines, in order ("" for lines without one).
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& line : received()) {
      auto j = try_parse_json(line);
      auto m = j ? member_string(*j, "method") : std::nullopt;
      out.emplace_back(m ? *m : "");
    }
    return out;
  }

  size_t count(std::string_view method) const {
    size_t n = 0;
    for (const auto& m : methods()) n += m == method;
    return n;
  }

  const OwnerFlag& cancel() const { return cancel_; }

 private:
  TempDir dir_;
  std::string scenario_;
  std::string log_;
  OwnerFlag cancel_;
};

// The next event within `timeout`; nullopt on time-out or once the stream is disconnected.
inline std::optional<RpcEvent> next_event(CodexClient& client,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto e = client.try_recv();
    if (e) return std::move(*e);
    if (e.error() == RecvError::Disconnected) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace tavik::test
