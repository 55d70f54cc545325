#include "cli/app.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tavik::cli {

namespace {

constexpr const char* kEngineName = "tavik-engine";
constexpr const char* kProfileBelowHome = "/.local/share/tavik-engine/profile";

std::string beside_self() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return kEngineName;
  return (self.parent_path() / kEngineName).string();
}

std::string absolute(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

bool make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::expected<Args, std::string> parse_args(const std::vector<std::string>& argv, const std::set<std::string>& valued,
                                            const std::set<std::string>& flags) {
  Args args;
  bool only_positional = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    std::string word = argv[i];
    if (only_positional || word.size() < 2 || word[0] != '-') {
      args.positional.push_back(word);
      continue;
    }
    if (word == "--") {
      only_positional = true;
      continue;
    }
    if (word == "-h") word = "--help";
    std::string name = word;
    std::optional<std::string> inline_value;
    if (auto eq = word.find('='); eq != std::string::npos && word.starts_with("--")) {
      name = word.substr(0, eq);
      inline_value = word.substr(eq + 1);
    }
    const bool takes_value = valued.count(name) > 0 || kGlobalValued.count(name) > 0;
    if (takes_value) {
      if (inline_value) {
        args.values[name] = *inline_value;
      } else if (i + 1 < argv.size()) {
        args.values[name] = argv[++i];
      } else {
        return std::unexpected("option " + name + " needs a value");
      }
    } else if (flags.count(name) > 0 || name == "--help") {
      if (inline_value) return std::unexpected("option " + name + " takes no value");
      args.flags.insert(name);
    } else {
      return std::unexpected("unknown option '" + word + "'");
    }
  }
  return args;
}

std::expected<EngineOptions, std::string> engine_options(const Args& args) {
  EngineOptions o;
  o.executable = args.value("--engine") ? absolute(*args.value("--engine")) : beside_self();
  if (const std::string* home = args.value("--home")) {
    o.home = absolute(*home);
  } else if (const char* env = std::getenv("HOME"); env && *env == '/') {
    o.home = env;
  } else {
    return std::unexpected("HOME is not set to an absolute path; pass --home DIR");
  }
  if (const std::string* profile = args.value("--profile")) {
    o.profile = absolute(*profile);
  } else {
    o.profile = o.home + kProfileBelowHome;
  }
  if (!make_dirs(o.profile)) return std::unexpected("cannot create the profile folder " + o.profile);
  return o;
}

int fail(const Context& ctx, const std::string& message, int status) {
  err(ctx.command + ": " + message + "\n");
  return status;
}

int usage_error(const Context& ctx, const std::string& message) {
  err(ctx.command + ": " + message + "\nRun '" + ctx.command + " --help' for usage.\n");
  return kExitUsage;
}

std::unique_ptr<EngineLink> start_engine(const Context& ctx) {
  auto link = EngineLink::start(ctx.engine);
  if (!link) {
    fail(ctx, link.error());
    return nullptr;
  }
  return std::move(*link);
}

std::expected<Json, std::string> result_of(const Json& reply) {
  if (reply.is_object()) {
    if (auto it = reply.find("result"); it != reply.end()) return *it;
    if (auto it = reply.find("error"); it != reply.end() && it->is_object()) {
      const std::string code = text_of(*it, "code");
      const std::string message = text_of(*it, "message");
      return std::unexpected(message.empty() ? code : message + " (" + code + ")");
    }
  }
  return std::unexpected("the engine sent a reply this program does not understand");
}

std::string agent_title(const std::string& agent) {
  if (agent == "claude") return "Claude Code";
  if (agent == "codex") return "Codex";
  if (agent == "antigravity") return "Antigravity";
  return agent;
}

bool is_agent(const std::string& name) {
  for (const auto& a : kAgents)
    if (a == name) return true;
  return false;
}

}  // namespace tavik::cli
