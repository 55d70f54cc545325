// usage.stats through the engine binary on a generated realistic home (four months of Claude Code
// and Codex logs: streamed messages, sidechains, sub-agent logs, resumed sessions copying earlier
// lines, torn lines, long-context requests), day by day against the figures the generator worked
// out itself and against the peer usage tool (ccusage, installed by scripts/install-usage-peer)
// run on the same home with its offline prices.
//
// Printed: for each of the 30 days, the engine's, the generator's and the peer's tokens and cost;
// then how many days the engine equals the generator (target: all, for both agents) and how many
// days its cost is within 1% of the peer's (target: all).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "engine_timing.hpp"
#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"
#include "support/usage_home.hpp"

namespace {

namespace fs = std::filesystem;
using tavik::Json;

std::string peer_binary() {
  if (const char* bin = std::getenv("TAVIK_CCUSAGE_BIN")) return bin;
  const char* home = std::getenv("HOME");
  const char* cache = std::getenv("TAVIK_PEER_CACHE");
  const fs::path launcher = (cache ? fs::path(cache) : fs::path(home ? home : "/") / ".cache/tavik-peers") / "bin/ccusage";
  std::error_code ec;
  return fs::exists(launcher, ec) ? launcher.string() : std::string();
}

double tokens(const Json& day) {
  return day["input"].get<double>() + day["output"].get<double>() + day["cacheWrite"].get<double>() +
         day["cacheRead"].get<double>() + day["reasoning"].get<double>();
}

}  // namespace

int main() {
  // TAVIK_AGREEMENT_DIR keeps the generated home there, to look at it afterwards.
  tavik::test::TempDir temp;
  const char* keep = std::getenv("TAVIK_AGREEMENT_DIR");
  const fs::path base = keep && *keep ? fs::path(keep) : temp.path();
  const fs::path home = base / "home";
  fs::create_directories(base / "profile");
  tavik::test::UsageHomeShape shape;
  shape.now_ms = static_cast<int64_t>(tavik::now_ms());
  shape.seed = 2025;
  const tavik::test::UsageHome generated = tavik::test::generate_usage_home(home, shape);
  std::printf("usage agreement: %zu Claude logs (%.1f MB, %d resumed, %d sub-agent logs, %d torn lines, %d long-context "
              "requests), %zu Codex rollouts (%.1f MB)\n",
              generated.claude_files.size(), static_cast<double>(generated.claude_bytes) / 1e6, generated.resumed,
              generated.subagent_files, generated.torn_lines, generated.long_context_requests, generated.codex_files.size(),
              static_cast<double>(generated.codex_bytes) / 1e6);

  tavik::test::EngineProcess engine({"--home", home.string(), "--profile", (base / "profile").string()}, {},
                                    {"CLAUDE_CONFIG_DIR", "CODEX_HOME"});
  std::map<std::string, Json> stats;
  uint64_t id = 1;
  for (const char* agent : {"claude", "codex"}) {
    Json reply;
    tavik::bench::timed_request(engine, id++, "usage.stats", Json{{"engine", agent}}, &reply);
    stats[agent] = reply["result"];
  }

  std::map<std::string, Json> peer_days;
  const std::string peer = peer_binary();
  if (peer.empty()) {
    std::printf("  peer: ccusage is not installed (scripts/install-usage-peer); only the generator is compared\n");
  } else {
    auto run = tavik::test::run_command({peer, "claude", "daily", "--json", "--offline"}, "", home.string(),
                                        {{"HOME", home.string()}, {"CLAUDE_CONFIG_DIR", (home / ".claude").string()}, {"NO_COLOR", "1"}});
    if (!run || run->status != 0) {
      std::printf("  peer: ccusage failed (%s)\n", run ? run->err.c_str() : "time-out");
    } else if (auto parsed = tavik::try_parse_json(run->out); parsed && parsed->contains("daily")) {
      for (const Json& d : (*parsed)["daily"]) peer_days[d.value("date", "")] = d;
    } else {
      std::printf("  peer: no daily report in its output: %.300s\n", run->out.c_str());
    }
  }

  int equal_days[2] = {0, 0}, peer_close = 0, peer_compared = 0;
  for (int k = 0; k < 2; ++k) {
    const char* agent = k == 0 ? "claude" : "codex";
    const auto& expected = k == 0 ? generated.claude_days : generated.codex_days;
    std::printf("\n  %s, day by day: engine tokens / generator tokens%s\n", agent,
                k == 0 && !peer_days.empty() ? "; engine cost / generator cost / peer cost" : "");
    for (const Json& day : stats[agent]["daily"]) {
      const std::string date = day["date"];
      const auto it = expected.find(date);
      const tavik::test::DayFigures none;
      const auto& want = it == expected.end() ? none : it->second;
      const double want_tokens = want.input + want.output + want.cache_write + want.cache_read + want.reasoning;
      const bool same = tokens(day) == want_tokens && day["msgs"] == want.messages &&
                        (k == 1 || std::fabs(day["cost"].get<double>() - want.cost) <= 1e-9 * (1 + want.cost));
      equal_days[k] += same;
      std::printf("    %s  %12.0f %12.0f", date.c_str(), tokens(day), want_tokens);
      if (k == 0) {
        std::printf("  %9.2f %9.2f", day["cost"].get<double>(), want.cost);
        if (auto p = peer_days.find(date); p != peer_days.end()) {
          const double peer_cost = p->second.value("totalCost", 0.0);
          const bool close = std::fabs(peer_cost - day["cost"].get<double>()) <= 0.01 * std::max(peer_cost, 1e-9);
          peer_close += close;
          ++peer_compared;
          std::printf(" %9.2f%s", peer_cost, close ? "" : "  (off by more than 1%)");
        } else if (!peer_days.empty() && want.messages > 0) {
          ++peer_compared;
          std::printf("   (no day in the peer's report)");
        }
      }
      std::printf("%s\n", same ? "" : "  DIFFERENT");
    }
  }
  std::printf("\n  engine equals the generator: Claude %d of 30 days, Codex %d of 30 days\n", equal_days[0], equal_days[1]);
  if (!peer_days.empty())
    std::printf("  engine cost within 1%% of the peer's: %d of %d days\n", peer_close, peer_compared);
  return equal_days[0] == 30 && equal_days[1] == 30 ? 0 : 1;
}
