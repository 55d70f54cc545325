// What a runtime reports to the session host. An Event is built only through the named
// constructors below, which write its body in the wire's key order: "type" first, then the
// kind's fields in their declared order, "panel" (the session generation) among them. The
// session host takes "panel" out before the body reaches the host application (see
// `for_host`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tavik::runtime {

enum class EventKind {
  Started,
  Title,
  SlashCommands,
  RemoteControlResult,
  RemoteControlStatus,
  RemotePairingClaimed,
  ProviderTurnStarted,
  BackgroundTasks,
  Subagent,
  Meta,
  RateLimit,
  Exit,
  TurnComplete,
  TurnStats,
  Usage,
  UsageRecord,
  Mode,
  Block,
  Permission,
  UserInput,
  RequestCancelled,
  Tool,
  Session,
  Accepted,
  Text,
  Status,
  SendFailed,
  Error,
};

// The wire name of a kind ("turn_complete", ...).
std::string_view kind_name(EventKind kind);

struct Event {
  EventKind kind = EventKind::Error;
  Json body;  // {"type": kind_name(kind), fields...}

  static Event started(uint64_t request_id, uint64_t panel, Json result);
  static Event title(uint64_t request_id, uint64_t panel, std::optional<std::string> title);
  static Event slash_commands(uint64_t request_id, uint64_t panel, Json commands);
  static Event remote_control_result(uint64_t request_id, uint64_t panel, Json result);
  static Event remote_control_status(uint64_t panel, Json info);
  static Event remote_pairing_claimed(uint64_t panel);
  static Event provider_turn_started(uint64_t panel);
  static Event background_tasks(uint64_t panel, Json tasks);
  static Event subagent(uint64_t panel, Json update);
  static Event meta(uint64_t panel, Json meta);
  static Event rate_limit(uint64_t panel, Json info);
  static Event exit(uint64_t panel, std::optional<int32_t> code);
  // A non-finite cost is written as null.
  static Event turn_complete(uint64_t panel, uint64_t dispatch_id, std::string outcome,
                             bool response_received, std::optional<double> cost_usd,
                             std::optional<uint64_t> duration_ms,
                             std::optional<std::string> failure_reason);
  static Event turn_stats(uint64_t panel, uint64_t dispatch_id, Json stats);
  static Event usage(uint64_t panel, Json usage);
  static Event usage_record(Json record);
  static Event mode(uint64_t panel, std::string mode);
  static Event block(uint64_t panel, std::string key, std::string role, std::string kind,
                     std::string text, std::optional<std::string> label,
                     std::optional<std::string> tool_use_id, bool pending);
  static Event permission(uint64_t panel, Json request);
  static Event user_input(uint64_t panel, Json request);
  static Event request_cancelled(uint64_t panel, std::string request_id);
  static Event tool(uint64_t panel, std::string key, std::string name, Json input,
                    std::string status);
  static Event session(uint64_t panel, std::string id);
  static Event accepted(uint64_t dispatch_id, uint64_t panel, std::string text,
                        std::optional<std::string> provider_turn_id,
                        std::optional<std::string> provider_client_id);
  static Event text(uint64_t panel, std::string key, std::string text, bool pending);
  static Event status(uint64_t dispatch_id, uint64_t panel, std::string status);
  static Event send_failed(uint64_t panel, uint64_t dispatch_id, std::string message);
  static Event error(uint64_t panel, std::string message);

  // Field readers over the body; nullopt when the kind has no such field.
  std::optional<uint64_t> panel() const;
  std::optional<uint64_t> request_id() const;   // the numeric pending key, not a string id
  std::optional<uint64_t> dispatch_id() const;
  // A string field of the body ("key", "status", "id", ...), nullopt when absent or not a string.
  std::optional<std::string_view> string_field(std::string_view name) const;
  // `pending` of a text or block event; false for every other kind.
  bool is_pending() const;
};

// The body as the host application receives it: "panel" is removed and the body's last key
// moves into its place (every other key keeps its position), then "panelId" is appended. Hosts
// read the frames by this exact order.
Json for_host(Json body, std::string_view panel_id);

}  // namespace tavik::runtime
