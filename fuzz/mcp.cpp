// The MCP store over fuzzed agent files: the Codex TOML section editor and the JSON settings
// writers. The input is a series of parts, each opened by a line "@<n>" that names one of the six
// files the store reads (n from 0 to 5, as in kFiles) and holding that file's text ("@PROJECT@"
// stands for the project folder); then every server of the listing whose identity is unique is
// switched to the other state. A switch that succeeds must show in the next listing with nothing
// else changed, and leave every JSON file that parsed before still parsing. The Codex editor is
// also checked on its own: setting a state twice gives the text of setting it once.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "services/mcp.hpp"
#include "support.hpp"

using tavik::Json;
namespace stdfs = std::filesystem;

namespace {

const char* const kFiles[] = {".claude.json", "profile/claude-mcp-disabled.json", "project/.mcp.json",
                              ".codex/config.toml", ".gemini/config/mcp_config.json",
                              "project/.agents/mcp_config.json"};

std::string identity(const Json& record) {
  Json key = Json::object();
  for (const char* k : {"name", "engine", "scope", "projectPath"})
    if (record.contains(k)) key[k] = record[k];
  return tavik::to_compact(key);
}

std::vector<std::string> sorted_dumps(const Json& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(tavik::to_compact(r));
  std::sort(out.begin(), out.end());
  return out;
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const stdfs::path home = tavik::fuzz::scratch() / "mcp";
  std::error_code ec;
  stdfs::remove_all(home, ec);
  stdfs::create_directories(home / "profile");
  stdfs::create_directories(home / "project");
  const std::string project = (home / "project").string();

  std::map<std::string, std::string> written;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto opens_part = [&](size_t at) {
    return (at == 0 || input[at - 1] == '\n') && at + 1 < input.size() && input[at] == '@' &&
           input[at + 1] >= '0' && input[at + 1] <= '5' && (at + 2 == input.size() || input[at + 2] == '\n');
  };
  for (size_t at = 0; at < input.size(); ++at) {
    if (!opens_part(at)) continue;
    const std::string file = kFiles[input[at + 1] - '0'];
    const size_t begin = std::min(at + 3, input.size());
    size_t end = begin;
    while (end < input.size() && !opens_part(end)) ++end;
    std::string text(input.substr(begin, end - begin));
    replace_all(text, "@PROJECT@", project);
    tavik::fuzz::write_file(home / file, text);
    written[file] = text;
    at = end - 1;
  }

  if (auto it = written.find(".codex/config.toml"); it != written.end()) {
    for (const char* name : {"a", "srv", "x.y"})
      for (bool on : {false, true}) {
        auto once = tavik::mcp::codex_enabled(it->second, name, on);
        if (!once) continue;
        auto twice = tavik::mcp::codex_enabled(*once, name, on);
        FUZZ_CHECK(twice && *twice == *once);
      }
  }

  auto store = tavik::McpStore::create(home.string(), (home / "profile").string(), {project});
  FUZZ_CHECK(store);
  auto listed = store->list();
  if (!listed) return 0;
  std::map<std::string, int> seen;
  for (const auto& r : *listed) ++seen[identity(r)];

  Json current = *listed;
  for (size_t i = 0; i < listed->size() && i < 8; ++i) {
    const Json& record = (*listed)[i];
    if (seen[identity(record)] != 1) continue;
    auto parsed_before = [&] {
      std::vector<bool> ok;
      for (const char* f : kFiles) {
        auto bytes = tavik::fuzz::read_file(home / f);
        ok.push_back(bytes && tavik::try_parse_json(*bytes).has_value());
      }
      return ok;
    }();
    const bool on = record["disabled"].get<bool>();
    auto before = store->list();
    FUZZ_CHECK(before);
    if (!store->set_enabled(record, on)) continue;
    auto after = store->list();
    FUZZ_CHECK(after);
    // The switched record shows its new state; every other record is as it was.
    Json expected = Json::array();
    bool found = false;
    for (auto r : *before) {
      if (identity(r) == identity(record)) {
        FUZZ_CHECK(!found);
        found = true;
        r["disabled"] = !on;
      }
      expected.push_back(std::move(r));
    }
    FUZZ_CHECK(found);
    if (sorted_dumps(expected) != sorted_dumps(*after)) {
      std::fprintf(stderr, "switched %s to %d\nbefore: %s\nafter: %s\n", identity(record).c_str(), on,
                   tavik::to_compact(*before).c_str(), tavik::to_compact(*after).c_str());
      FUZZ_CHECK(false);
    }
    for (size_t f = 0; f < std::size(kFiles); ++f) {
      if (!parsed_before[f] || std::string_view(kFiles[f]).ends_with(".toml")) continue;
      auto bytes = tavik::fuzz::read_file(home / kFiles[f]);
      FUZZ_CHECK(bytes && tavik::try_parse_json(*bytes));
    }
  }
  return 0;
}
