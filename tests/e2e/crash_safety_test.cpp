// Crash safety of every file the engine writes (a skill, Claude Code's settings and the engine's
// side file, Codex's config.toml, Antigravity's mcp_config.json), through the real engine binary:
// an engine killed with SIGKILL at random points of its writes leaves each file whole (the old
// contents or the new, never a mix, never empty) and loses no MCP server; the temporary file of
// a killed write is gone after the next write to its folder; a full disk refuses the write with
// the system's error and keeps the old file; two engines on one home never lose a write silently.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "services/fs.hpp"
#include "services/mcp.hpp"
#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"

namespace tavik::test {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSkillText = "---\nname: review\ndescription: Reviews a change\n---\n# Review\n";
constexpr std::string_view kClaudeJson =
    "{\n  \"mcpServers\": {\n    \"files\": {\n      \"command\": \"npx\",\n      \"args\": [\"-y\", \"fs\"]\n    },\n"
    "    \"web\": {\n      \"url\": \"https://mcp.example.com/v1\"\n    }\n  },\n  \"numStartups\": 3\n}\n";
constexpr std::string_view kCodexToml = "model = \"gpt-5\"\n\n[mcp_servers.docs]\ncommand = \"docs\"\n\n[mcp_servers.lint]\ncommand = \"lint\"\n";
constexpr std::string_view kAgyJson = "{\n  \"mcpServers\": {\n    \"g1\": {\n      \"command\": \"g1\"\n    },\n    \"g2\": {\n      \"command\": \"g2\"\n    }\n  }\n}\n";

// The home every test starts from, and where each file lives in it.
struct Home {
  TempDir dir;
  stdfs::path home = dir.path() / "home";
  stdfs::path profile = dir.path() / "profile";
  stdfs::path skill_dir = home / ".claude/skills/review";
  stdfs::path skill = skill_dir / "SKILL.md";
  stdfs::path claude = home / ".claude.json";
  stdfs::path side = profile / "claude-mcp-disabled.json";
  stdfs::path codex = home / ".codex/config.toml";
  stdfs::path agy = home / ".gemini/config/mcp_config.json";

