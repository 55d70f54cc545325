// The engine as a child process, spoken to over its public protocol only: one JSON request per
// line on its standard input, one reply or event per line on its standard output. The engine
// runs in a session of its own, so the terminal's Ctrl-C reaches this program and not the
// engine; ending the link closes the engine's input, which is the protocol's orderly shutdown
// (the engine stops its agents), and kills the group only when that takes too long.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavik::cli {

using Json = nlohmann::ordered_json;

struct EngineOptions {
  std::string executable;  // the tavik-engine binary
  std::string home;        // --home
  std::string profile;     // --profile
};

enum class WaitError { Interrupted, EngineEnded };

// The longest line the engine reads, newline included: a longer one ends the engine with
// "invalid_frame", and every session with it.
inline constexpr size_t kMaxRequestBytes = 4 * 1024 * 1024;

class EngineLink {
 public:
  // Starts the engine; the error is a sentence for the user.
  static std::expected<std::unique_ptr<EngineLink>, std::string> start(const EngineOptions& options);
  ~EngineLink();
  EngineLink(const EngineLink&) = delete;
  EngineLink& operator=(const EngineLink&) = delete;

  // Sends {"id","method","params"}; returns the id. A failed write marks the link ended.
  uint64_t send(std::string_view method, Json params);
  // The bytes the request would take on the engine's input, newline included.
  size_t request_bytes(std::string_view method, const Json& params) const;
  // The descriptor to watch for the engine's output.
  int fd() const { return out_fd_; }
  // Reads what the engine has written so far (call when fd() is readable, or it blocks until
  // something arrives); parsed frames join frames(). False once the output has ended.
  bool read_available();
  std::deque<Json>& frames() { return frames_; }
  // True once the engine's output has ended or its input could not be written.
  bool ended() const { return ended_; }

  // Waits for the reply to `id`; every other frame read meanwhile goes to `other` (when given).
  // A signal (Ctrl-C) or the end of the engine stops the wait.
  std::expected<Json, WaitError> wait_reply(uint64_t id, const std::function<void(Json&)>& other = {});

  // Closes the engine's input and waits at most `limit` for it to exit, reading and dropping
  // what it still prints; then kills its process group. Returns the exit status (or 128 +
  // signal). Idempotent.
  int close(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  EngineLink() = default;
  void parse_lines();

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  uint64_t next_id_ = 1;
  bool ended_ = false;
  bool closed_ = false;
  int exit_status_ = 0;
  std::string buffer_;
  size_t scanned_ = 0;
  std::deque<Json> frames_;
};

// True when `frame` is the reply to `id`.
bool is_reply(const Json& frame, uint64_t id);
// The event object of an event frame, or nullptr.
const Json* event_of(const Json& frame);
// A string member, or "" when absent or not a string.
std::string text_of(const Json& object, std::string_view key);

}  // namespace tavik::cli
