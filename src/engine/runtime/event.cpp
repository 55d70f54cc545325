/*
 * Builds the events a runtime reports as JSON bodies whose keys keep the order they were written
 * in, and reads fields back out of them. Every named constructor starts from `make`, which writes
 * only "type", then assigns the kind's fields one after another, so the order of those assignments
 * is the order on the wire. A missing optional is written as null rather than left out, so each
 * kind's body always carries the same keys. The readers accept a field only when it has the
 * expected JSON type. `for_host` rewrites a finished body for the host application by working
 * directly on the object's underlying list of key/value pairs.
 */
#include "engine/runtime/event.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace tavik::runtime {

namespace {

// An empty optional becomes JSON null, so the key is still written and the body of a kind keeps a
// fixed set of keys; a present string is moved in, not copied.
Json opt(std::optional<std::string> value) {
  if (!value) return nullptr;
  return Json(std::move(*value));
}

// A body with its "type"; fields are appended in declared order by the caller.
Event make(EventKind kind) {
  Event e;
  e.kind = kind;
  e.body = Json::object();
  // Written before any caller field, which is why "type" always leads the body.
  e.body["type"] = kind_name(kind);
  return e;
}

// Gives nullopt when the member is absent or is not held as an unsigned integer, so a string "7"
// or a negative number does not count as a panel, request id or dispatch id.
std::optional<uint64_t> unsigned_field(const Json& body, std::string_view name) {
  const Json* v = member(body, name);
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<uint64_t>();
}

}  // namespace

std::string_view kind_name(EventKind kind) {
  switch (kind) {
    case EventKind::Started: return "started";
    case EventKind::Title: return "title";
    case EventKind::SlashCommands: return "slash_commands";
    case EventKind::RemoteControlResult: return "remote_control_result";
    case EventKind::RemoteControlStatus: return "remote_control_status";
    case EventKind::RemotePairingClaimed: return "remote_pairing_claimed";
    case EventKind::ProviderTurnStarted: return "provider_turn_started";
    case EventKind::BackgroundTasks: return "background_tasks";
    case EventKind::Subagent: return "subagent";
    case EventKind::Meta: return "meta";
    case EventKind::RateLimit: return "rate_limit";
    case EventKind::Exit: return "exit";
    case EventKind::TurnComplete: return "turn_complete";
    case EventKind::TurnStats: return "turn_stats";
    case EventKind::Usage: return "usage";
    case EventKind::UsageRecord: return "usage_record";
    case EventKind::Mode: return "mode";
    case EventKind::Block: return "block";
    case EventKind::Permission: return "permission";
    case EventKind::UserInput: return "user_input";
    case EventKind::RequestCancelled: return "request_cancelled";
    case EventKind::Tool: return "tool";
    case EventKind::Session: return "session";
    case EventKind::Accepted: return "accepted";
    case EventKind::Text: return "text";
    case EventKind::Status: return "status";
    case EventKind::SendFailed: return "send_failed";
    case EventKind::Error: return "error";
  }
  // Reached only by a value outside the named kinds, for instance an integer cast to EventKind;
  // the switch has no default, so such a value falls back to "error".
  return "error";
}

// Here, and in title, slash_commands and remote_control_result, "request_id" comes before "panel";
// accepted and status put "dispatch_id" first; the turn events put "panel" first. `for_host` keeps
// each other key's position, so reordering these assignments changes the frames hosts read.
Event Event::started(uint64_t request_id, uint64_t panel, Json result) {
  Event e = make(EventKind::Started);
  e.body["request_id"] = request_id;
  e.body["panel"] = panel;
  e.body["result"] = std::move(result);
  return e;
}

Event Event::title(uint64_t request_id, uint64_t panel, std::optional<std::string> title) {
  Event e = make(EventKind::Title);
  e.body["request_id"] = request_id;
  e.body["panel"] = panel;
  e.body["title"] = opt(std::move(title));
  return e;
}

Event Event::slash_commands(uint64_t request_id, uint64_t panel, Json commands) {
  Event e = make(EventKind::SlashCommands);
  e.body["request_id"] = request_id;
  e.body["panel"] = panel;
  e.body["commands"] = std::move(commands);
  return e;
}

Event Event::remote_control_result(uint64_t request_id, uint64_t panel, Json result) {
  Event e = make(EventKind::RemoteControlResult);
  e.body["request_id"] = request_id;
  e.body["panel"] = panel;
  e.body["result"] = std::move(result);
  return e;
}

Event Event::remote_control_status(uint64_t panel, Json info) {
  Event e = make(EventKind::RemoteControlStatus);
  e.body["panel"] = panel;
  e.body["info"] = std::move(info);
  return e;
}

