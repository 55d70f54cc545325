// A model service on the loopback interface that refuses every request, for tests that run the
// real Codex app-server: pointed at it through the home's Codex configuration, the agent's turns
// fail at once with the service's own words instead of retrying a network that is not there.
// Nothing leaves the machine.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace tavik::test {

class RefusingModelEndpoint {
 public:
  // Listens on 127.0.0.1 on a port the system picks; every request is answered with HTTP
  // `status` and {"error":{"message": message, "type": "invalid_request_error", "code": code}}.
  RefusingModelEndpoint(int status, std::string message, std::string code);
  ~RefusingModelEndpoint();
  RefusingModelEndpoint(const RefusingModelEndpoint&) = delete;
  RefusingModelEndpoint& operator=(const RefusingModelEndpoint&) = delete;

  bool listening() const { return fd_ >= 0; }
  int port() const { return port_; }
  // Requests answered so far.
  int requests() const { return requests_.load(); }

  // Writes HOME/.codex/config.toml so that the Codex agent of that home uses this service as its
  // model provider, without retries.
  void configure_codex(const std::filesystem::path& home) const;

 private:
  void serve();

  int fd_ = -1;
  int port_ = 0;
  int status_;
  std::string body_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace tavik::test
