// The usage log parse. The input is read as a Claude Code, a Codex or an Antigravity log (one per
// input, picked from its bytes; entries carry finite, non-negative figures, and merging keeps
// every message), and as the rate-limit caches other tools leave; the statistics and the account
// usage must come out as valid JSON text.
#include <array>
#include <cmath>
#include <filesystem>
#include <string>

#include "services/usage.hpp"
#include "support.hpp"

namespace stdfs = std::filesystem;
namespace usage = tavik::usage;

namespace {

constexpr int64_t kMarch15 = 1'741'996'800'000;  // 2025-03-15T00:00:00Z, near the fixtures' dates

void check_entries(const usage::ParsedFile& parsed) {
  for (const auto& e : parsed.entries)
    for (double figure : {e.input, e.output, e.cache_write_5m, e.cache_write_1h, e.cache_read, e.reasoning})
      FUZZ_CHECK(std::isfinite(figure) && figure >= 0);
  auto merged = usage::merge(parsed.entries);
  int64_t messages = 0, before = 0;
  for (const auto& e : parsed.entries) before += e.messages;
  for (const auto& e : merged) messages += e.messages;
  FUZZ_CHECK(messages == before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int64_t now = kMarch15;
  const std::string input(reinterpret_cast<const char*>(data), size);
  (void)usage::tier(input);
  (void)usage::project(input);

  const stdfs::path home = tavik::fuzz::scratch() / "usage";
  std::error_code ec;
  stdfs::remove_all(home, ec);
  const stdfs::path claude_log = home / ".claude/projects/-work-proj/0199aaaa-bbbb-4ccc-8ddd-eeeeffff0000.jsonl";
  const stdfs::path codex_log = home / ".codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-0199aaaa-bbbb-4ccc-8ddd-eeeeffff0000.jsonl";
  for (const auto& path : {claude_log, codex_log, home / "profile/gemini-usage.jsonl",
                           home / ".claude/plugins/oh-my-claudecode/.usage-cache-anthropic.json",
                           home / ".claude/hud/cache/usage.json"})
    tavik::fuzz::write_file(path, input);

  const char* engine = std::array{"claude", "codex", "antigravity"}[tavik::fuzz::pick(input, 3)];
  if (engine != std::string_view("antigravity"))
    check_entries(usage::parse_file(engine == std::string_view("claude") ? claude_log : codex_log, engine));

  auto roots = tavik::history::HistoryRoots::from_home(home.string());
  FUZZ_CHECK(roots);
  usage::UsageCache cache;
  auto stats = usage::compute_usage_stats_cached(cache, *roots, (home / "profile").string(), engine, now);
  FUZZ_CHECK(stats);
  FUZZ_CHECK(tavik::fuzz::valid_utf8(tavik::to_compact(*stats)));
  FUZZ_CHECK(tavik::fuzz::valid_utf8(tavik::to_compact(usage::account_usage(*roots, now))));
  return 0;
}
