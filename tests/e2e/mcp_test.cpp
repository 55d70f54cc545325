// mcp.list and mcp.toggle through the real engine binary: a listing, a switch-off/switch-on round
// trip that moves a Claude server through the engine's side file, and the outcome replies.
#include <gtest/gtest.h>

#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"

namespace tavik::test {
namespace {

Json call(EngineProcess& engine, uint64_t id, std::string_view method, const Json& params = Json::object()) {
  EXPECT_TRUE(engine.request(id, method, params));
  auto reply = engine.read_reply(id);
  EXPECT_TRUE(reply) << method;
  return reply ? *reply : Json();
}

TEST(McpE2e, ListsAndTogglesAClaudeServerRoundTrip) {
  TempDir dir;
  const std::string original =
      "{\n  \"mcpServers\": {\n    \"files\": {\n      \"command\": \"npx\",\n      \"args\": [\"-y\", \"fs\"]\n    },\n"
      "    \"web\": {\n      \"url\": \"https://token@mcp.example.com/v1?key=secret\"\n    }\n  },\n  \"numStartups\": 3\n}\n";
  const auto claude = dir.write("home/.claude.json", original);
  dir.write("home/.codex/config.toml", "[mcp_servers.docs]\ncommand = \"docs\"\n");
  auto engine = EngineProcess::with_temp_home(dir);

  EXPECT_EQ(to_compact(call(engine, 1, "mcp.list")),
            R"({"id":1,"result":[)"
            R"({"engine":"claude","name":"files","scope":"global","transport":"stdio","target":"npx","disabled":false,"canToggle":true,"canReauth":false},)"
            R"({"engine":"claude","name":"web","scope":"global","transport":"http","target":"https://mcp.example.com/v1","disabled":false,"canToggle":true,"canReauth":true},)"
            R"({"engine":"codex","name":"docs","scope":"global","transport":"stdio","target":"docs","disabled":false,"canToggle":true,"canReauth":false}]})");

  const Json files = {{"name", "files"}, {"engine", "claude"}, {"scope", "global"}};
  EXPECT_EQ(to_compact(call(engine, 2, "mcp.toggle", {{"server", files}, {"enabled", false}})),
            R"({"id":2,"result":{"ok":true}})");
  EXPECT_EQ(read_file(dir.path() / "profile/claude-mcp-disabled.json"),
            "{\n  \"global\": {\n    \"files\": {\n      \"command\": \"npx\",\n      \"args\": [\n        \"-y\",\n        \"fs\"\n      ]\n    }\n  }\n}\n");
  Json listed = call(engine, 3, "mcp.list")["result"];
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["name"], "web");
  EXPECT_EQ(listed[1]["name"], "files");
  EXPECT_EQ(listed[1]["disabled"], true);

  EXPECT_EQ(to_compact(call(engine, 4, "mcp.toggle", {{"server", files}, {"enabled", true}})),
            R"({"id":4,"result":{"ok":true}})");
  auto restored = try_parse_json(read_file(claude));
  ASSERT_TRUE(restored);
  EXPECT_EQ(to_compact((*restored)["mcpServers"]),
            R"({"web":{"url":"https://token@mcp.example.com/v1?key=secret"},"files":{"command":"npx","args":["-y","fs"]}})");
  EXPECT_EQ((*restored)["numStartups"], 3);

  const Json docs = {{"name", "docs"}, {"engine", "codex"}, {"scope", "global"}};
  EXPECT_EQ(to_compact(call(engine, 5, "mcp.toggle", {{"server", docs}, {"enabled", false}})),
            R"({"id":5,"result":{"ok":true}})");
  EXPECT_EQ(read_file(dir.path() / "home/.codex/config.toml"), "[mcp_servers.docs]\nenabled = false\ncommand = \"docs\"\n");
}

TEST(McpE2e, ToggleFailuresAreOutcomes) {
  TempDir dir;
  auto engine = EngineProcess::with_temp_home(dir);
  const Json server = {{"name", "x"}, {"engine", "claude"}, {"scope", "global"}};
  const std::pair<Json, std::string> cases[] = {
      {{{"server", server}, {"enabled", "false"}}, R"({"ok":false,"error":"Invalid MCP server"})"},
      {{{"server", server}}, R"({"ok":false,"error":"Invalid MCP server"})"},
      {{{"enabled", true}}, R"({"ok":false,"error":"Invalid MCP server name"})"},
      {{{"server", server}, {"enabled", true}}, R"({"ok":false,"error":"MCP server changed; refresh and try again"})"},
  };
  uint64_t id = 10;
  for (const auto& [params, result] : cases) {
    EXPECT_EQ(to_compact(call(engine, id, "mcp.toggle", params)["result"]), result) << to_compact(params);
    ++id;
  }
}

}  // namespace
}  // namespace tavik::test
