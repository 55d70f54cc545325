// A Claude Code panel's sleep: its process is ended cleanly (its input closed) and launched again,
// resuming the panel's session, when something needs it. A prompt relaunches it through the
// dispatch, as after any exit; this is the rest.
#include "engine/runtime/claude.hpp"
#include "engine/runtime/idle.hpp"
#include "engine/runtime/state.hpp"

namespace tavik::runtime {

namespace {

constexpr std::string_view kProviderName = "claude";

ClaudeAgent* live_claude(const std::shared_ptr<Agent>& a) {
  if (!a || a->provider != kProviderName || !a->process->is_running()) return nullptr;
  return static_cast<ClaudeAgent*>(a.get());
}

}  // namespace

bool ClaudeProvider::can_sleep(RuntimeState& rt, uint64_t panel) {
  if (!live_claude(rt.agent(panel))) return false;
  // A mode switch the agent has not confirmed yet would be lost with it.
  for (const auto& [id, changes] : mode_changes_)
    for (const auto& change : changes)
      if (change.panel == panel) return false;
  return true;
}

void ClaudeProvider::sleep(RuntimeState& rt, uint64_t panel) {
  waiting_panels_.erase(panel);
  // Out of the table first: its end is no exit the host should hear of.
  if (auto a = rt.remove_agent(panel)) end_sleeping_agent(a->process);
}

Result<void> ClaudeProvider::wake(RuntimeState& rt, const WakeTicket& ticket, const ShellEnvironment& environment,
                                  const std::string& executable) {
  const uint64_t panel = ticket.panel;
  auto settings = rt.settings(panel);
  auto mode = rt.mode(panel);
  if (!settings || !mode) return fail_message(std::string(kSessionStopped));
  auto launched = launch(rt, panel, executable, settings->cwd, environment, *mode, settings->model, settings->effort,
                         ticket.session);
  if (!launched) return fail(launched.error());
  if (!rt.install_agent(*launched, [&] { return !rt.stopping() && rt.idle->wake_current(panel, ticket.token); }))
    return fail_message(std::string(kSessionStopped));
  return {};
}

}  // namespace tavik::runtime
