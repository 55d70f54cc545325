// A scripted Messages API service on the loopback interface, for the tests that run the real
// Claude Code agent: pointed at it through ANTHROPIC_BASE_URL (with a dummy ANTHROPIC_API_KEY),
// the agent sends its model requests here and gets the replies of the script, one per streamed
// request, in the public streaming event format (message_start; content_block_start, _delta and
// _stop for text, thinking and tool_use blocks; message_delta with the usage and the stop reason;
// message_stop). A reply may stream slowly, so that a test can interrupt the agent mid-stream;
// the service notes a stream the agent abandons. Requests that do not stream (the checks some
// permission modes make on the side) are refused with HTTP 400 and do not use up the script.
// Nothing leaves the machine.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"

namespace tavik::test {

class MessagesService {
 public:
  struct Block {
    std::string type;  // "text", "thinking" or "tool_use"
    std::string text;  // text and thinking
    std::string id;    // tool_use
    std::string name;  // tool_use
    Json input;        // tool_use
  };
  struct Reply {
    int status = 200;  // another status refuses the request with `error` as its message
    std::string error;
    std::vector<Block> blocks;
    // Each text block is streamed as this many deltas, `pause` apart.
    size_t pieces = 1;
    std::chrono::milliseconds pause{0};
    uint64_t input_tokens = 100;
    uint64_t output_tokens = 20;
  };

  // Replies made of blocks.
  static Reply text(std::string text);
  // A text streamed as `pieces` deltas of `piece`, `pause` apart.
  static Reply slow_text(const std::string& piece, size_t pieces, std::chrono::milliseconds pause);
  static Reply tool_use(std::string id, std::string name, Json input, std::string text_before = "");
  static Reply thinking_then_text(std::string thinking, std::string text);
  static Reply refusal(int status, std::string message);

  explicit MessagesService(std::vector<Reply> script);
  ~MessagesService();
  MessagesService(const MessagesService&) = delete;
  MessagesService& operator=(const MessagesService&) = delete;

  bool listening() const { return fd_ >= 0; }
  int port() const { return port_; }
  // What the agent needs in its environment to use this service and nothing else.
  std::map<std::string, std::string> agent_environment() const;

  // Adds replies at the end of the script.
  void add(std::vector<Reply> replies);
  // The bodies of the streamed requests received so far, parsed, in order.
  std::vector<Json> requests() const;
  // Waits until `count` streamed requests have arrived.
  bool wait_requests(size_t count, std::chrono::milliseconds limit) const;
  // Whether the agent closed the stream of reply `index` before it was complete.
  bool abandoned(size_t index) const;
  // Waits until the stream of reply `index` was abandoned.
  bool wait_abandoned(size_t index, std::chrono::milliseconds limit) const;

 private:
  void accept_loop();
  void serve(int client);
  void stream(int client, size_t index, const Json& request);
  bool pause_for(std::chrono::milliseconds pause) const;

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Reply> script_;
  std::vector<Json> requests_;
  std::vector<bool> abandoned_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace tavik::test
