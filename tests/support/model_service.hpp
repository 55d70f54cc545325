// A scripted model service on the loopback interface, for tests that run the real Codex
// app-server: pointed at it through the home's Codex configuration, the agent sends its model
// requests here and gets the replies of the script, one per request (the last one repeats): a
// refusal with an HTTP error, or a streamed response whose output items are given (a message, a
// command to run, a patch to apply). Nothing leaves the machine.
#pragma once

#include <atomic>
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
  };
  // An HTTP error whose body is {"error":{"message", "type": "invalid_request_error", "code"}}.
  static Reply refusal(int status, std::string message, std::string code);
  // A streamed response with these output items.
  static Reply output(Json items);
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
  // The bodies of the requests answered so far, parsed.
  std::vector<Json> requests() const;

  // Writes HOME/.codex/config.toml so that the Codex agent of that home uses this service as its
  // model provider, without retries.
  void configure_codex(const std::filesystem::path& home) const;

 private:
  void serve();
  std::string answer(size_t index) const;

  int fd_ = -1;
  int port_ = 0;
  std::vector<Reply> replies_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Json> requests_;
  std::thread thread_;
};

}  // namespace tavik::test
