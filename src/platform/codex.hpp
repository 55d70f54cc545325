// The Codex app-server client: one long-lived JSON-RPC peer over a JsonlProcess, shared by every
// Codex session of a runtime.
//
// Launching performs the "initialize" handshake (id 1) and sends "initialized". Requests are
// numbered from an atomic counter and matched to replies by id; each waits on its own one-shot
// channel, so a slow request never holds up another. Server requests go to the request handler;
// those it does not claim are answered at once with a fixed refusal in the request's own
// vocabulary (or -32601).
// Claimed requests and notifications arrive through try_recv() from a bounded channel of 256;
// a consumer that leaves it full for 2 s stops the client rather than letting the app-server
// block every session behind it. When the client stops, for whatever reason, every waiting
// request fails with the closed error and the last event is RpcEvent::Closed with the reason.
// Setting the session's cancellation flag kills the app-server within ~10 ms plus 50 ms grace.
// Callers hold the client in a shared_ptr; the last owner going away shuts it down.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/process.hpp"
#include "platform/shell_env.hpp"

namespace tavik {

// The engine's version, sent as clientInfo.version by every launcher.
inline constexpr std::string_view kCodexClientVersion = "0.2.2";
inline constexpr size_t kCodexEventCapacity = 256;

// A JSON-RPC id: a non-negative integer or a string; on the wire the bare number or string.
class RpcId {
 public:
  RpcId(uint64_t n) : value_(n) {}        // NOLINT: implicit on purpose, ids are plain values
  RpcId(std::string s) : value_(std::move(s)) {}  // NOLINT
  // Anything but a non-negative integer or a string (negative, fractional, bool, object...)
  // counts as no id.
  static std::optional<RpcId> from_json(const Json& value);
  Json to_json() const;
  bool is_number() const { return std::holds_alternative<uint64_t>(value_); }
  auto operator<=>(const RpcId&) const = default;

 private:
  std::variant<uint64_t, std::string> value_;
};

struct RpcEvent {
  enum class Kind { Request, Notification, Closed };
  Kind kind = Kind::Notification;
  std::optional<RpcId> id;  // Request only
  std::string method;       // Request, Notification
  Json params;              // Request, Notification: null when absent
  std::string reason;       // Closed
  std::optional<int32_t> exit_code;  // Closed: the app-server's exit code when it exited

  static RpcEvent request(RpcId id, std::string method, Json params);
  static RpcEvent notification(std::string method, Json params);
  static RpcEvent closed(std::string reason, std::optional<int32_t> exit_code = std::nullopt);
};

// Called on the pump thread for each server request; true claims it (it is then delivered as
// RpcEvent::Request and the consumer must answer it). Must not block.
using RpcRequestHandler =
    std::function<bool(const RpcId& id, const std::string& method, const Json& params)>;

// What try_recv gives: an event, or RecvError::Empty / RecvError::Disconnected.
using RpcRecv = std::expected<RpcEvent, RecvError>;

// The answer sent to a server request that nobody claimed: a result, or nullopt for methods
// the engine does not support (answered with -32601 and the method name).
std::optional<Json> unowned_response(std::string_view method);

class CodexClient {
 public:
  struct Shared;  // state shared with the pump and the cancel watcher

  // Runs `<codex> app-server --stdio` with the login environment's overrides. `wakeup`, when
  // given, is bumped whenever an event is queued for try_recv (and when the stream ends), so a
  // consumer can sleep on it with its other sources instead of polling.
  static Result<std::shared_ptr<CodexClient>> launch_cancellable(
      const std::string& codex, const ShellEnvironment& env, std::string_view version,
      const OwnerFlag& cancel, std::shared_ptr<Wakeup> wakeup = nullptr);
  static Result<std::shared_ptr<CodexClient>> launch_spec_cancellable(
      const ProcessSpec& spec, std::string_view version, const OwnerFlag& cancel,
      std::shared_ptr<Wakeup> wakeup = nullptr);

  ~CodexClient();
  CodexClient(const CodexClient&) = delete;
  CodexClient& operator=(const CodexClient&) = delete;

  // Fails with the closed error unless the handshake is complete and the client alive.
  Result<Json> request(std::string_view method, const Json& params, std::chrono::milliseconds limit);
  // The same without the handshake check (the handshake itself uses it).
  Result<Json> request_now(std::string_view method, const Json& params,
                           std::chrono::milliseconds limit);
  // Sets the extra skill roots and then sends the request, with nothing else of this client's
  // sequenced requests in between, so the roots are in force when the request is handled. The
  // sequence is held until the request is written, not until its reply.
  Result<Json> request_with_skill_extra_roots(const std::vector<std::string>& roots,
                                              std::string_view method, const Json& params,
                                              std::chrono::milliseconds limit);
  Result<void> respond(const RpcId& id, const Json& result);
  Result<void> respond_error(const RpcId& id, int64_t code, std::string_view message);
  void set_request_handler(RpcRequestHandler handler);
  RpcRecv try_recv();
  void shutdown();

  bool is_ready() const;
  bool is_alive() const;
  pid_t pid() const;

 private:
  struct Sent;
  CodexClient(std::shared_ptr<Shared> shared, Receiver<RpcEvent> events);
  Result<Sent> send_request(std::string_view method, const Json& params,
                            std::chrono::milliseconds limit);
  Result<Json> await_reply(Sent& sent);
  std::shared_ptr<Shared> shared_;
  // Held here, not in the shared state, so the pump sees the consumer's side go away.
  std::mutex events_mutex_;
  Receiver<RpcEvent> events_;
};

}  // namespace tavik
