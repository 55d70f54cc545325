// The history text operations and the transcript readers. The text operations run on the input
// and keep valid text valid (and trimmed where they trim); then the input becomes the log of a
// Claude Code, a Codex or an Antigravity session (one per input, picked from its bytes), paged
// backwards to its start: every cursor lies before the last, every page renders as valid text,
// and the listing does too.
#include <array>
#include <filesystem>
#include <string>

#include "core/text.hpp"
#include "services/history.hpp"
#include "support.hpp"

namespace stdfs = std::filesystem;
namespace history = tavik::history;

namespace {

constexpr const char* kSession = "0199aaaa-bbbb-4ccc-8ddd-eeeeffff0000";

void check_text(std::string_view input, const std::string& out, bool trimmed) {
  if (tavik::fuzz::valid_utf8(input)) FUZZ_CHECK(tavik::fuzz::valid_utf8(out));
  if (trimmed) FUZZ_CHECK(tavik::trim(out) == out);
}

void page_through(const history::HistoryRoots& roots, std::string_view engine) {
  std::optional<uint64_t> cursor;
  for (int pages = 0; pages < 64; ++pages) {
    auto page = history::load_transcript_page(roots, engine, std::nullopt, kSession, cursor);
    FUZZ_CHECK(page);
    FUZZ_CHECK(tavik::fuzz::valid_utf8(tavik::to_compact(page->blocks)));
    if (!page->before) return;
    FUZZ_CHECK(!cursor || *page->before < *cursor);
    cursor = page->before;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_text(input, history::strip_system(input), true);
  check_text(input, history::clean_codex(input), true);
  check_text(input, history::agy_user(input), true);
  (void)history::text_stamp(input);
  if (tavik::fuzz::valid_utf8(input)) {
    const std::string key = history::claude_project_key(input);
    FUZZ_CHECK(tavik::fuzz::valid_utf8(key));
    for (const auto& name : history::claude_project_names(input)) FUZZ_CHECK(tavik::fuzz::valid_utf8(name));
  }

  const stdfs::path home = tavik::fuzz::scratch() / "history";
  std::error_code ec;
  stdfs::remove_all(home, ec);
  const std::string engine = std::array{"claude", "codex", "antigravity"}[tavik::fuzz::pick(input, 3)];
  if (engine == "claude")
    tavik::fuzz::write_file(home / ".claude/projects/-work-proj" / (std::string(kSession) + ".jsonl"), input);
  else if (engine == "codex")
    tavik::fuzz::write_file(home / ".codex/sessions/2025/03/01" /
                                (std::string("rollout-2025-03-01T10-00-00-") + kSession + ".jsonl"),
                            input);
  else
    tavik::fuzz::write_file(home / ".gemini/antigravity-cli/brain" / kSession / ".system_generated/logs/transcript.jsonl",
                            input);
  auto roots = history::HistoryRoots::from_home(home.string());
  FUZZ_CHECK(roots);
  page_through(*roots, engine);
  if (engine != "antigravity") {
    auto listed = history::list_sessions(*roots, engine, std::nullopt);
    FUZZ_CHECK(listed && listed->size() == 1);
    FUZZ_CHECK(tavik::fuzz::valid_utf8(tavik::to_compact(*listed)));
  }
  return 0;
}
