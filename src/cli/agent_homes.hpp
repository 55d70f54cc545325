// The agents' own folders, as the agents themselves find them: Claude Code follows
// CLAUDE_CONFIG_DIR and Codex follows CODEX_HOME. tavik hands them to the engine in
// services.configure, as a host does, so that the engine reads the logs the agents wrote.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "cli/engine_link.hpp"

namespace tavik::cli {

inline std::optional<std::string> agent_home_from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return std::nullopt;
  return std::string(value);
}

// Sends the homes set in this program's environment (nothing when neither is) and waits for the
// engine to take them. False when the engine ended or the wait was interrupted.
inline bool configure_agent_homes(EngineLink& engine, bool* interrupted = nullptr) {
  const auto claude = agent_home_from_environment("CLAUDE_CONFIG_DIR");
  const auto codex = agent_home_from_environment("CODEX_HOME");
  if (!claude && !codex) return true;
  Json params = Json::object();
  params["projectDirs"] = Json::array();
  if (codex) params["codexHome"] = *codex;
  if (claude) params["claudeHome"] = *claude;
  auto reply = engine.wait_reply(engine.send("services.configure", std::move(params)));
  if (!reply && interrupted) *interrupted = reply.error() == WaitError::Interrupted;
  return reply.has_value();
}

}  // namespace tavik::cli