  Home() {
    dir.write("home/.claude/skills/review/SKILL.md", kSkillText);
    dir.write("home/.claude.json", kClaudeJson);
    dir.write("home/.codex/config.toml", kCodexToml);
    dir.write("home/.gemini/config/mcp_config.json", kAgyJson);
    stdfs::create_directories(profile);
  }
  EngineProcess start() const { return EngineProcess::with_temp_home(dir); }
  // The temporary files of unfinished writes in every folder the engine writes to.
  std::vector<stdfs::path> temps() const {
    std::vector<stdfs::path> found;
    for (const auto& folder : {skill_dir, home, profile, codex.parent_path(), agy.parent_path()}) {
      std::error_code ec;
      for (const auto& e : stdfs::directory_iterator(folder, ec))
        if (e.path().filename().string().starts_with(".tavik-")) found.push_back(e.path());
    }
    return found;
  }
};

std::optional<std::string> read_optional(const stdfs::path& path) {
  if (!stdfs::exists(path)) return std::nullopt;
  return read_file(path);
}

Json parsed(const std::optional<std::string>& bytes) {
  if (!bytes) return Json::object();
  auto doc = try_parse_json(*bytes);
  return doc ? *doc : Json();
}

bool holds(const Json& object, std::string_view key) { return object.is_object() && object.contains(key); }

// Where a Claude server is: in the agent's file (live), in the engine's side file (held), or both.
struct ClaudePlace {
  bool live = false;
  bool held = false;
};
ClaudePlace claude_place(const Home& h, std::string_view name) {
  return {holds(parsed(read_optional(h.claude)).value("mcpServers", Json()), name),
          holds(parsed(read_optional(h.side)).value("global", Json()), name)};
}

bool codex_disabled(const std::string& toml, std::string_view name) {
  const std::string header = "[mcp_servers." + std::string(name) + "]";
  bool inside = false;
  size_t start = 0;
  while (start < toml.size()) {
    size_t end = toml.find('\n', start);
    if (end == std::string::npos) end = toml.size();
    const std::string line = toml.substr(start, end - start);
    if (line.starts_with("[")) inside = line == header;
    else if (inside && line == "enabled = false") return true;
    start = end + 1;
  }
  return false;
}

bool agy_disabled(const std::string& json, std::string_view name) {
  const Json doc = parsed(json);
  return doc["mcpServers"][std::string(name)].value("disabled", false);
}

// One write the engine makes, prepared from what the files hold now.
struct Write {
  std::string method;
  Json params;
  // Checks the files after the write was cut off at any point, or after it completed
  // (`completed`). Returns "old" or "new" for a file that was not touched or fully replaced, or
  // "both" for a Claude server found in both files; fails the test for anything else.
  std::function<std::string(bool completed)> check;
};

enum class Kind { Skill, Claude, Codex, Agy };
constexpr Kind kKinds[] = {Kind::Skill, Kind::Claude, Kind::Codex, Kind::Agy};

Write prepare(const Home& h, Kind kind, size_t cycle, std::mt19937& random) {
  Write w;
  switch (kind) {
    case Kind::Skill: {
      const std::string old = read_file(h.skill);
      // Texts of very different sizes, so that kills land in every step of the write.
      std::string text = "---\nname: review\n---\n# cycle " + std::to_string(cycle) + "\n";
      text.append(std::uniform_int_distribution<size_t>(0, 256 * 1024)(random), static_cast<char>('a' + cycle % 26));
      w.method = "skills.write";
      w.params = {{"path", h.skill_dir.string()}, {"text", text}, {"expectedRevision", safe_file::digest(old)}};
      w.check = [&h, old, text](bool completed) -> std::string {
        const std::string now = read_file(h.skill);
        if (now == text) return "new";
        EXPECT_FALSE(completed);
        EXPECT_EQ(now.size(), old.size()) << "a skill file neither old nor new";
        EXPECT_TRUE(now == old) << "a skill file neither old nor new";
        return "old";
      };
      return w;
    }
    case Kind::Claude: {
      const auto place = claude_place(h, "files");
      EXPECT_NE(place.live, place.held);
      const bool on = place.held;  // a held server is switched back on
      const auto old_claude = read_optional(h.claude);
      const auto old_side = read_optional(h.side);
      w.method = "mcp.toggle";
      w.params = {{"server", {{"name", "files"}, {"engine", "claude"}, {"scope", "global"}}}, {"enabled", on}};
      w.check = [&h, on, old_claude, old_side](bool completed) -> std::string {
        const auto now_claude = read_optional(h.claude);
        const auto now_side = read_optional(h.side);
        // Each file is the old one or a whole JSON document.
        for (const auto& [now, old] : {std::pair{now_claude, old_claude}, std::pair{now_side, old_side}})
          if (now != old) {
            EXPECT_TRUE(now && try_parse_json(*now)) << "a settings file neither old nor whole";
          }
        const auto place = claude_place(h, "files");
        EXPECT_TRUE(place.live || place.held) << "the server was lost";
        if (place.live && place.held) {
          EXPECT_FALSE(completed);
          return "both";
        }
        const bool moved = on ? place.live : place.held;
        if (completed) {
          EXPECT_TRUE(moved);
        }
        if (!moved) {
          EXPECT_EQ(now_claude, old_claude);
          EXPECT_EQ(now_side, old_side);
        }
        return moved ? "new" : "old";
      };
      return w;
    }
    case Kind::Codex: {
      const std::string old = read_file(h.codex);
      const bool on = codex_disabled(old, "docs");
      auto expected = mcp::codex_enabled(old, "docs", on);
      EXPECT_TRUE(expected);
      w.method = "mcp.toggle";
      w.params = {{"server", {{"name", "docs"}, {"engine", "codex"}, {"scope", "global"}}}, {"enabled", on}};
      w.check = [&h, old, text = expected.value_or("")](bool completed) -> std::string {
        const std::string now = read_file(h.codex);
        if (now == text) return "new";
        EXPECT_FALSE(completed);
        EXPECT_TRUE(now == old) << "config.toml neither old nor new:\n" << now;
        return "old";
      };
      return w;
    }
    case Kind::Agy: {
      const std::string old = read_file(h.agy);
      const bool on = agy_disabled(old, "g1");
      w.method = "mcp.toggle";
      w.params = {{"server", {{"name", "g1"}, {"engine", "antigravity"}, {"scope", "global"}}}, {"enabled", on}};
      w.check = [&h, old, on](bool completed) -> std::string {
        const std::string now = read_file(h.agy);
        if (now == old) {
          EXPECT_FALSE(completed);
          return "old";
        }
        EXPECT_TRUE(try_parse_json(now)) << "mcp_config.json neither old nor whole:\n" << now;
        EXPECT_EQ(agy_disabled(now, "g1"), !on);
        return "new";
      };
      return w;
    }
  }
  return w;
}

// A kill between the two writes of a Claude move leaves the server in both files, which the
// store then refuses to move either way; put the first file back as a user would.
void undo_half_move(const Home& h) {
  const auto place = claude_place(h, "files");
  if (!(place.live && place.held)) return;
  Json side = parsed(read_optional(h.side));
  side["global"].erase("files");
  h.dir.write("profile/claude-mcp-disabled.json", to_pretty(side) + "\n");
}

TEST(CrashSafetyE2e, WritesKilledAtRandomPointsLeaveEveryFileWhole) {
  Home h;
  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Fewer under a sanitizer: the same property, at a sanitizer's speed.
  const size_t killed_writes = engine_sanitized() ? 24 : 200;
  std::map<Kind, std::chrono::microseconds> latency;
  std::map<std::string, int> outcomes;
  int temps_left = 0;
  uint64_t id = 1;

  // One completed write of each kind first, to learn how long each takes.
  {
    auto engine = h.start();
    for (Kind kind : kKinds) {
      Write w = prepare(h, kind, 0, random);
      const auto begun = Clock::now();
      ASSERT_TRUE(engine.request(id, w.method, w.params));
      auto reply = engine.read_reply(id++, std::chrono::seconds(30));
      ASSERT_TRUE(reply);
      ASSERT_EQ((*reply)["result"]["ok"], true) << to_compact(*reply);
      latency[kind] = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begun);
      EXPECT_EQ(w.check(true), "new");
    }
  }

