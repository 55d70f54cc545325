/*
 * Tests McpStore, which lists MCP server entries from several agents' config files under a home
 * directory and a set of project directories, and switches them on or off. Listing reads the files
 * in a fixed order and turns each entry into a record with engine, scope, name, transport, a
 * display target without secrets, and a disabled flag. Broken agent files are tolerated, but a
 * sidecar in the profile that is not a regular file is not. Disabling a .claude.json server moves
 * its settings into that sidecar with two writes that are undone together on failure. Project
 * servers use enable and disable lists, and the other configs get an in-place flag.
 */
#include "services/mcp.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace tavik {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::TempDir;

// A temporary home, profile and one project directory.
struct Homes {
  // Declared first because home, profile and project are computed from its path, and members are
  // initialised in declaration order.
  TempDir tmp;
  stdfs::path home = tmp.path() / "home";
  stdfs::path profile = tmp.path() / "profile";
  stdfs::path project = tmp.path() / "work/app";

  Homes() {
    stdfs::create_directories(home);
    stdfs::create_directories(profile);
    stdfs::create_directories(project);
  }
  // Builds a new store over this home, profile and the single project directory; several tests
  // make files first and build the store after.
  McpStore store() const {
    auto s = McpStore::create(home.string(), profile.string(), {project.string()});
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  // Pretty-printed JSON with a trailing newline, so tests can check that edits keep the file's
  // final newline.
  void put(const stdfs::path& path, const Json& doc) const { put_text(path, to_pretty(doc) + "\n"); }
  void put_text(const stdfs::path& path, std::string_view text) const {
    stdfs::create_directories(path.parent_path());
    // TempDir::write takes a path relative to the temporary root, hence the conversion of the
    // absolute path.
    tmp.write(stdfs::relative(path, tmp.path()).string(), text);
  }
  // A missing or unparsable file reads as a null Json instead of aborting the test, so the
  // comparison that follows reports the difference.
  Json json(const stdfs::path& path) const { return try_parse_json(read_file(path)).value_or(Json()); }
  stdfs::path claude() const { return home / ".claude.json"; }
  // The profile's sidecar, where disabled .claude.json servers are held; its "global" and "local"
  // objects mirror the two scopes.
  stdfs::path side() const { return profile / "claude-mcp-disabled.json"; }
};

// Builds the selector object that set_enabled takes; projectPath is added only when one is given.
Json selector(std::string_view engine, std::string_view name, std::string_view scope,
              std::optional<std::string> project = std::nullopt) {
  Json s = {{"name", name}, {"engine", engine}, {"scope", scope}};
  if (project) s["projectPath"] = *project;
  return s;
}

// Empty on success, otherwise the error's display text, so a failed ASSERT_EQ against "" prints
// the message.
std::string error_of(const Result<void>& r) { return r ? "" : r.error().display(); }

// engine/scope/name/disabled of every record, for comparing order and state at a glance.
std::vector<std::string> summary(const Json& records) {
  std::vector<std::string> out;
  for (const auto& r : records)
    out.push_back(r["engine"].get<std::string>() + "/" + r["scope"].get<std::string>() + "/" +
                  r["name"].get<std::string>() + (r["disabled"].get<bool>() ? " off" : ""));
  return out;
}

// Keeps only the nine permission bits, so the file-type bits cannot break comparisons such as
// 0600.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(McpList, ReadsEveryAgentFileInOrder) {
  Homes h;
  const std::string project = h.project.string();
  // Top-level mcpServers give global records, and each projects entry's own mcpServers gives local
  // ones; the project's disabledMcpjsonServers marks lint from .mcp.json as off.
  h.put(h.claude(), {{"theme", "dark"},
                     {"mcpServers", {{"files", {{"command", "npx"}, {"args", {"-y", "secret"}}}},
                                     {"remote", {{"type", "http"}, {"url", "https://u:p@Api.Example.com:443/v1?key=1#x"}}}}},
                     {"projects", {{"/elsewhere", {{"mcpServers", {{"db", {{"url", "http://localhost:5/sse"}, {"type", "sse"}}}}}}},
                                   {project, {{"disabledMcpjsonServers", {"lint"}}}}}}});
  // The sidecar's copy of files is hidden by the live one in .claude.json, while held, and old
  // under /gone (a project .claude.json no longer names), are still listed as off.
  h.put(h.side(), {{"global", {{"held", {{"command", "held-cmd"}}}, {"files", {{"command", "stale"}}}}},
                   {"local", {{"/gone", {{"old", {{"command", "x"}}}}}}}});
  h.put(h.project / ".mcp.json", {{"mcpServers", {{"lint", {{"command", "lint"}}}, {"docs", {{"serverUrl", "https://d.example/"}}}}}});
  // Sub-table headers such as [mcp_servers.alpha.env] and [mcp_servers.a.b] are not servers, so
  // the enabled line under alpha's env leaves alpha on; CRLF lines and a capitalised FALSE still
  // disable beta, and an unquoted command still lists last.
  h.put_text(h.home / ".codex/config.toml",
             "model = \"o3\"\n"
             "[mcp_servers.alpha]\n"
             "command = \"alpha-bin\"\n"
             "[mcp_servers.alpha.env]\n"
             "enabled = false\n"     // belongs to the sub-table, not to the server
             "[mcp_servers.beta]\r\n"
             "url = 'https://beta.example/mcp'\r\n"
             "enabled = FALSE\r\n"
             "[mcp_servers.a.b]\n"
             "[mcp_servers.last]\n"
             "command = last\n");
  h.put(h.home / ".gemini/config/mcp_config.json", {{"mcpServers", {{"g", {{"command", "g"}, {"disabled", true}}}}}});
  h.put(h.project / ".agents/mcp_config.json", {{"mcpServers", {{"p", {{"httpUrl", "http://p.example"}}}}}});