Event Event::remote_pairing_claimed(uint64_t panel) {
  Event e = make(EventKind::RemotePairingClaimed);
  e.body["panel"] = panel;
  return e;
}

Event Event::provider_turn_started(uint64_t panel) {
  Event e = make(EventKind::ProviderTurnStarted);
  e.body["panel"] = panel;
  return e;
}

Event Event::background_tasks(uint64_t panel, Json tasks) {
  Event e = make(EventKind::BackgroundTasks);
  e.body["panel"] = panel;
  e.body["tasks"] = std::move(tasks);
  return e;
}

Event Event::subagent(uint64_t panel, Json update) {
  Event e = make(EventKind::Subagent);
  e.body["panel"] = panel;
  e.body["update"] = std::move(update);
  return e;
}

Event Event::meta(uint64_t panel, Json meta) {
  Event e = make(EventKind::Meta);
  e.body["panel"] = panel;
  e.body["meta"] = std::move(meta);
  return e;
}

Event Event::rate_limit(uint64_t panel, Json info) {
  Event e = make(EventKind::RateLimit);
  e.body["panel"] = panel;
  e.body["info"] = std::move(info);
  return e;
}

Event Event::exit(uint64_t panel, std::optional<int32_t> code) {
  Event e = make(EventKind::Exit);
  e.body["panel"] = panel;
  // A missing exit code is written as null, so it stays distinct from an exit code of 0.
  e.body["code"] = code ? Json(*code) : Json(nullptr);
  return e;
}

Event Event::turn_complete(uint64_t panel, uint64_t dispatch_id, std::string outcome,
                           bool response_received, std::optional<double> cost_usd,
                           std::optional<uint64_t> duration_ms,
                           std::optional<std::string> failure_reason) {
  Event e = make(EventKind::TurnComplete);
  e.body["panel"] = panel;
  e.body["dispatch_id"] = dispatch_id;
  e.body["outcome"] = std::move(outcome);
  e.body["response_received"] = response_received;
  // JSON has no NaN or infinity, so a non-finite cost becomes null; for example, NaN gives
  // "cost_usd": null, while 0.0 stays 0.0.
  e.body["cost_usd"] = cost_usd && std::isfinite(*cost_usd) ? Json(*cost_usd) : Json(nullptr);
  e.body["duration_ms"] = duration_ms ? Json(*duration_ms) : Json(nullptr);
  e.body["failure_reason"] = opt(std::move(failure_reason));
  return e;
}

Event Event::turn_stats(uint64_t panel, uint64_t dispatch_id, Json stats) {
  Event e = make(EventKind::TurnStats);
  e.body["panel"] = panel;
  e.body["dispatch_id"] = dispatch_id;
  e.body["stats"] = std::move(stats);
  return e;
}

Event Event::usage(uint64_t panel, Json usage) {
  Event e = make(EventKind::Usage);
  e.body["panel"] = panel;
  e.body["usage"] = std::move(usage);
  return e;
}

// The only kind built without "panel", so `panel()` returns nullopt for it and `for_host` removes
// nothing from it, only appending "panelId".
Event Event::usage_record(Json record) {
  Event e = make(EventKind::UsageRecord);
  e.body["record"] = std::move(record);
  return e;
}

Event Event::mode(uint64_t panel, std::string mode) {
  Event e = make(EventKind::Mode);
  e.body["panel"] = panel;
  e.body["mode"] = std::move(mode);
  return e;
}

Event Event::block(uint64_t panel, std::string key, std::string role, std::string kind,
                   std::string text, std::optional<std::string> label,
                   std::optional<std::string> tool_use_id, bool pending) {
  Event e = make(EventKind::Block);
  e.body["panel"] = panel;
  e.body["key"] = std::move(key);
  e.body["role"] = std::move(role);
  e.body["kind"] = std::move(kind);
  e.body["text"] = std::move(text);
  // Label and tool use id are always present as keys, null when absent.
  e.body["label"] = opt(std::move(label));
  e.body["tool_use_id"] = opt(std::move(tool_use_id));
  // Read back by `is_pending`.
  e.body["pending"] = pending;
  return e;
}

Event Event::permission(uint64_t panel, Json request) {
  Event e = make(EventKind::Permission);
  e.body["panel"] = panel;
  e.body["request"] = std::move(request);
  return e;
}

Event Event::user_input(uint64_t panel, Json request) {
  Event e = make(EventKind::UserInput);
  e.body["panel"] = panel;
  e.body["request"] = std::move(request);
  return e;
}

Event Event::request_cancelled(uint64_t panel, std::string request_id) {
  Event e = make(EventKind::RequestCancelled);
  e.body["panel"] = panel;
  e.body["request_id"] = std::move(request_id);
  return e;
}