  for (size_t cycle = 1; cycle <= killed_writes; ++cycle) {
    const Kind kind = kKinds[cycle % std::size(kKinds)];
    auto engine = h.start();
    // A write to the folder of the previous killed write completes and clears its leftovers.
    const Kind previous = kKinds[(cycle - 1) % std::size(kKinds)];
    {
      Write w = prepare(h, previous, cycle, random);
      const auto begun = Clock::now();
      ASSERT_TRUE(engine.request(id, w.method, w.params));
      auto reply = engine.read_reply(id++, std::chrono::seconds(30));
      ASSERT_TRUE(reply) << "cycle " << cycle;
      ASSERT_EQ((*reply)["result"]["ok"], true) << "cycle " << cycle << ": " << to_compact(*reply);
      latency[previous] = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begun);
      EXPECT_EQ(w.check(true), "new") << "cycle " << cycle;
      EXPECT_EQ(h.temps(), std::vector<stdfs::path>{}) << "cycle " << cycle;
    }
    // The write that is killed, at any point from before it is read to after it is done.
    Write w = prepare(h, kind, cycle, random);
    ASSERT_TRUE(engine.request(id++, w.method, w.params));
    // The measured write was its engine's first request; a second one runs faster.
    const auto limit = latency[kind].count() / 2;
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, limit)(random)));
    engine.signal(SIGKILL);
    ASSERT_TRUE(engine.wait_exit(std::chrono::seconds(30)));
    ++outcomes[w.check(false)];
    temps_left += static_cast<int>(h.temps().size());
    EXPECT_LE(h.temps().size(), 1u) << "cycle " << cycle;
    undo_half_move(h);
  }
  std::cout << "killed writes: " << killed_writes << "; files found old " << outcomes["old"] << ", new "
            << outcomes["new"] << ", Claude server in both files " << outcomes["both"]
            << "; temporary files left by a kill " << temps_left << "\n";
  // Kills landed before and after the renames (too few kills in a sanitizer build to insist).
  if (killed_writes >= 100) {
    EXPECT_GT(outcomes["old"], 0);
    EXPECT_GT(outcomes["new"], 0);
  }
}