  auto records = h.store().list();
  ASSERT_TRUE(records) << records.error().display();
  // The expected order follows the files: .claude.json globals, sidecar globals, locals, then the
  // project's .mcp.json, the TOML config and finally the two antigravity JSON configs.
  EXPECT_EQ(summary(*records), (std::vector<std::string>{
                                   "claude/global/files", "claude/global/remote", "claude/global/held off",
                                   "claude/local/db", "claude/local/old off",
                                   "claude/project/lint off", "claude/project/docs",
                                   "codex/global/alpha", "codex/global/beta off", "codex/global/last",
                                   "antigravity/global/g off", "antigravity/project/p"}));
  // Key order and content of the record kinds.
  EXPECT_EQ(to_compact((*records)[1]),
            R"({"engine":"claude","name":"remote","scope":"global","transport":"http","target":"https://api.example.com/v1","disabled":false,"canToggle":true,"canReauth":true})");
  // A local record adds projectPath after canToggle; the first record's URL target above lost its
  // credentials, default port, query and fragment and has a lowercase host.
  EXPECT_EQ(to_compact((*records)[3]),
            R"({"engine":"claude","name":"db","scope":"local","transport":"sse","target":"http://localhost:5/sse","disabled":false,"canToggle":true,"projectPath":"/elsewhere","canReauth":true})");
  // A stdio target is the command alone; its arguments never appear.
  EXPECT_EQ(to_compact((*records)[0]["target"]), R"("npx")");
  EXPECT_EQ(to_compact((*records)[8]),
            R"({"engine":"codex","name":"beta","scope":"global","transport":"http","target":"https://beta.example/mcp","disabled":true,"canToggle":true,"canReauth":true})");
  // This stdio record ends at canToggle with no canReauth key, which the http and sse records
  // above all carry.
  EXPECT_EQ(to_compact((*records)[10]),
            R"({"engine":"antigravity","name":"g","scope":"global","transport":"stdio","target":"g","disabled":true,"canToggle":true})");
  // A project record's projectPath is the directory string exactly as passed to create.
  EXPECT_EQ((*records)[5]["projectPath"], project);
}

TEST(McpList, ForgivesBrokenFilesButNotABadSideFile) {
  Homes h;
  // Invalid JSON, a top level that is not an object, and a TOML string that is not valid UTF-8
  // each just yield no records, and the listing still succeeds.
  h.put_text(h.claude(), "{not json");
  h.put_text(h.home / ".gemini/config/mcp_config.json", "[1,2]");
  h.put_text(h.home / ".codex/config.toml", "[mcp_servers.x]\ncommand = \"\xff\"\n");
  auto records = h.store().list();
  ASSERT_TRUE(records);
  EXPECT_TRUE(records->empty());

  // A sidecar that is a directory, or below a symlink even to a valid file, fails the whole
  // listing instead of being skipped.
  stdfs::create_directory(h.side());
  EXPECT_EQ(h.store().list().error().display(), "MCP sidecar is not a regular file");
  stdfs::remove(h.side());
  h.put(h.tmp.path() / "elsewhere.json", Json::object());
  stdfs::create_symlink(h.tmp.path() / "elsewhere.json", h.side());
  EXPECT_EQ(h.store().list().error().display(), "MCP sidecar is not a regular file");
}

TEST(McpList, SideFileIsMadePrivate) {
  Homes h;
  h.put(h.side(), Json::object());
  stdfs::permissions(h.side(), stdfs::perms(0644));
  // Listing tightens an existing sidecar from 0644 to owner read and write only.
  ASSERT_TRUE(h.store().list());
  EXPECT_EQ(mode_of(h.side()), 0600u);
}

TEST(McpTarget, ShowsAddressesWithoutSecretsAndCommandsWithoutArguments) {
  // URL targets drop user info, query and fragment, lowercase scheme and host, drop default ports,
  // resolve dot segments, percent-encode spaces and punycode non-ASCII hosts; a URL that cannot be
  // parsed, or has an out-of-range port, becomes the fixed placeholder.
  const std::pair<Json, std::string> cases[] = {
      {{{"url", "https://user:pw@Host.Example:8443/a/./b/../c?token=1#frag"}}, "https://host.example:8443/a/c"},
      {{{"url", "HTTP://example.com"}}, "http://example.com/"},
      {{{"url", "http://example.com:80/x y"}}, "http://example.com/x%20y"},
      {{{"url", "http://[::1]:3000/mcp"}}, "http://[::1]:3000/mcp"},
      {{{"url", "https://bücher.example/"}}, "https://xn--bcher-kva.example/"},
      {{{"url", "https://exa mple.com/"}}, "[remote server]"},
      {{{"url", "http://:99999/"}}, "[remote server]"},
      {{{"sseUrl", "ftp://files"}, {"command", "ignored"}}, "ftp://files"},
      {{{"command", "/usr/bin/server"}, {"args", {"--key", "secret"}}}, "/usr/bin/server"},
      {{{"serverUrl", "https://a.example/x"}, {"url", "https://b.example/"}}, "https://a.example/x"},
      {Json::object(), ""},
  };
  // serverUrl wins over url and sseUrl over command, whatever its scheme; an object with neither
  // yields an empty target.
  for (const auto& [server, expected] : cases) EXPECT_EQ(mcp::target(server), expected) << to_compact(server);
}

TEST(McpToggle, ClaudeGlobalServerMovesToTheSideFileAndBack) {
  Homes h;
  h.put(h.claude(), {{"first", 1},
                     {"mcpServers", {{"a", {{"command", "a"}}}, {"b", {{"command", "b"}, {"env", {{"K", "v"}}}}}, {"c", {{"command", "c"}}}}},
                     {"last", 2}});
  // Captured before the move to check that the settings, env included, travel unchanged in both
  // directions.
  const Json b_settings = h.json(h.claude())["mcpServers"]["b"];
  auto store = h.store();

  // Disabling takes b out of .claude.json and leaves the other keys in their order; it creates the
  // sidecar with mode 0600 and puts b under global there.
  ASSERT_EQ(error_of(store.set_enabled(selector("claude", "b", "global"), false)), "");
  Json claude = h.json(h.claude());
  EXPECT_EQ(to_compact(claude), R"({"first":1,"mcpServers":{"a":{"command":"a"},"c":{"command":"c"}},"last":2})");
  EXPECT_EQ(h.json(h.side())["global"]["b"], b_settings);
  EXPECT_EQ(mode_of(h.side()), 0600u);
  EXPECT_EQ(read_file(h.claude()).back(), '\n');
  // The held b now lists after the live servers, because sidecar globals follow .claude.json
  // globals.
  EXPECT_EQ(summary(*store.list()),
            (std::vector<std::string>{"claude/global/a", "claude/global/c", "claude/global/b off"}));

  // Enabling appends b at the end of mcpServers, not at its old middle place, and leaves an empty
  // global object in the sidecar.
  ASSERT_EQ(error_of(store.set_enabled(selector("claude", "b", "global"), true)), "");
  claude = h.json(h.claude());
  EXPECT_EQ(claude["mcpServers"].size(), 3u);
  EXPECT_EQ(claude["mcpServers"].items().begin().key(), "a");
  EXPECT_EQ((--claude["mcpServers"].end()).value(), b_settings);  // back at the end
  EXPECT_EQ(to_compact(h.json(h.side())), R"({"global":{}})");
}

TEST(McpToggle, ClaudeLocalServerMovesUnderItsProject) {
  Homes h;
  h.put(h.claude(), {{"projects", {{"/repo", {{"allowedTools", Json::array()}, {"mcpServers", {{"db", {{"command", "db"}}}}}}}}}});
  auto store = h.store();
  // A local server is held under its project path in the sidecar's local object, and the emptied
  // mcpServers stays behind as {}.
  ASSERT_EQ(error_of(store.set_enabled(selector("claude", "db", "local", "/repo"), false)), "");
  EXPECT_EQ(to_compact(h.json(h.side())), R"({"local":{"/repo":{"db":{"command":"db"}}}})");
  EXPECT_EQ(to_compact(h.json(h.claude())), R"({"projects":{"/repo":{"allowedTools":[],"mcpServers":{}}}})");
  // Still listed under its project although .claude.json no longer names it.
  EXPECT_EQ(summary(*store.list()), (std::vector<std::string>{"claude/local/db off"}));
  ASSERT_EQ(error_of(store.set_enabled(selector("claude", "db", "local", "/repo"), true)), "");
  EXPECT_EQ(h.json(h.claude())["projects"]["/repo"]["mcpServers"]["db"]["command"], "db");
}

TEST(McpToggle, LiveCopyHidesItsHeldTwinAndBlocksTheMove) {
  Homes h;
  h.put(h.claude(), {{"mcpServers", {{"twin", {{"command", "live"}}}}}});
  h.put(h.side(), {{"global", {{"twin", {{"command", "held"}}}}}});
  const std::string claude_before = read_file(h.claude());
  const std::string side_before = read_file(h.side());
  auto store = h.store();
  auto records = store.list();
  // Both copies share a name: only the live one is listed, and disabling it is refused because the
  // sidecar already has that name; neither file changes.
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0]["target"], "live");
  EXPECT_EQ(error_of(store.set_enabled(selector("claude", "twin", "global"), false)),
            "MCP destination already contains this server; refresh before changing it");
  EXPECT_EQ(read_file(h.claude()), claude_before);
  EXPECT_EQ(read_file(h.side()), side_before);
}

// Makes every file write past `bytes` fail (EFBIG) for the life of the object: the only way to
// make the second write of a move fail when the tests run as root.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // SIGXFSZ would otherwise kill the process when a write passes the limit; with it ignored, the
    // write fails with EFBIG.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Only the soft limit is lowered and the hard limit stays, so the destructor can raise it
    // back.
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Restores the saved limit and handler, so later tests can write files of any size.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  // Saved by the constructor for the destructor to restore.
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST(McpToggle, FailedSecondWriteOfAMoveLosesNoServer) {
  // 8 KiB of padding puts the large file above the 4096-byte limit while the small one stays under
  // it, so only the second write of the move fails.
  const std::string padding(8192, 'p');
  {
    // Off: the side file (new, small) is written first, .claude.json (large) second and fails.
    Homes h;
    h.put(h.claude(), {{"padding", padding}, {"mcpServers", {{"keep", {{"command", "k"}}}}}});
    const std::string before = read_file(h.claude());
    auto store = h.store();
    Result<void> r;
    {
      // Scoped to the set_enabled call alone, so the checks below run with the normal limit.
      FileSizeLimit limit(4096);
      r = store.set_enabled(selector("claude", "keep", "global"), false);
    }
    EXPECT_EQ(error_of(r), "File too large");
    EXPECT_EQ(read_file(h.claude()), before);
    EXPECT_FALSE(stdfs::exists(h.side())) << "the first write is undone";
    EXPECT_EQ(summary(*store.list()), (std::vector<std::string>{"claude/global/keep"}));
  }
  {
    // On: .claude.json (small) is written first, the side file (large) second and fails.
    Homes h;
    // The move now runs the other way: .claude.json is small, and the sidecar, padded by big's
    // long command, is the file that cannot be rewritten.
    h.put(h.claude(), {{"mcpServers", Json::object()}});
    h.put(h.side(), {{"global", {{"back", {{"command", "b"}}}, {"big", {{"command", padding}}}}}});
    const std::string claude_before = read_file(h.claude());
    const std::string side_before = read_file(h.side());
    auto store = h.store();
    Result<void> r;
    {
      FileSizeLimit limit(4096);
      r = store.set_enabled(selector("claude", "back", "global"), true);
    }
    EXPECT_EQ(error_of(r), "File too large");
    // The rewrite of .claude.json that had already succeeded is undone, and both held servers are
    // still listed as off.
    EXPECT_EQ(read_file(h.claude()), claude_before);
    EXPECT_EQ(read_file(h.side()), side_before);
    EXPECT_EQ(summary(*store.list()), (std::vector<std::string>{"claude/global/back off", "claude/global/big off"}));
  }
}

TEST(McpToggle, ProjectServerUsesTheEnabledAndDisabledLists) {
  Homes h;
  const std::string project = h.project.string();
  // lint shares the disabled list with another name; enabling removes only lint and adds a new
  // enabledMcpjsonServers list after the existing keys.
  h.put(h.claude(), {{"projects", {{project, {{"disabledMcpjsonServers", {"lint", "other"}}, {"trust", true}}}}}});
  h.put(h.project / ".mcp.json", {{"mcpServers", {{"lint", {{"command", "lint"}}}}}});
  const std::string mcp_before = read_file(h.project / ".mcp.json");
  auto store = h.store();
  EXPECT_EQ(summary(*store.list()), (std::vector<std::string>{"claude/project/lint off"}));

  ASSERT_EQ(error_of(store.set_enabled(selector("claude", "lint", "project", project), true)), "");
  EXPECT_EQ(to_compact(h.json(h.claude())["projects"][project]),
            R"({"disabledMcpjsonServers":["other"],"trust":true,"enabledMcpjsonServers":["lint"]})");
  // Disabling appends lint to the disabled list and empties the enabled one but keeps its key;
  // .mcp.json itself is never written.
  ASSERT_EQ(error_of(store.set_enabled(selector("claude", "lint", "project", project), false)), "");
  EXPECT_EQ(to_compact(h.json(h.claude())["projects"][project]),
            R"({"disabledMcpjsonServers":["other","lint"],"trust":true,"enabledMcpjsonServers":[]})");
  EXPECT_EQ(read_file(h.project / ".mcp.json"), mcp_before);
}

TEST(McpToggle, CodexEnabledLineIsReplacedOrInsertedInItsSection) {
  struct Case {
    std::string text;
    std::string name;
    bool on;
    std::string expected;
  };
  // With no enabled line, one goes right after the header of the last section, but before the next
  // header otherwise, after any blank line. An existing line is rewritten whole, losing its indent
  // and comment, and the file's line endings are kept.
  const Case cases[] = {
      // no "enabled" line, another section follows: inserted before the next header
      {"[mcp_servers.a]\ncommand = \"a\"\n\n[mcp_servers.b]\ncommand = \"b\"\n", "a", false,
       "[mcp_servers.a]\ncommand = \"a\"\n\nenabled = false\n[mcp_servers.b]\ncommand = \"b\"\n"},
      // no "enabled" line, last section: right after its header
      {"[mcp_servers.a]\ncommand = \"a\"\n[mcp_servers.b]\ncommand = \"b\"\n", "b", false,
       "[mcp_servers.a]\ncommand = \"a\"\n[mcp_servers.b]\nenabled = false\ncommand = \"b\"\n"},
      // an "enabled" line, another section follows: replaced in place
      {"[mcp_servers.a]\n  enabled=false # old\ncommand = \"a\"\n[other]\nenabled = false\n", "a", true,
       "[mcp_servers.a]\nenabled = true\ncommand = \"a\"\n[other]\nenabled = false\n"},
      // an "enabled" line, last section, CRLF endings kept
      {"x = 1\r\n[mcp_servers.a]\r\nenabled = true\r\n", "a", false, "x = 1\r\n[mcp_servers.a]\r\nenabled = false\r\n"},
      // a sub-table ends the section
      {"[mcp_servers.a]\ncommand = \"a\"\n[mcp_servers.a.env]\nenabled = \"x\"\n", "a", false,
       "[mcp_servers.a]\ncommand = \"a\"\nenabled = false\n[mcp_servers.a.env]\nenabled = \"x\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::codex_enabled(c.text, c.name, c.on), c.expected) << c.text;
  // A header whose name only starts with the wanted name does not match, and without a matching
  // section the result is nullopt instead of text.
  EXPECT_EQ(mcp::codex_enabled("[mcp_servers.ab]\n", "a", true), std::nullopt);

  Homes h;
  const auto config = h.home / ".codex/config.toml";
  h.put_text(config, "[mcp_servers.a]\ncommand = \"a\"\n");
  // The rewritten config keeps its 0644 mode, unlike the sidecar, which is forced to 0600.
  stdfs::permissions(config, stdfs::perms(0644));
  auto store = h.store();
  ASSERT_EQ(error_of(store.set_enabled(selector("codex", "a", "global"), false)), "");
  EXPECT_EQ(read_file(config), "[mcp_servers.a]\nenabled = false\ncommand = \"a\"\n");
  EXPECT_EQ(mode_of(config), 0644u);
  EXPECT_EQ(summary(*store.list()), (std::vector<std::string>{"codex/global/a off"}));
}

TEST(McpToggle, AntigravityDisabledKeyIsSetAndRemoved) {
  Homes h;
  const auto global = h.home / ".gemini/config/mcp_config.json";
  h.put(global, {{"mcpServers", {{"g", {{"command", "g"}, {"disabled", true}, {"env", Json::object()}}}}}});
  const auto project = h.project / ".agents/mcp_config.json";
  h.put(project, {{"mcpServers", {{"p", {{"command", "p"}}}}}});
  auto store = h.store();
  // Enabling deletes the disabled key and keeps the rest of the object, and disabling a project
  // server appends "disabled": true.
  ASSERT_EQ(error_of(store.set_enabled(selector("antigravity", "g", "global"), true)), "");
  EXPECT_EQ(to_compact(h.json(global)), R"({"mcpServers":{"g":{"command":"g","env":{}}}})");
  ASSERT_EQ(error_of(store.set_enabled(selector("antigravity", "p", "project", h.project.string()), false)), "");
  EXPECT_EQ(to_compact(h.json(project)), R"({"mcpServers":{"p":{"command":"p","disabled":true}}})");
}

TEST(McpToggle, RefusesBadSelectorsAndLinkedFiles) {
  Homes h;
  h.put(h.claude(), {{"mcpServers", {{"s", {{"command", "s"}}}}}});
  auto store = h.store();
  // A 101-character name, a leading '-' and a selector that is not an object are invalid names. A
  // projectPath on a global server, the wrong engine or an unknown name is treated as a stale
  // selector.
  const std::pair<Json, std::string> cases[] = {
      {selector("claude", std::string(101, 'a'), "global"), "Invalid MCP server name"},
      {selector("claude", "-s", "global"), "Invalid MCP server name"},
      {Json("s"), "Invalid MCP server name"},
      {selector("claude", "s", "global", "/repo"), "MCP server changed; refresh and try again"},
      {selector("codex", "s", "global"), "MCP server changed; refresh and try again"},
      {selector("claude", "gone", "global"), "MCP server changed; refresh and try again"},
  };
  for (const auto& [sel, message] : cases) EXPECT_EQ(error_of(store.set_enabled(sel, false)), message) << to_compact(sel);

  // A .claude.json that is a link (a dotfiles checkout, say) is neither listed nor written through.
  const auto real = h.tmp.path() / "dotfiles/claude.json";
  h.put(real, {{"mcpServers", {{"s", {{"command", "s"}}}}}});
  stdfs::remove(h.claude());
  stdfs::create_symlink(real, h.claude());
  const std::string before = read_file(real);
  // Through the symlink, .claude.json lists nothing, and a toggle treats the server as gone,
  // leaving the link's target as it was.
  EXPECT_TRUE(store.list()->empty());
  EXPECT_EQ(error_of(store.set_enabled(selector("claude", "s", "global"), false)),
            "MCP server changed; refresh and try again");
  EXPECT_EQ(read_file(real), before);

  // A project directory reached through a link is refused when its files are written.
  h.put(h.tmp.path() / "real-project/.agents/mcp_config.json", {{"mcpServers", {{"p", {{"command", "p"}}}}}});
  stdfs::create_directory_symlink(h.tmp.path() / "real-project", h.tmp.path() / "linked-project");
  const std::string linked = (h.tmp.path() / "linked-project").string();
  // A project reached through a symlinked path lists nothing from its .agents config.
  auto linked_store = McpStore::create(h.home.string(), h.profile.string(), {linked});
  EXPECT_TRUE(linked_store->list()->empty());
  // create counts every entry, duplicates included, so 501 copies of one path exceed the limit.
  EXPECT_EQ(McpStore::create(h.home.string(), h.profile.string(), std::vector<std::string>(501, linked)).error().display(),
            "Too many project directories");
}

}  // namespace
}  // namespace tavik
