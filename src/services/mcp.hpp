// The MCP server inventory of the three agents. `list` reads Claude Code's .claude.json (global
// and per-project "local" servers), each project's .mcp.json, the engine's private side file of
// switched-off Claude servers, Codex's config.toml and Antigravity's two mcp_config.json files into
// one flat array of records, in that order. `set_enabled` switches one server on or off in the way
// its agent understands, never touching a server's own settings: Claude global and local servers
// move between the agent's file and the side file (destination written first, the first write
// undone if the second fails, so a server is never lost); project servers go through the
// enabled/disabled name lists; Codex gets an "enabled" line; Antigravity a "disabled" key. Every
// write carries the contents it expects to replace and edits the file's text only where the
// setting lives (numbers and layout elsewhere stay byte for byte); files nested more than 512
// deep are refused. Stateless: one store per request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tavik {

class McpStore {
 public:
  // All paths must be safe absolute paths (pass canonical ones); at most 500 project directories.
  static Result<McpStore> create(std::string home, std::string profile,
                                 std::vector<std::string> project_dirs);

  // The array of server records.
  Result<Json> list() const;
  // `selector` is the record the host shows ("name", "engine", "scope", "projectPath").
  Result<void> set_enabled(const Json& selector, bool on) const;

  // The side file, with its permission bits forced to 0600 when it exists.
  Result<std::string> private_side_path() const;

 private:
  McpStore(std::string home, std::string profile, std::vector<std::string> project_dirs)
      : home_(std::move(home)), profile_(std::move(profile)), project_dirs_(std::move(project_dirs)) {}

  std::string claude_json() const;
  std::vector<std::string> claude_projects() const;
  Result<std::string> project(const Json& selector) const;
  Result<void> toggle_claude_project(const std::string& name, const Json& selector, bool on) const;
  Result<void> toggle_claude_move(const std::string& name, const std::string& scope,
                                  const Json& selector, bool on) const;
  Result<void> toggle_codex(const std::string& name, bool on) const;
  Result<void> toggle_antigravity(const std::string& name, const std::string& scope,
                                  const Json& selector, bool on) const;

  std::string home_;
  std::string profile_;
  std::vector<std::string> project_dirs_;
};

namespace mcp {
// The display target of one server entry: its address without credentials, query or fragment,
// or its command without arguments.
std::string target(const Json& server);
// config.toml with the "enabled" line of the named server set; nullopt when there is no section.
std::optional<std::string> codex_enabled(std::string_view text, std::string_view name, bool on);
}  // namespace mcp

}  // namespace tavik