// Runs the engine with a file size limit of `bytes`: every write past it fails as on a full disk
// (the signal that would end the process instead is ignored, as the failed write reports it).
EngineProcess start_with_file_limit(const Home& h, rlim_t bytes) {
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = bytes;
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto engine = h.start();  // the child keeps both
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  return engine;
}

TEST(CrashSafetyE2e, AFullDiskRefusesTheWriteAndKeepsTheOldFile) {
  Home h;
  // Claude's file is large enough that its rewrite cannot fit, the side file small enough that
  // the first half of a move can: the move is undone.
  const std::string claude = std::string(kClaudeJson).insert(2, "\"tips\": \"" + std::string(1500, 't') + "\",\n  ");
  h.dir.write("home/.claude.json", claude);
  auto engine = start_with_file_limit(h, 1024);

  const std::string big(4096, 'x');
  const std::pair<std::string, Json> writes[] = {
      {"skills.write", {{"path", h.skill_dir.string()}, {"text", big}, {"expectedRevision", safe_file::digest(kSkillText)}}},
      {"mcp.toggle", {{"server", {{"name", "files"}, {"engine", "claude"}, {"scope", "global"}}}, {"enabled", false}}},
  };
  uint64_t id = 1;
  for (const auto& [method, params] : writes) {
    ASSERT_TRUE(engine.request(id, method, params));
    auto reply = engine.read_reply(id++);
    ASSERT_TRUE(reply) << method;
    EXPECT_EQ(to_compact((*reply)["result"]), R"({"ok":false,"error":"File too large"})") << method;
  }
  EXPECT_EQ(read_file(h.skill), kSkillText);
  EXPECT_EQ(read_file(h.claude), claude);
  EXPECT_FALSE(stdfs::exists(h.side));  // the half that fitted was taken back
  EXPECT_EQ(h.temps(), std::vector<stdfs::path>{});

  // With room again, the same engine saves.
  engine.close_input();
  ASSERT_TRUE(engine.wait_exit());
  auto roomy = h.start();
  ASSERT_TRUE(roomy.request(id, "skills.write", writes[0].second));
  auto reply = roomy.read_reply(id++);
  ASSERT_TRUE(reply);
  EXPECT_EQ(to_compact((*reply)["result"]), R"({"ok":true})");
  EXPECT_EQ(read_file(h.skill), big);
}

// Sends the same kind of request to two engines at once; the two replies' results.
std::pair<Json, Json> race(EngineProcess& a, EngineProcess& b, uint64_t id, std::string_view method,
                           const Json& params_a, const Json& params_b) {
  EXPECT_TRUE(a.request(id, method, params_a));
  EXPECT_TRUE(b.request(id, method, params_b));
  auto reply_a = a.read_reply(id, std::chrono::seconds(30));
  auto reply_b = b.read_reply(id, std::chrono::seconds(30));
  EXPECT_TRUE(reply_a && reply_b);
  return {reply_a ? (*reply_a)["result"] : Json(), reply_b ? (*reply_b)["result"] : Json()};
}