Event Event::tool(uint64_t panel, std::string key, std::string name, Json input, std::string status) {
  Event e = make(EventKind::Tool);
  e.body["panel"] = panel;
  e.body["key"] = std::move(key);
  e.body["name"] = std::move(name);
  e.body["input"] = std::move(input);
  e.body["status"] = std::move(status);
  return e;
}

Event Event::session(uint64_t panel, std::string id) {
  Event e = make(EventKind::Session);
  e.body["panel"] = panel;
  e.body["id"] = std::move(id);
  return e;
}

Event Event::accepted(uint64_t dispatch_id, uint64_t panel, std::string text,
                      std::optional<std::string> provider_turn_id,
                      std::optional<std::string> provider_client_id) {
  Event e = make(EventKind::Accepted);
  e.body["dispatch_id"] = dispatch_id;
  e.body["panel"] = panel;
  e.body["text"] = std::move(text);
  // Both provider ids are null when the provider gave none.
  e.body["provider_turn_id"] = opt(std::move(provider_turn_id));
  e.body["provider_client_id"] = opt(std::move(provider_client_id));
  return e;
}

Event Event::text(uint64_t panel, std::string key, std::string text, bool pending) {
  Event e = make(EventKind::Text);
  e.body["panel"] = panel;
  e.body["key"] = std::move(key);
  e.body["text"] = std::move(text);
  e.body["pending"] = pending;
  return e;
}

Event Event::status(uint64_t dispatch_id, uint64_t panel, std::string status) {
  Event e = make(EventKind::Status);
  e.body["dispatch_id"] = dispatch_id;
  e.body["panel"] = panel;
  e.body["status"] = std::move(status);
  return e;
}

Event Event::send_failed(uint64_t panel, uint64_t dispatch_id, std::string message) {
  Event e = make(EventKind::SendFailed);
  e.body["panel"] = panel;
  e.body["dispatch_id"] = dispatch_id;
  e.body["message"] = std::move(message);
  return e;
}

Event Event::error(uint64_t panel, std::string message) {
  Event e = make(EventKind::Error);
  e.body["panel"] = panel;
  e.body["message"] = std::move(message);
  return e;
}

// Each reader returns nullopt when the kind lacks the field, for example `panel()` on a
// usage_record.
std::optional<uint64_t> Event::panel() const { return unsigned_field(body, "panel"); }

std::optional<uint64_t> Event::request_id() const { return unsigned_field(body, "request_id"); }

std::optional<uint64_t> Event::dispatch_id() const { return unsigned_field(body, "dispatch_id"); }

std::optional<std::string_view> Event::string_field(std::string_view name) const {
  return member_string(body, name);
}

// The kind is checked first, and only a boolean true counts, so a missing or non-boolean "pending"
// reads as false.
bool Event::is_pending() const {
  if (kind != EventKind::Text && kind != EventKind::Block) return false;
  const Json* v = member(body, "pending");
  return v && v->is_boolean() && v->get<bool>();
}

// Example: {"type","panel","key","text","pending"} becomes
// {"type","pending","key","text","panelId"}: "pending", the last key, takes the slot of "panel",
// and the others keep their positions. Without a "panel" key, every member is kept in place and
// "panelId" is appended.
Json for_host(Json body, std::string_view panel_id) {
  // Non-objects and empty objects come back unchanged and without "panelId"; the empty check is
  // also what makes `std::prev(members.end())` below valid.
  if (!body.is_object() || body.empty()) return body;
  // The body is taken by value, so its members can be moved out rather than copied.
  auto& members = body.get_ref<Json::object_t&>();
  const auto panel = std::find_if(members.begin(), members.end(),
                                  [](const auto& m) { return m.first == "panel"; });
  Json out = Json::object();
  auto& kept = out.get_ref<Json::object_t&>();
  // One slot more than the input, for the "panelId" appended at the end.
  kept.reserve(members.size() + 1);
  const auto last = std::prev(members.end());
  // emplace_back is the vector's own: the keys are known to be distinct, so no lookup is needed.
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it == panel) {
      // The last member takes the place of "panel" (unless "panel" was itself the last).
      if (panel != last) kept.emplace_back(last->first, std::move(last->second));
      continue;
    }
    // The last member was already placed in the slot of "panel", so it is skipped here to avoid
    // writing it twice; when there is no "panel" key, this condition is false and the last member
    // is kept normally.
    if (it == last && panel != members.end()) continue;
    kept.emplace_back(it->first, std::move(it->second));
  }
  // Appended after every kept member, so "panelId" is always the final key.
  kept.emplace_back("panelId", Json(panel_id));
  return out;
}

}  // namespace tavik::runtime
