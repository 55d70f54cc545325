/*
 * Finds the real agent executables: a variable names one directly, otherwise the cache folder's
 * bin is searched, and only a regular file this process may execute counts.
 */
#include "support/real_agents.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace tavik::test {

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::filesystem::path cache_folder() {
  if (auto cache = env("TAVIK_AGENT_CACHE"); !cache.empty()) return cache;
  std::string home = env("HOME");
  // Without HOME, the password entry of the real user gives the home; if that also fails the cache
  // path stays relative.
  if (home.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
  }
  return std::filesystem::path(home) / ".cache" / "tavik-agents";
}

std::optional<std::string> find(const char* variable, const char* name) {
  std::filesystem::path path = env(variable);
  if (path.empty()) path = cache_folder() / "bin" / name;
  std::error_code ec;
  // A relative path resolves against the current working directory here.
  path = std::filesystem::absolute(path, ec);
  if (ec || !std::filesystem::is_regular_file(path, ec)) return std::nullopt;  // follows links
  if (::access(path.c_str(), X_OK) != 0) return std::nullopt;
  return path.string();
}

}  // namespace

std::optional<std::string> real_claude() { return find("TAVIK_CLAUDE_BIN", "claude"); }
std::optional<std::string> real_codex() { return find("TAVIK_CODEX_BIN", "codex"); }

}  // namespace tavik::test
