#include "platform/shell_env.hpp"

namespace tavik {

namespace {
constexpr std::string_view kNotBuilt = "Login shell environment capture not built yet";
}

Result<std::map<std::string, std::string>> ShellEnvironment::child_overrides(std::string_view) const {
  return fail_message(std::string(kNotBuilt));
}

Result<ShellEnvironment> discover_login_environment(std::chrono::milliseconds) {
  return fail_message(std::string(kNotBuilt));
}

Result<ShellEnvironment> capture_environment(std::string_view, std::chrono::milliseconds) {
  return fail_message(std::string(kNotBuilt));
}

Result<ShellEnvironment> parse_capture(std::string_view) { return fail_message(std::string(kNotBuilt)); }

std::vector<std::string> extra_bin_dirs() { return {}; }

std::optional<std::string> resolve_binary(std::string_view, const ShellEnvironment&) { return std::nullopt; }

}  // namespace tavik
