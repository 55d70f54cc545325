// Skill front matter and the skill store over a fuzzed "SKILL.md": the front matter values are
// single trimmed lines; the listing finds the skill with the name its front matter gives (or its
// folder's); a read gives the text and its revision; a save with that revision lands and reads
// back; a save with a stale revision is refused and changes nothing.
#include <filesystem>
#include <string>

#include "core/text.hpp"
#include "services/fs.hpp"
#include "services/skills.hpp"
#include "support.hpp"

namespace stdfs = std::filesystem;

namespace {

void check_value(const std::optional<std::string>& value) {
  if (!value) return;
  FUZZ_CHECK(!value->empty());
  for (std::string_view stop : {"\r", "\n", "\xE2\x80\xA8", "\xE2\x80\xA9"})
    FUZZ_CHECK(value->find(stop) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto name = tavik::skills::frontmatter(text, "name");
  check_value(name);
  check_value(tavik::skills::frontmatter(text, "description"));

  const stdfs::path home = tavik::fuzz::scratch() / "skills";
  std::error_code ec;
  stdfs::remove_all(home, ec);
  const stdfs::path dir = home / ".claude/skills/folder";
  tavik::fuzz::write_file(dir / "SKILL.md", text);

  auto store = tavik::SkillStore::create(home.string(), {}, std::nullopt, std::nullopt);
  FUZZ_CHECK(store);
  const auto listed = store->list(std::nullopt);
  FUZZ_CHECK(listed.size() == 1);
  const std::string lossy = tavik::utf8_lossy(text);
  const auto scanned = tavik::skills::frontmatter(tavik::utf16_prefix(lossy, 64'000), "name");
  FUZZ_CHECK(listed[0].name == scanned.value_or("folder"));
  FUZZ_CHECK(tavik::fuzz::valid_utf8(tavik::to_compact(tavik::skills::to_json(listed[0]))));

  auto read = store->read(dir.string());
  FUZZ_CHECK(read);
  FUZZ_CHECK(read->text == lossy);
  FUZZ_CHECK(read->revision == tavik::safe_file::digest(lossy));

  const std::string edited = std::string(text.rbegin(), text.rend()) + "\n";
  FUZZ_CHECK(store->write(dir.string(), edited, read->revision));
  auto again = store->read(dir.string());
  FUZZ_CHECK(again && again->text == tavik::utf8_lossy(edited));
  if (again->revision != read->revision) {
    FUZZ_CHECK(!store->write(dir.string(), "stale", read->revision));
    auto still = store->read(dir.string());
    FUZZ_CHECK(still && still->text == again->text);
  }
  return 0;
}
