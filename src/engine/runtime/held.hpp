// Held requests: permission requests and questions an agent waits on until the host answers
// them. A request leaves the table by the user's answer, the agent's own withdrawal, or the end
// of its turn, and every way out tells the host with `request_cancelled`.
#pragma once

#include <cstdint>
#include <string>

#include "engine/runtime/command.hpp"
#include "engine/runtime/state.hpp"

namespace tavik::runtime {

inline constexpr std::string_view kTurnInterruptedAnswer = "Turn interrupted";

// Holds the request and shows it to the host (`permission` or `user_input` with `shown`).
void hold_request(RuntimeState& rt, uint64_t panel, const std::string& id, HeldRequest request, Json shown);

// The turn ends: every held request of the panel is refused towards the agent and withdrawn.
void cancel_pending(RuntimeState& rt, uint64_t panel);
// The same without a word to the agent (it is gone or has moved on).
void cancel_pending_ui(RuntimeState& rt, uint64_t panel);
// The agent withdrew its request itself.
void withdrawn_by_agent(RuntimeState& rt, uint64_t panel, const std::string& id);

void answer_permission(RuntimeState& rt, const PermissionCommand& command);
void answer_user_input(RuntimeState& rt, const UserInputCommand& command);

}  // namespace tavik::runtime
