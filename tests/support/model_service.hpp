// A scripted model service on the loopback interface, for tests that run the real Codex
// app-server: pointed at it through the home's Codex configuration, the agent sends its model
// requests here and gets the replies of the script, one per request in the order they arrive (the
// last one repeats): a refusal with an HTTP error, or a streamed response whose output items are
// given (a message, a command to run, a patch to apply), optionally preceded by an assistant
// message streamed piece by piece at a set pace, and optionally never completed (the response
// then stays open until the agent lets it go). Requests are served concurrently, each on its own
// connection. Nothing leaves the machine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"

namespace tavik::test {

class LocalModelService {
 public:
  struct Reply {
    int status = 200;
    Json body;  // the error object of a refusal
    Json items = Json::array();  // the output items of a streamed response
    // An assistant message (id `message_id`) streamed as these pieces, one every `every` (the
    // first at once), before the items.
    std::vector<std::string> pieces;
    std::chrono::milliseconds every{0};
    std::string message_id = "msg-1";
    bool completes = true;  // false: after the pieces nothing more, until the agent disconnects
  };
  // An HTTP error whose body is {"error":{"message", "type": "invalid_request_error", "code"}}.
  static Reply refusal(int status, std::string message, std::string code);
  // A streamed response with these output items.
  static Reply output(Json items);
  // A response streaming an assistant message in these pieces, one every `every`; with
  // `completes` false the response stops after the pieces and is never completed.
  static Reply streamed(std::vector<std::string> pieces, std::chrono::milliseconds every, bool completes = true);
  // Output items.
  static Json message(std::string text);
  static Json reasoning(std::string summary);
  static Json function_call(std::string call_id, std::string name, const Json& arguments);
  static Json custom_tool_call(std::string call_id, std::string name, std::string input);

  explicit LocalModelService(std::vector<Reply> replies);
  ~LocalModelService();
  LocalModelService(const LocalModelService&) = delete;
  LocalModelService& operator=(const LocalModelService&) = delete;

  bool listening() const { return fd_ >= 0; }
  int port() const { return port_; }
  // The bodies of the requests answered so far, parsed, in the order they arrived.
  std::vector<Json> requests() const;
  // For each request, in the same order, when each streamed piece was written (CLOCK_MONOTONIC,
  // nanoseconds).
  std::vector<std::vector<uint64_t>> piece_times() const;

  // Writes HOME/.codex/config.toml so that the Codex agent of that home uses this service as its
  // model provider, without retries, with gpt-5.5 as its default model.
  void configure_codex(const std::filesystem::path& home) const;

 private:
  void serve();
  void answer(int client, size_t index);

  int fd_ = -1;
  int port_ = 0;
  std::vector<Reply> replies_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Json> requests_;
  std::vector<std::vector<uint64_t>> piece_times_;
  std::vector<std::thread> connections_;  // serve()'s own; joined when it ends
  std::thread thread_;
};

}  // namespace tavik::test
