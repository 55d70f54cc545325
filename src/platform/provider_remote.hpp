// Remote control of the agents: the Claude Code control request and the translation of its
// answer, and CodexRemoteControl, the remote-control state a Codex runtime keeps for all its
// panels and across reconnections of its CodexClient.
//
// Results for the host are JSON objects with "ok" and either data or an "error" text. Status
// changes and pairing claims go to a status sink supplied by the runtime.
//
// Calling order for a Codex on/off request: the runtime thread takes a ticket with
// request_ticket() (swaps `wanted`, bumps the request generation), then a job calls apply().
// apply() and ensure_enabled() are serialised by the operation lock; a ticket whose generation
// is no longer current yields superseded() instead of acting, so the latest switch always wins.
// A pairing code is polled on a thread of its own until claimed, expired, cleared (the pairing
// generation moves) or the client goes away; at most one pairing is polled per runtime.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/codex.hpp"

namespace tavik {

// Claude Code: {"type":"control_request","request_id":..,"request":{"subtype":"remote_control",
// "enabled":..[,"name":..]}}. The name (trimmed of '-' then of blanks, "Tavik" when empty) is
// sent only when enabling.
Json claude_remote_request(std::string_view request_id, bool enabled,
                           std::optional<std::string_view> name);
// Claude Code's control_response "response" object -> {"ok":true[,"sessionUrl"]} or
// {"ok":false,"error":..}.
Json claude_remote_response(const Json& response);

// {"ok":false,"error":"Remote Control changed before the previous request completed."}
Json superseded();
// Passes a status result whose "status" is one of "connecting", "connected", "disabled",
// "errored"; anything else fails with "Codex Remote returned an invalid status".
Result<Json> assert_status(Json value);
// The words the user sees for a failed Codex remote-control call.
std::string codex_remote_error(const Error& error);

namespace provider_remote {
// Wall-clock milliseconds since the Unix epoch; 0 before it.
double now_ms();
}  // namespace provider_remote

struct RemoteTicket {
  uint64_t generation = 0;
  bool enabled = false;
  bool previously_wanted = false;
};

using RemoteStatusSink = std::function<void(const Json&)>;

class CodexRemoteControl {
 public:
  // The runtime thread's half of an on/off request: records the requested state in `wanted`
  // and supersedes every older request still in flight.
  RemoteTicket request_ticket(bool enabled);

  static Json apply(const std::shared_ptr<CodexRemoteControl>& remote,
                    const std::shared_ptr<CodexClient>& client, uint64_t owner,
                    RemoteTicket ticket, const RemoteStatusSink& sink, const OwnerFlag& stop);
  // Restores remote access on a new or reconnected client when it is wanted and the user's switch
  // is on. An off the agent never confirmed leaves `wanted` set (access may still be on), but
  // that is no reason to turn access on anywhere.
  static Result<void> ensure_enabled(CodexRemoteControl& remote,
                                     const std::shared_ptr<CodexClient>& client,
                                     const RemoteStatusSink& sink);
  // Stops the running pairing poll when `owner` is empty or owns the pairing.
  void clear_pairing(std::optional<uint64_t> owner);
  static void poll_pairing(const std::shared_ptr<CodexRemoteControl>& remote,
                           const std::shared_ptr<CodexClient>& client, uint64_t owner,
                           std::string code, double expiry, RemoteStatusSink sink, OwnerFlag stop);
  static void notify(const RemoteStatusSink& sink, const Json& status);

  std::atomic<uint64_t> request_generation{0};
  std::atomic<uint64_t> pairing_generation{0};
  std::atomic<bool> wanted{false};
  // The state the user's latest request asked for.
  std::atomic<bool> switched_on{false};

  // The panel whose pairing is being polled, if any.
  std::optional<uint64_t> pairing_owner() const;

 private:
  bool enabled_on_is(const std::shared_ptr<CodexClient>& client) const;
  void set_enabled_on(const std::shared_ptr<CodexClient>& client);

  mutable std::mutex pairing_mutex_;
  std::optional<uint64_t> pairing_;
  std::mutex operation_mutex_;
  mutable std::mutex enabled_on_mutex_;
  std::weak_ptr<CodexClient> enabled_on_;
};

}  // namespace tavik
