// mcp.list and mcp.toggle through the real engine binary: a listing, a switch-off/switch-on round
// trip that moves a Claude server through the engine's side file, the outcome replies, files
// left as written apart from the toggled setting, deep files, and project folders given twice.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"

namespace tavik::test {
namespace {

// `checked` false sends a request that breaks the protocol schema on purpose.
Json call(EngineProcess& engine, uint64_t id, std::string_view method, const Json& params = Json::object(),
          bool checked = true) {
  // Either send path counts as a test failure if it fails. A missing reply also fails the test but
  // does not stop it: the helper returns a default Json, so the caller's comparison fails instead.
  EXPECT_TRUE(checked ? engine.request(id, method, params) : engine.request_unchecked(id, method, params));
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

  // Claude servers appear in file order, then the Codex one. Only the http server reports
  // canReauth true; the two stdio servers report false.
  EXPECT_EQ(to_compact(call(engine, 1, "mcp.list")),
            R"({"id":1,"result":[)"
            R"({"engine":"claude","name":"files","scope":"global","transport":"stdio","target":"npx","disabled":false,"canToggle":true,"canReauth":false},)"
            R"({"engine":"claude","name":"web","scope":"global","transport":"http","target":"https://mcp.example.com/v1","disabled":false,"canToggle":true,"canReauth":true},)"
            R"({"engine":"codex","name":"docs","scope":"global","transport":"stdio","target":"docs","disabled":false,"canToggle":true,"canReauth":false}]})");

  // A server is picked by name, engine and scope; project scope also needs projectPath.
  const Json files = {{"name", "files"}, {"engine", "claude"}, {"scope", "global"}};
  EXPECT_EQ(to_compact(call(engine, 2, "mcp.toggle", {{"server", files}, {"enabled", false}})),
            R"({"id":2,"result":{"ok":true}})");
  // The server's settings move as they were written.
  EXPECT_EQ(read_file(dir.path() / "profile/claude-mcp-disabled.json"),
            "{\n  \"global\": {\n    \"files\": {\n      \"command\": \"npx\",\n      \"args\": [\"-y\", \"fs\"]\n    }\n  }\n}\n");
  // The disabled server is still listed, with disabled true, and here it now comes after web, the
  // entry still in .claude.json.
  Json listed = call(engine, 3, "mcp.list")["result"];
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["name"], "web");
  EXPECT_EQ(listed[1]["name"], "files");
  EXPECT_EQ(listed[1]["disabled"], true);

  EXPECT_EQ(to_compact(call(engine, 4, "mcp.toggle", {{"server", files}, {"enabled", true}})),
            R"({"id":4,"result":{"ok":true}})");
  // Back at the end of "mcpServers"; nothing else in the file changed.
  EXPECT_EQ(read_file(claude),
            "{\n  \"mcpServers\": {\n    \"web\": {\n      \"url\": \"https://token@mcp.example.com/v1?key=secret\"\n    },\n"
            "    \"files\": {\n      \"command\": \"npx\",\n      \"args\": [\"-y\", \"fs\"]\n    }\n  },\n  \"numStartups\": 3\n}\n");