bool landed(const Json& result) {
  if (result.value("ok", false)) return true;
  // Refused: as stale, never for another reason.
  static const std::set<std::string> stale = {
      std::string(safe_file::kChangedOnDisk), "This skill changed on disk. Reload it before saving.",
      "MCP config changed on disk; refresh and try again", "MCP server changed; refresh and try again",
      "MCP server not found; refresh and try again",
      "MCP destination already contains this server; refresh before changing it"};
  EXPECT_TRUE(stale.count(result.value("error", ""))) << to_compact(result);
  return false;
}

// Two engines on one home (the host runs one per profile, so each has its own profile folder)
// save the same skill and switch servers of the same settings files at the same moment: every
// write lands or is refused as stale, and what landed is what the files hold.
TEST(CrashSafetyE2e, TwoEnginesOnOneHomeLoseNoWrite) {
  Home h;
  const auto other_profile = h.dir.path() / "profile-b";
  stdfs::create_directories(other_profile);
  auto a = h.start();
  EngineProcess b({"--home", h.home.string(), "--profile", other_profile.string()});
  // Engine b switches "web" only, so a held "web" is in b's side file.
  auto held_by_b = [&](std::string_view name) {
    return holds(parsed(read_optional(other_profile / "claude-mcp-disabled.json")).value("global", Json()), name);
  };
  constexpr int kRounds = 20;
  uint64_t id = 1;
  int refused = 0;
  for (int round = 0; round < kRounds; ++round, ++id) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The same skill, read by both at the same revision.
    const std::string revision = safe_file::digest(read_file(h.skill));
    const std::string text_a = "engine a, round " + std::to_string(round) + "\n";
    const std::string text_b = "engine b, round " + std::to_string(round) + "\n";
    auto skill = [&](const std::string& text) {
      return Json{{"path", h.skill_dir.string()}, {"text", text}, {"expectedRevision", revision}};
    };
    auto [skill_a, skill_b] = race(a, b, id, "skills.write", skill(text_a), skill(text_b));
    const bool a_saved = landed(skill_a), b_saved = landed(skill_b);
    EXPECT_TRUE(a_saved != b_saved);
    EXPECT_EQ(read_file(h.skill), a_saved ? text_a : b_saved ? text_b : read_file(h.skill));
    refused += !a_saved + !b_saved;

    // Different servers of one file: an edit made on contents the other engine has just
    // replaced would undo that engine's switch.
    struct Pair {
      std::string engine, name_a, name_b;
      std::function<bool(std::string_view)> disabled;
    };
    const Pair pairs[] = {
        {"codex", "docs", "lint", [&](std::string_view n) { return codex_disabled(read_file(h.codex), n); }},
        {"antigravity", "g1", "g2", [&](std::string_view n) { return agy_disabled(read_file(h.agy), n); }},
        {"claude", "files", "web",
         [&](std::string_view n) { return n == "web" ? held_by_b(n) : claude_place(h, n).held; }},
    };
    for (const auto& p : pairs) {
      ++id;
      const bool was_a = p.disabled(p.name_a), was_b = p.disabled(p.name_b);
      auto toggle = [&](const std::string& name, bool disabled) {
        return Json{{"server", {{"name", name}, {"engine", p.engine}, {"scope", "global"}}}, {"enabled", disabled}};
      };
      auto [res_a, res_b] = race(a, b, id, "mcp.toggle", toggle(p.name_a, was_a), toggle(p.name_b, was_b));
      const bool a_done = landed(res_a), b_done = landed(res_b);
      EXPECT_EQ(p.disabled(p.name_a), a_done ? !was_a : was_a) << p.engine << " " << to_compact(res_a);
      EXPECT_EQ(p.disabled(p.name_b), b_done ? !was_b : was_b) << p.engine << " " << to_compact(res_b);
      refused += !a_done + !b_done;
    }
  }
  EXPECT_NE(claude_place(h, "files").live, claude_place(h, "files").held);
  EXPECT_NE(claude_place(h, "web").live, held_by_b("web"));
  std::cout << "two engines: " << kRounds * 4 << " races, " << refused << " writes refused as stale\n";
  EXPECT_EQ(h.temps(), std::vector<stdfs::path>{});
}

}  // namespace
}  // namespace tavik::test
