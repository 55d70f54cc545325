/*
 * Checks the typed parameters of host requests. Each helper finds its key with member, checks the
 * JSON type and size, and returns the value or a message error with one of a few fixed texts. The
 * string helpers share one acceptance rule, and executable adds a filesystem check on top of
 * string.
 */
#include "engine/params.hpp"

#include <sys/stat.h>

#include <array>

namespace tavik::params {

namespace {

constexpr std::string_view kMissingString = "Missing or invalid string parameter";
constexpr std::string_view kInvalidOptional = "Invalid optional string parameter";
constexpr std::string_view kMissingBoolean = "Missing boolean parameter";

// Shared by string and optional: caps the length at kMaxStringBytes and refuses any embedded NUL
// byte.
bool acceptable(const std::string& s) {
  return s.size() <= kMaxStringBytes && s.find('\0') == std::string::npos;
}

}  // namespace

Result<std::string> string(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  if (!v || !v->is_string()) return fail_message(std::string(kMissingString));
  const auto& s = v->get_ref<const std::string&>();
  // An empty string fails as if it were missing, while optional accepts "".
  if (s.empty() || !acceptable(s)) return fail_message(std::string(kMissingString));
  return s;
}

Result<std::optional<std::string>> optional(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  // Null and absence both give nullopt, so a client may send either to leave the value unset.
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return fail_message(std::string(kInvalidOptional));
  const auto& s = v->get_ref<const std::string&>();
  if (!acceptable(s)) return fail_message(std::string(kInvalidOptional));
  return std::optional<std::string>(s);
}

Result<bool> optional_bool(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  // Only absence means false; null is not a boolean and fails.
  if (!v) return false;
  if (!v->is_boolean()) return fail_message(std::string(kMissingBoolean));
  return v->get<bool>();
}

Result<bool> required_bool(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  if (!v || !v->is_boolean()) return fail_message(std::string(kMissingBoolean));
  return v->get<bool>();
}

Result<std::string> executable(const Json& params) {
  auto path = string(params, "executable");
  if (!path) return path;
  struct stat st {};
  // Since string refuses "", front() is defined here; stat follows links, so a link to a regular
  // file passes.
  if (path->front() != '/' || ::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail_message(std::string(kInvalidExecutable));
  return path;
}

bool valid_mode(std::string_view engine, std::string_view mode) {
  static constexpr std::array<std::string_view, 4> claude = {"plan", "bypass", "approve", "acceptEdits"};
  static constexpr std::array<std::string_view, 3> codex = {"workspace-write", "read-only", "bypass"};
  static constexpr std::array<std::string_view, 3> antigravity = {"plan", "accept-edits", "bypass"};
  auto contains = [&](const auto& list) {
    for (auto m : list)
      if (m == mode) return true;
    return false;
  };
  // For example, "bypass" passes for all three engines, but "plan" fails for "codex".
  if (engine == "claude") return contains(claude);
  if (engine == "codex") return contains(codex);
  if (engine == "antigravity") return contains(antigravity);
  // Any other engine name fails for every mode.
  return false;
}

}  // namespace tavik::params