  // Codex is toggled in place rather than moved to a side file: an enabled = false line goes
  // straight under the table header, before command.
  const Json docs = {{"name", "docs"}, {"engine", "codex"}, {"scope", "global"}};
  EXPECT_EQ(to_compact(call(engine, 5, "mcp.toggle", {{"server", docs}, {"enabled", false}})),
            R"({"id":5,"result":{"ok":true}})");
  EXPECT_EQ(read_file(dir.path() / "home/.codex/config.toml"), "[mcp_servers.docs]\nenabled = false\ncommand = \"docs\"\n");
}

TEST(McpE2e, ToggleFailuresAreOutcomes) {
  TempDir dir;
  auto engine = EngineProcess::with_temp_home(dir);
  const Json server = {{"name", "x"}, {"engine", "claude"}, {"scope", "global"}};
  // Every failure comes back as a result with ok false, not as a protocol error. A string "false"
  // and a missing enabled both count as an invalid server, a missing server counts as an invalid
  // name, and a well-formed selector for an absent server is reported as changed.
  const std::pair<Json, std::string> cases[] = {
      {{{"server", server}, {"enabled", "false"}}, R"({"ok":false,"error":"Invalid MCP server"})"},
      {{{"server", server}}, R"({"ok":false,"error":"Invalid MCP server"})"},
      {{{"enabled", true}}, R"({"ok":false,"error":"Invalid MCP server name"})"},
      {{{"server", server}, {"enabled", true}}, R"({"ok":false,"error":"MCP server changed; refresh and try again"})"},
  };
  // Each case gets its own id, starting at 10, so every reply can be matched to its request.
  uint64_t id = 10;
  for (const auto& [params, result] : cases) {
    EXPECT_EQ(to_compact(call(engine, id, "mcp.toggle", params, false)["result"]), result) << to_compact(params);
    ++id;
  }
}

// A toggle changes the one thing it changes: every other byte of the agent's file stays, above
// all numbers a parsed value cannot hold (past 64 bits, "-0", "1E3").
TEST(McpE2e, TogglesLeaveEverythingElseAsWritten) {
  TempDir dir;
  const auto project = dir.path() / "work/app";
  std::filesystem::create_directories(project);
  // The canonical path is used as the project key in .claude.json, in projectDirs and in
  // projectPath, so all three name the folder in the same spelling.
  const std::string p = std::filesystem::canonical(project).string();
  // The file holds numbers past 64 bits, -0, 1E3 and 1.50, plus a non-string 1E2 in the disabled
  // list. Every later check compares bytes, so any re-serialisation of these would show.
  const std::string claude_before =
      "{\n  \"numStartups\": 123456789012345678901234567890,\n  \"big\": 18446744073709551616,\n"
      "  \"zero\": -0,\n  \"thousand\": 1E3,\n  \"ratio\": 1.50,\n"
      "  \"mcpServers\": {\n    \"files\": {\n      \"command\": \"npx\",\n      \"timeout\": 1E3\n    },\n"
      "    \"web\": {\n      \"url\": \"https://x.example\"\n    }\n  },\n"
      "  \"projects\": {\n    \"" + p + "\": {\n      \"disabledMcpjsonServers\": [\n        \"lint\",\n        1E2\n      ],\n"
      "      \"count\": -0\n    }\n  }\n}\n";
  const auto claude = dir.write("home/.claude.json", claude_before);
  dir.write("work/app/.mcp.json", R"({"mcpServers":{"lint":{"command":"lint"}}})");
  const std::string agy_before =
      "{\n  \"mcpServers\": {\n    \"search\": {\n      \"command\": \"srv\",\n      \"port\": 18446744073709551616\n    }\n  },\n"
      "  \"retries\": -0\n}";
  const auto agy = dir.write("home/.gemini/config/mcp_config.json", agy_before);
  auto engine = EngineProcess::with_temp_home(dir);
  // The project folder must be configured before the project-scope toggle of lint further down.
  ASSERT_EQ(call(engine, 1, "services.configure", {{"projectDirs", {p}}})["result"]["ok"], true);
  uint64_t id = 2;
  // The lambda captures id by reference and increments it, so each toggle sends a fresh id.
  auto toggle = [&](const Json& server, bool on) {
    EXPECT_EQ(to_compact(call(engine, id++, "mcp.toggle", {{"server", server}, {"enabled", on}})["result"]), R"({"ok":true})")
        << to_compact(server) << on;
  };

  const Json files = {{"name", "files"}, {"engine", "claude"}, {"scope", "global"}};
  toggle(files, false);
  std::string expected = claude_before;
  const std::string files_member =
      "\"files\": {\n      \"command\": \"npx\",\n      \"timeout\": 1E3\n    },\n    ";
  // The erased text includes the trailing comma and indentation, so web becomes the first member
  // with its original layout.
  expected.erase(expected.find(files_member), files_member.size());
  EXPECT_EQ(read_file(claude), expected);
  EXPECT_EQ(read_file(dir.path() / "profile/claude-mcp-disabled.json"),
            "{\n  \"global\": {\n    \"files\": {\n      \"command\": \"npx\",\n      \"timeout\": 1E3\n    }\n  }\n}\n");
  toggle(files, true);
  const std::string web_end = "\"url\": \"https://x.example\"\n    }";
  // Re-enabling appends files after web's closing brace with a leading comma, matching the
  // existing comment in the round-trip test about returning to the end of mcpServers.
  expected.insert(expected.find(web_end) + web_end.size(),
                  ",\n    \"files\": {\n      \"command\": \"npx\",\n      \"timeout\": 1E3\n    }");
  EXPECT_EQ(read_file(claude), expected);

  // Enabling a project server drops "lint" from disabledMcpjsonServers, keeping 1E2. It then
  // appends a new enabledMcpjsonServers array after count, adding the comma count needs.
  toggle({{"name", "lint"}, {"engine", "claude"}, {"scope", "project"}, {"projectPath", p}}, true);
  const std::string lists_before =
      "\"disabledMcpjsonServers\": [\n        \"lint\",\n        1E2\n      ],\n      \"count\": -0\n";
  const std::string lists_after =
      "\"disabledMcpjsonServers\": [\n        1E2\n      ],\n      \"count\": -0,\n"
      "      \"enabledMcpjsonServers\": [\n        \"lint\"\n      ]\n";
  expected.replace(expected.find(lists_before), lists_before.size(), lists_after);
  EXPECT_EQ(read_file(claude), expected);

  const Json search = {{"name", "search"}, {"engine", "antigravity"}, {"scope", "global"}};
  // Disabling an antigravity server adds "disabled": true after its last member. Enabling it
  // removes that member again, restoring agy_before exactly, including its missing final newline.
  toggle(search, false);
  std::string agy_off = agy_before;
  const std::string port = "\"port\": 18446744073709551616";
  agy_off.insert(agy_off.find(port) + port.size(), ",\n      \"disabled\": true");
  EXPECT_EQ(read_file(agy), agy_off);
  toggle(search, true);
  EXPECT_EQ(read_file(agy), agy_before);
}

// nested(2) is "[[]]": depth opening brackets then depth closing ones, 2 × depth bytes.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Files nested absurdly deep are refused and left alone (the engine lives on); below the limit a
// deep value costs a toggle nothing: the file is not re-laid out.
TEST(McpE2e, DeepConfigsAreRefusedOrKeptAsWritten) {
  TempDir dir;
  const auto project = dir.path() / "work/app";
  std::filesystem::create_directories(project);
  const std::string p = std::filesystem::canonical(project).string();
  const std::string server = "\"mcpServers\": {\n    \"files\": {\n      \"command\": \"npx\"\n    }\n  }";
  const std::string claude_deep = "{\n  \"deep\": " + nested(3'000) + ",\n  " + server + "\n}\n";  // about 6 KB
  const auto claude = dir.write("home/.claude.json", claude_deep);
  // At 100,000 levels this project-scope file lies far past the 3,000 levels already refused in
  // the Claude file.
  const std::string agy_deep = "{\"mcpServers\":{\"x\":{\"command\":\"x\",\"env\":" + nested(100'000) + "}}}";
  const auto agy = dir.write("work/app/.agents/mcp_config.json", agy_deep);
  auto engine = EngineProcess::with_temp_home(dir);
  ASSERT_EQ(call(engine, 1, "services.configure", {{"projectDirs", {p}}})["result"]["ok"], true);

  // Neither deep file takes part in the listing, so neither can be toggled.
  EXPECT_EQ(call(engine, 2, "mcp.list")["result"], Json::array());
  const Json files = {{"name", "files"}, {"engine", "claude"}, {"scope", "global"}};
  const Json x = {{"name", "x"}, {"engine", "antigravity"}, {"scope", "project"}, {"projectPath", p}};
  // Both selectors reuse id 3. Each reply is read before the next request is sent, so the replies
  // cannot be confused.
  for (const Json& selector : {files, x})
    EXPECT_EQ(to_compact(call(engine, 3, "mcp.toggle", {{"server", selector}, {"enabled", false}})["result"]),
              R"({"ok":false,"error":"MCP server changed; refresh and try again"})");
  // Refused files stay byte-identical.
  EXPECT_EQ(read_file(claude), claude_deep);
  EXPECT_EQ(read_file(agy), agy_deep);

  // 400 levels are within bounds: the toggle removes the server and changes nothing else.
  const std::string claude_400 = "{\n  \"deep\": " + nested(400) + ",\n  " + server + "\n}\n";
  // The file is rewritten while the engine runs. The toggle works on the new 400-level content,
  // not the refused one.
  dir.write("home/.claude.json", claude_400);
  EXPECT_EQ(to_compact(call(engine, 4, "mcp.toggle", {{"server", files}, {"enabled", false}})["result"]), R"({"ok":true})");
  // Removing the only server leaves an empty mcpServers object, and the deep value above it keeps
  // its exact bytes.
  EXPECT_EQ(read_file(claude), "{\n  \"deep\": " + nested(400) + ",\n  \"mcpServers\": {}\n}\n");
}

// One project folder written several ways is one project: its servers are listed once.
TEST(McpE2e, ConfigureDropsTheSameFolderWrittenAgain) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "work/app");
  const std::string p = std::filesystem::canonical(dir.path() / "work/app").string();
  // The symlink gives a fourth spelling of the same folder.
  std::filesystem::create_directory_symlink(p, dir.path() / "link");
  dir.write("work/app/.mcp.json", R"({"mcpServers":{"lint":{"command":"lint"}}})");
  auto engine = EngineProcess::with_temp_home(dir);
  // Plain, with a trailing slash, with a trailing "/." and through the link: all four name one
  // folder.
  const Json dirs = {p, p + "/", p + "/.", (dir.path() / "link").string()};
  ASSERT_EQ(call(engine, 1, "services.configure", {{"projectDirs", dirs}})["result"]["ok"], true);
  const Json listed = call(engine, 2, "mcp.list")["result"];
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  // The one entry reports the canonical path, not the link or a padded spelling.
  EXPECT_EQ(listed[0]["projectPath"], p);
}

}  // namespace
}  // namespace tavik::test
