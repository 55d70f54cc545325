/*
 * Handles switching remote access on and off for agent children: claude_remote_request and
 * claude_remote_response build and read a single control_request exchange, while
 * CodexRemoteControl drives a CodexClient through status, enable, disable and pairing calls.
 * request_ticket records the wanted state and bumps request_generation. apply and ensure_enabled
 * then hold operation_mutex_ and compare that generation after blocking calls, so an older request
 * that has been overtaken returns superseded() instead of overwriting newer state. A successful
 * enable ends in poll_pairing, whose detached thread checks the pairing code until it is claimed
 * or expires, the client stops, the stop flag is set or pairing_generation moves on.
 * codex_remote_error turns agent errors into the text shown to the user.
 */
#include "platform/provider_remote.hpp"

#include <re2/re2.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"

namespace tavik {

namespace {

using std::chrono::milliseconds;

// Tags every status and pairing event handed to the sink.
constexpr std::string_view kEngineName = "codex";
// Used when the requested name is empty once edge dashes and whitespace are stripped.
constexpr std::string_view kDefaultClaudeRemoteName = "Tavik";
constexpr std::string_view kClaudeRequestFailed = "request failed";
constexpr std::string_view kSupersededText =
    "Remote Control changed before the previous request completed.";
constexpr std::string_view kInvalidStatus = "Codex Remote returned an invalid status";
constexpr std::string_view kUnsupported =
    "This Codex version does not support Remote Control. Update Codex and try again.";
constexpr std::string_view kManagedPolicy = "Remote Control is disabled by your managed Codex policy.";
constexpr std::string_view kRelayDidNotStart = "Codex Remote relay did not start";
constexpr std::string_view kDisableNotConfirmed =
    "Codex Remote did not confirm that access was turned off";
constexpr std::string_view kRecoveryNotConfirmed =
    "Codex Remote did not confirm superseded recovery was turned off";
constexpr std::string_view kInvalidPairingCode = "Codex Remote returned an invalid pairing code";
constexpr std::string_view kInvalidManualCode = "Codex Remote returned an invalid manual code";
// Appended to the failure reason when a rollback could not confirm that access is disabled.
constexpr std::string_view kMayStillBeActive =
    " Remote access may still be active. Use Turn off access to retry.";

// Standard JSON-RPC error codes: method not found and invalid request.
constexpr int64_t kMethodNotFound = -32601;
constexpr int64_t kInvalidRequest = -32600;
constexpr std::string_view kUnknownVariant = "Invalid request: unknown variant";
// Both caps count UTF-16 code units through utf16_len; a longer code is rejected as invalid.
constexpr size_t kMaxPairingCodeUnits = 4096;
constexpr size_t kMaxManualCodeUnits = 128;
// Codex has sent expiries both in seconds and in milliseconds; anything above this is taken
// as milliseconds (10^10 s is centuries away, 10^10 ms is 1970).
constexpr double kMillisecondExpiryThreshold = 1e10;

// Status, disable and pairing calls get 30 s; enabling the relay gets 60 s.
constexpr milliseconds kStatusLimit{30'000};
constexpr milliseconds kEnableLimit{60'000};
constexpr milliseconds kPairingPollPause{10};
// 200 pauses of 10 ms make 2 s, and the short pause lets a stop or a replacement be noticed within
// about 10 ms.
constexpr int kPairingPollPauses = 200;  // 2 s between pairing status checks

constexpr std::string_view kStatusRead = "remoteControl/status/read";
constexpr std::string_view kEnable = "remoteControl/enable";
constexpr std::string_view kDisable = "remoteControl/disable";
constexpr std::string_view kPairingStart = "remoteControl/pairing/start";
constexpr std::string_view kPairingStatus = "remoteControl/pairing/status";

// The app-server refuses a method it does not know either with "method not found" or, as the
// current one does, as an invalid request naming the unknown variant (followed by every method
// it knows, several thousand characters of them).
bool is_unknown_method(const Error& error) {
  // With code -32600, only a detail that starts with the unknown-variant text counts; any other
  // invalid-request error is a real failure.
  if (error.kind() != ErrorKind::Rpc) return false;
  if (error.rpc_code() == kMethodNotFound) return true;
  return error.rpc_code() == kInvalidRequest && error.detail().starts_with(kUnknownVariant);
}

bool status_is(const Json& result, std::string_view status) {
  auto s = member_string(result, "status");
  return s && *s == status;
}

// connecting and connected count as up; errored and disabled count as down.
bool relay_down(const Json& result) {
  return status_is(result, "errored") || status_is(result, "disabled");
}

// Every remote-control call needs a client that finished its handshake and is still running.
Result<Json> call_status(CodexClient& client, std::string_view method, milliseconds limit) {
  Json params = Json::object();
  // Enable and disable send ephemeral false; the status read sends an empty object. assert_status
  // guarantees callers one of four known statuses.
  if (method == kEnable || method == kDisable) params["ephemeral"] = false;
  auto r = client.request(method, params, limit);
  if (!r) return r;
  return assert_status(std::move(*r));
}

// The shape every failed operation returns to its caller: ok false plus the error text.
Json failure(std::string text) {
  Json out = Json::object();
  out["ok"] = false;
  out["error"] = std::move(text);
  return out;
}

double expiry_in_ms(double expiry) {
  // Example: 1.7e9 (seconds) becomes 1.7e12 ms, while 1.7e12 is already above the threshold and is
  // kept as is.
  return expiry > kMillisecondExpiryThreshold ? expiry : expiry * 1000.0;
}

// A key that holds null counts as absent, so nulls are never copied into results.
bool present(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && !v->is_null();
}

}  // namespace

Json claude_remote_request(std::string_view request_id, bool enabled,
                           std::optional<std::string_view> name) {
  Json request = Json::object();
  request["subtype"] = "remote_control";
  request["enabled"] = enabled;
  // The name is sent only when enabling; a disable request carries just the subtype and the flag.
  if (enabled) {
    // Dashes are stripped before whitespace is trimmed: "--box--" gives "box" and "---" falls back
    // to the default, but " -x- " keeps its dashes and becomes "-x-".
    std::string_view n = name.value_or("");
    while (!n.empty() && n.front() == '-') n.remove_prefix(1);
    while (!n.empty() && n.back() == '-') n.remove_suffix(1);
    n = trim(n);
    request["name"] = n.empty() ? std::string(kDefaultClaudeRemoteName) : std::string(n);
  }
  Json out = Json::object();
  out["type"] = "control_request";
  out["request_id"] = std::string(request_id);
  out["request"] = std::move(request);
  return out;
}

Json claude_remote_response(const Json& response) {
  Json out = Json::object();
  // Only the subtype "success" counts; sessionUrl is copied only when the nested response has a
  // string session_url.
  if (auto subtype = member_string(response, "subtype"); subtype && *subtype == "success") {
    out["ok"] = true;
    if (const Json* inner = member(response, "response")) {
      if (auto url = member_string(*inner, "session_url")) out["sessionUrl"] = std::string(*url);
    }
    return out;
  }
  auto error = member_string(response, "error");
  // Any other subtype is a failure carrying the reply's error text, or "request failed" when there
  // is none.
  return failure(error ? std::string(*error) : std::string(kClaudeRequestFailed));
}

Json superseded() { return failure(std::string(kSupersededText)); }

Result<Json> assert_status(Json value) {
  // A missing or unknown status fails the call instead of passing a malformed reply through.
  for (std::string_view s : {"connecting", "connected", "disabled", "errored"})
    if (status_is(value, s)) return value;
  return fail_message(std::string(kInvalidStatus));
}

std::string codex_remote_error(const Error& error) {
  if (is_unknown_method(error)) return std::string(kUnsupported);
  const std::string text = error.display();
  // Lowercases ASCII only, so matching ignores case; the unchanged original text is returned when
  // nothing matches.
  std::string lower = text;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Never destroyed: worker threads may match with it while the engine's exit runs destructors.
  static const RE2& managed = *new RE2("managed.*remote|remote.*disabled.*admin");
  // Example: "Remote control disabled by admin" lowercases to text matching
  // remote.*disabled.*admin and yields the managed-policy message.
  if (lower.find("allow_remote_control") != std::string::npos || RE2::PartialMatch(lower, managed))
    return std::string(kManagedPolicy);
  return text;
}

double provider_remote::now_ms() { return static_cast<double>(tavik::now_ms()); }

RemoteTicket CodexRemoteControl::request_ticket(bool enabled) {
  // switched_on always takes the latest request. The previous wanted value is kept so apply can
  // tell whether access was already wanted. The ticket carries the counter's new value, and apply
  // compares against it.
  switched_on.store(enabled, std::memory_order_release);
  const bool previous = wanted.exchange(enabled, std::memory_order_acq_rel);
  const uint64_t generation = request_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  return RemoteTicket{generation, enabled, previous};
}

std::optional<uint64_t> CodexRemoteControl::pairing_owner() const {
  // Owner id of the pairing poll now running, or nullopt when none is running.
  std::lock_guard lock(pairing_mutex_);
  return pairing_;
}

bool CodexRemoteControl::enabled_on_is(const std::shared_ptr<CodexClient>& client) const {
  std::lock_guard lock(enabled_on_mutex_);
  // Compared by control block, so a new client at a recycled address never matches.
  return !enabled_on_.expired() && !enabled_on_.owner_before(client) &&
         !client.owner_before(enabled_on_);
}

void CodexRemoteControl::set_enabled_on(const std::shared_ptr<CodexClient>& client) {
  std::lock_guard lock(enabled_on_mutex_);
  enabled_on_ = client;
}

void CodexRemoteControl::notify(const RemoteStatusSink& sink, const Json& status) {
  Json out = Json::object();
  out["engine"] = kEngineName;
  auto text = member_string(status, "status");
  // status is null when it is absent or not a string; only serverName and environmentId are
  // forwarded besides it.
  out["status"] = text ? Json(std::string(*text)) : Json(nullptr);
  for (std::string_view key : {"serverName", "environmentId"})
    if (present(status, key)) out[std::string(key)] = *member(status, key);
  if (sink) sink(out);
}

void CodexRemoteControl::clear_pairing(std::optional<uint64_t> owner) {
  std::lock_guard lock(pairing_mutex_);
  // nullopt clears unconditionally; an owner clears only its own pairing, so a finished poll
  // cannot cancel a newer one. The bump makes replaced() true in any running poll.
  if (!owner || (pairing_ && *pairing_ == *owner)) {
    pairing_generation.fetch_add(1, std::memory_order_acq_rel);
    pairing_.reset();
  }
}

Json CodexRemoteControl::apply(const std::shared_ptr<CodexRemoteControl>& remote,
                               const std::shared_ptr<CodexClient>& client, uint64_t owner,
                               RemoteTicket ticket, const RemoteStatusSink& sink,
                               const OwnerFlag& stop) {
  CodexRemoteControl& rc = *remote;
  // Serializes with ensure_enabled; current() is rechecked after each blocking call, because
  // request_ticket runs without this lock.
  std::lock_guard operation(rc.operation_mutex_);
  auto current = [&] {
    return rc.request_generation.load(std::memory_order_acquire) == ticket.generation;
  };
  if (!current()) return superseded();
  // Stops any earlier pairing poll, whether this request turns access on or off.
  rc.clear_pairing(std::nullopt);

  if (!ticket.enabled) {
    auto off = [&]() -> Result<Json> {
      auto r = call_status(*client, kDisable, kStatusLimit);
      if (!r) return r;
      // A reply with any other status still reaches the sink but counts as a failure.
      if (!status_is(*r, "disabled")) {
        notify(sink, *r);
        return fail_message(std::string(kDisableNotConfirmed));
      }
      return r;
    }();
    if (!current()) return superseded();
    if (!off) {
      // The switch is off but the agent did not confirm it: access may still be on.
      rc.wanted.store(true, std::memory_order_release);
      return failure(codex_remote_error(off.error()));
    }
    rc.wanted.store(false, std::memory_order_release);
    notify(sink, *off);
    Json result = std::move(*off);
    result["ok"] = true;
    return result;
  }

  bool turned_on = false;
  auto on = [&]() -> Result<Json> {
    auto status = call_status(*client, kStatusRead, kStatusLimit);
    if (!status) return status;
    if (relay_down(*status)) {
      status = call_status(*client, kEnable, kEnableLimit);
      if (!status) return status;
      turned_on = true;
    } else {
      // If the relay was already up, this request counts as having turned it on only when access
      // was not wanted before. A later failure then rolls back only what this request started.
      turned_on = !ticket.previously_wanted;
    }
    // Still down after enabling is an error; the rollback below runs when turned_on is set.
    if (relay_down(*status)) return fail_message(std::string(kRelayDidNotStart));
    // superseded() is an ok-false object returned as a value, so it reaches the caller unchanged
    // through the success branch.
    if (!current()) return superseded();
    rc.wanted.store(true, std::memory_order_release);
    // Lets ensure_enabled skip re-enabling on this same client.
    rc.set_enabled_on(client);
    notify(sink, *status);

    Json params = Json::object();
    params["manualCode"] = true;
    auto pairing = client->request(kPairingStart, params, kStatusLimit);
    if (!pairing) return fail(pairing.error());
    const Json* expires = member(*pairing, "expiresAt");
    auto code = member_string(*pairing, "pairingCode");
    // Accepts only a finite numeric expiresAt that lies in the future after unit normalization,
    // and a non-empty code of at most 4096 units.
    if (!expires || !expires->is_number() || !std::isfinite(expires->get<double>()) || !code ||
        code->empty() || utf16_len(*code) > kMaxPairingCodeUnits ||
        !(expiry_in_ms(expires->get<double>()) > provider_remote::now_ms()))
      return fail_message(std::string(kInvalidPairingCode));
    // manualPairingCode is optional, but a non-null value must be a string of at most 128 units.
    if (present(*pairing, "manualPairingCode")) {
      auto manual = member_string(*pairing, "manualPairingCode");
      if (!manual || utf16_len(*manual) > kMaxManualCodeUnits)
        return fail_message(std::string(kInvalidManualCode));
    }
    if (!current()) return superseded();

    Json result = Json::object();
    result["ok"] = true;
    // assert_status already matched a string status, so the member exists.
    result["status"] = *member(*status, "status");
    result["pairingCode"] = std::string(*code);
    result["expiresAt"] = *expires;
    for (std::string_view key : {"serverName", "environmentId"})
      if (present(*status, key)) result[std::string(key)] = *member(*status, key);
    // The pairing reply's environmentId replaces the one from the status, unless it is an empty
    // string.
    if (present(*pairing, "environmentId")) {
      const Json& env = *member(*pairing, "environmentId");
      if (!(env.is_string() && env.get_ref<const std::string&>().empty()))
        result["environmentId"] = env;
    }
    if (present(*pairing, "manualPairingCode"))
      result["manualPairingCode"] = *member(*pairing, "manualPairingCode");
    // The poll starts before the result returns; it gets the raw expiry and normalizes it itself.
    poll_pairing(remote, client, owner, std::string(*code), expires->get<double>(), sink, stop);
    return result;
  }();
  if (on) return std::move(*on);  // includes superseded(), which is not a failure of the agent
  if (!current()) return superseded();
  const std::string reason = codex_remote_error(on.error());
  if (turned_on) {
    // This request switched the relay on; leave nothing running behind a failure.
    auto rollback = call_status(*client, kDisable, kStatusLimit);
    if (rollback && status_is(*rollback, "disabled")) {
      notify(sink, *rollback);
      rc.wanted.store(false, std::memory_order_release);
      return failure(reason);
    }
    if (rollback) notify(sink, *rollback);
    rc.wanted.store(true, std::memory_order_release);
    return failure(reason + std::string(kMayStillBeActive));
  }
  // With no rollback, wanted goes back to false only if it was false before this ticket, so an
  // earlier wish survives a failed status read or enable call.
  if (!ticket.previously_wanted) rc.wanted.store(false, std::memory_order_release);
  return failure(reason);
}

Result<void> CodexRemoteControl::ensure_enabled(CodexRemoteControl& rc,
                                                const std::shared_ptr<CodexClient>& client,
                                                const RemoteStatusSink& sink) {
  // Restoring is needed only while both flags are set; they are checked again under the lock
  // because a ticket may have arrived meanwhile.
  auto restore = [&] {
    return rc.wanted.load(std::memory_order_acquire) && rc.switched_on.load(std::memory_order_acquire);
  };
  if (!restore()) return {};
  std::lock_guard operation(rc.operation_mutex_);
  if (!restore()) return {};
  // Already enabled on this very client, so there is nothing to restore.
  if (rc.enabled_on_is(client)) return {};
  // If a ticket arrives during the enable call, the generation check after it leaves the outcome
  // to that request.
  const uint64_t generation = rc.request_generation.load(std::memory_order_acquire);
  auto status = call_status(*client, kEnable, kEnableLimit);
  if (!status) return fail(status.error());
  // Under the operation lock only request_ticket can change wanted, so false here means the user
  // switched off during the enable call.
  if (!rc.wanted.load(std::memory_order_acquire)) {
    // The user switched off while access was being restored: undo the restore.
    auto off = call_status(*client, kDisable, kStatusLimit);
    if (!off) {
      rc.wanted.store(true, std::memory_order_release);
      return fail(off.error());
    }
    notify(sink, *off);
    if (!status_is(*off, "disabled")) {
      rc.wanted.store(true, std::memory_order_release);
      return fail_message(std::string(kRecoveryNotConfirmed));
    }
    return {};
  }
  if (rc.request_generation.load(std::memory_order_acquire) != generation) return {};
  if (relay_down(*status)) return fail_message(std::string(kRelayDidNotStart));
  rc.set_enabled_on(client);
  notify(sink, *status);
  return {};
}

void CodexRemoteControl::poll_pairing(const std::shared_ptr<CodexRemoteControl>& remote,
                                      const std::shared_ptr<CodexClient>& client, uint64_t owner,
                                      std::string code, double expiry, RemoteStatusSink sink,
                                      OwnerFlag stop) {
  // Stops any earlier poll before this owner takes over the pairing slot.
  remote->clear_pairing(std::nullopt);
  uint64_t generation;
  {
    // Read under the same lock that clears, so the poll can never start on a stale generation.
    std::lock_guard lock(remote->pairing_mutex_);
    remote->pairing_ = owner;
    generation = remote->pairing_generation.load(std::memory_order_acquire);
  }
  start_thread([remote, client, owner, code = std::move(code), expiry, sink = std::move(sink),
                stop = std::move(stop), generation] {
    const double expiry_ms = expiry_in_ms(expiry);
    auto stopped = [&] { return stop && stop->load(std::memory_order_acquire); };
    auto replaced = [&] {
      return remote->pairing_generation.load(std::memory_order_acquire) != generation;
    };
    Json params = Json::object();
    params["pairingCode"] = code;
    // The stop flag is checked on every round, not only before the first: a runtime that is
    // ending must not keep polling until the code expires.
    while (!stopped()) {
      // Each round ends the thread when the client is not ready or not alive, when a newer pairing
      // replaced this one, or when the code has expired.
      if (!client->is_ready() || !client->is_alive() || replaced() ||
          provider_remote::now_ms() >= expiry_ms)
        return;
      auto r = client->request(kPairingStatus, params, kStatusLimit);
      if (r) {
        const Json* claimed = member(*r, "claimed");
        // Only a boolean true counts; a failed status request is not fatal and polling goes on
        // until expiry or another exit.
        if (claimed && claimed->is_boolean() && claimed->get<bool>() && !replaced()) {
          Json event = Json::object();
          event["engine"] = kEngineName;
          event["pairingClaimed"] = true;
          if (sink) sink(event);
          // Clears only this owner's pairing, so a newer pairing started in the meantime is kept.
          remote->clear_pairing(owner);
          return;
        }
      }
      // Sleeps in short steps so that a stop or a replacement cuts the 2 s pause short.
      for (int i = 0; i < kPairingPollPauses && !stopped() && !replaced(); ++i)
        std::this_thread::sleep_for(kPairingPollPause);
    }
  }).detach();
}

}  // namespace tavik
