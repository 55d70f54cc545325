// skills.list and mcp.list through the service router on a generated home holding 500 skills
// and 500 MCP servers spread over every file format the stores read.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/services.hpp"
#include "support/temp_dir.hpp"

namespace {

using tavik::Json;
using tavik::test::TempDir;

constexpr int kSkills = 500;

// Built once through generated(); tmp is declared first so the folder exists before the path
// strings below are derived from it.
struct GeneratedHome {
  TempDir tmp;
  std::string home = (tmp.path() / "home").string();
  std::string profile = (tmp.path() / "profile").string();
  std::string project = (tmp.path() / "project").string();

  GeneratedHome() {
    tmp.write("project/.git/HEAD", "ref: main\n");
    for (int i = 0; i < kSkills; ++i) {
      // Odd indices go under .claude and even ones under .codex, so each skill root gets 250 of
      // the kSkills entries.
      const std::string root = i % 2 ? "home/.claude/skills/" : "home/.codex/skills/";
      tmp.write(root + "skill-" + std::to_string(i) + "/SKILL.md",
                "---\nname: Skill " + std::to_string(i) + "\ndescription: Does thing number " +
                    std::to_string(i) + "\n---\n# Skill\n" + std::string(2000, 'x') + "\n");
    }
    // Returns an object keyed server-from through server-(from+count-1), e.g. servers(450, 50, …)
    // gives server-450 to server-499; remote entries are HTTP URLs carrying credentials, the
    // others npx commands with an env block.
    auto servers = [](int from, int count, bool remote) {
      Json out = Json::object();
      for (int i = from; i < from + count; ++i) {
        const std::string name = "server-" + std::to_string(i);
        out[name] = remote ? Json{{"type", "http"}, {"url", "https://user:pw@mcp" + std::to_string(i) + ".example.com/v1?key=s"}}
                           : Json{{"command", "npx"}, {"args", {"-y", name}}, {"env", {{"TOKEN", "secret"}}}};
      }
      return out;
    };
    // 150 global + 100 local + 100 project (.mcp.json) + 100 Codex + 50 Antigravity = 500.
    Json claude = {{"mcpServers", servers(0, 150, true)},
                   {"projects", {{project, {{"mcpServers", servers(150, 100, false)},
                                            {"disabledMcpjsonServers", {"server-260"}}}}}}};
    // The project entry is keyed by the project's path; server-260, named in
    // disabledMcpjsonServers, falls in the 250–349 range written to .mcp.json below.
    tmp.write("home/.claude.json", tavik::to_pretty(claude) + "\n");
    tmp.write("project/.mcp.json", tavik::to_pretty(Json{{"mcpServers", servers(250, 100, false)}}) + "\n");
    std::string toml = "model = \"o3\"\n";
    // Every index divisible by 3 (351, 354, …) is written with enabled = false.
    for (int i = 350; i < 450; ++i)
      toml += "\n[mcp_servers.server-" + std::to_string(i) + "]\ncommand = \"npx\"\nargs = [\"-y\"]\n" +
              (i % 3 ? "" : "enabled = false\n") + "[mcp_servers.server-" + std::to_string(i) + ".env]\nKEY = \"v\"\n";
    tmp.write("home/.codex/config.toml", toml);
    tmp.write("home/.gemini/config/mcp_config.json",
              tavik::to_pretty(Json{{"mcpServers", servers(450, 50, false)}}) + "\n");
    std::filesystem::create_directories(profile);
  }
};

// A function-local static, so the tree is written on first use and shared by both benchmarks.
GeneratedHome& generated() {
  static GeneratedHome home;
  return home;
}

// Registers the project folder with the host; a failed or empty reply aborts the run rather than
// timing a misconfigured host.
void configured(tavik::ServiceHost& host) {
  auto r = host.dispatch("services.configure", Json{{"projectDirs", {generated().project}}});
  if (!r || !*r) std::abort();
}

void BM_SkillsList(benchmark::State& state) {
  // The host is built and configured outside the timed loop, so only the dispatch is measured.
  tavik::ServiceHost host(generated().home, generated().profile);
  configured(host);
  const Json params = {{"cwd", generated().project}};
  for (auto _ : state) {
    auto r = host.dispatch("skills.list", params);
    if (!r || !*r || (**r).size() != kSkills) state.SkipWithError("skills.list did not list every skill");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SkillsList)->Unit(benchmark::kMillisecond);

void BM_McpList(benchmark::State& state) {
  tavik::ServiceHost host(generated().home, generated().profile);
  configured(host);
  const Json params = Json::object();
  for (auto _ : state) {
    auto r = host.dispatch("mcp.list", params);
    // 500 counts every source written above, the disabled servers included, so a listing that
    // drops them fails this check.
    if (!r || !*r || (**r).size() != 500) state.SkipWithError("mcp.list did not list every server");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_McpList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
