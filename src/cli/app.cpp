/*
 * Turns the words after a command path into Args, checking them against the command specs, and
 * turns those Args into the engine's executable, home and profile folders. command_line is the
 * entry a command runs first: it calls parse_args, sets ctx.command so that every later message
 * names the command, and handles --help and --color itself. engine_options then resolves and
 * checks the folders, start_engine launches the engine with them, and result_of and error_code
 * read the engine's replies. fail and usage_error print to standard error and hand back the exit
 * status for the caller to return.
 */
#include "cli/app.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "cli/commands.hpp"

namespace tavik::cli {

namespace {

constexpr const char* kEngineName = "tavik-engine";
constexpr const char* kProfileBelowHome = "/.local/share/tavik-engine/profile";

// On Linux, /proc/self/exe gives this program's path, and the engine is looked for in the same
// folder; when that link cannot be read, the bare name is returned.
std::string beside_self() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return kEngineName;
  return (self.parent_path() / kEngineName).string();
}

// Empty and absolute paths come back as they are; a relative path is resolved against the current
// folder and normalised, and on error it is returned unchanged.
std::string absolute(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

bool make_dirs(const std::string& path) {
  std::error_code ec;
  // Errors here are ignored; the stat below decides, so an existing folder counts as success and a
  // file at the path counts as failure.
  std::filesystem::create_directories(path, ec);
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool global_takes_value(const std::string& name) {
  const OptionSpec* o = nullptr;
  for (const auto& g : global_options())
    if (g.name == name) o = &g;
  // The last spec with that name wins; an unknown name gives false.
  return o && !o->value.empty();
}

namespace {

void gather(const CommandSpec& c, std::vector<const OptionSpec*>& out) {
  // Depth first, with a command's options before its subcommands' options; names that repeat are
  // kept, and find_option decides which spec matches.
  for (const auto& o : c.options) out.push_back(&o);
  for (const auto& s : c.subcommands) gather(s, out);
}

// The commands below `c` (itself included) that take `name`, as "tavik usage daily|weekly".
std::string takers(const CommandSpec& c, const std::string& prefix, const std::string& name) {
  std::vector<std::string> found;
  std::function<void(const CommandSpec&, const std::string&)> visit = [&](const CommandSpec& at, const std::string& p) {
    for (const auto& o : at.options)
      if (o.name == name) found.push_back(p);
    for (const auto& s : at.subcommands) visit(s, p + " " + s.name);
  };
  visit(c, prefix);
  if (found.empty()) return "";
  // Siblings share their parent's words: "tavik usage daily|weekly".
  std::string out = found.front();
  // Example: found "tavik usage daily" and "tavik usage weekly" gives "tavik usage daily|weekly",
  // because only the last word of each later entry is appended.
  for (size_t i = 1; i < found.size(); ++i) out += "|" + found[i].substr(found[i].rfind(' ') + 1);
  return out;
}

}  // namespace

std::expected<Args, ArgsError> parse_args(const std::vector<std::string>& path, const std::vector<std::string>& argv) {
  const CommandSpec* command = find_command(path);
  if (!command) return std::unexpected(ArgsError{"unknown command", path});
  // Every option of the command and of its subcommands is known while the words are split, so
  // that an option's value is never taken for the subcommand.
  std::vector<const OptionSpec*> known;
  gather(*command, known);
  // Global options go after every command option in the list.
  for (const auto& g : global_options()) known.push_back(&g);
  std::vector<std::string> known_names;
  for (const auto* o : known) known_names.push_back(o->name);

  Args args;
  args.path = path;
  const CommandSpec* reached = command;
  bool only_positional = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    std::string word = argv[i];
    // A word is positional after "--", when it is shorter than two characters (so "-" alone
    // counts), or when it does not start with '-'.
    if (only_positional || word.size() < 2 || word[0] != '-') {
      // Only the first positional word, and only before any subcommand is reached, may name a
      // subcommand. Example: in "daily x", "daily" extends the path and "x" is positional, so at
      // most one subcommand word is taken.
      if (args.positional.empty() && reached == command && !only_positional) {
        for (const auto& s : command->subcommands)
          if (s.name == word) reached = &s;
        if (reached != command) {
          args.path.push_back(word);
          continue;
        }
      }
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
    // "=" is split off only for long options; "-x=1" stays a single name.
    if (auto eq = word.find('='); eq != std::string::npos && word.starts_with("--")) {
      name = word.substr(0, eq);
      inline_value = word.substr(eq + 1);
    }
    const OptionSpec* option = find_option(known, name);
    if (!option) return std::unexpected(ArgsError{"unknown option '" + word + "'" + did_you_mean(name, known_names), args.path});
    if (!option->value.empty()) {
      if (inline_value) {
        args.values[name] = *inline_value;
      } else if (i + 1 < argv.size()) {
        // The next word becomes the value even when it starts with '-'. A repeated option keeps
        // its last value.
        args.values[name] = argv[++i];
      } else {
        return std::unexpected(ArgsError{"option " + name + " needs a value", args.path});
      }
    } else {
      if (inline_value) return std::unexpected(ArgsError{"option " + name + " takes no value", args.path});
      args.flags.insert(name);
    }
  }
  // With --help, the scope and choice checks are skipped, so help is shown even when options of
  // another subcommand were given.
  if (args.has("--help")) return args;
  const auto allowed = options_of(*reached);
  std::string root_words = "tavik";
  for (const auto& p : path) root_words += " " + p;
  for (const auto* o : known) {
    // A flag is given when it is in flags, and a valued option is given when it has a value.
    const bool given = o->value.empty() ? args.has(o->name) : args.value(o->name) != nullptr;
    if (!given) continue;
    const OptionSpec* own = find_option(allowed, o->name);
    if (!own) {
      // The option was known only from another subcommand, so the message names the commands that
      // take it.
      const std::string who = takers(*command, root_words, o->name);
      return std::unexpected(ArgsError{"option " + o->name + " is only for '" + who + "'", args.path});
    }
    if (!own->choices.empty()) {
      const std::string& v = *args.value(own->name);
      if (std::find(own->choices.begin(), own->choices.end(), v) == own->choices.end())
        return std::unexpected(ArgsError{"option " + own->name + " takes " + one_of(own->choices) + ", not '" + v + "'" +
                                             did_you_mean(v, own->choices),
                                         args.path});
    }
  }
  return args;
}

std::expected<Args, int> command_line(Context& ctx, const std::vector<std::string>& path,
                                      const std::vector<std::string>& argv) {
  auto name = [](const std::vector<std::string>& p) {
    std::string n = "tavik";
    for (const auto& w : p) n += " " + w;
    return n;
  };
  auto args = parse_args(path, argv);
  if (!args) {
    // The path reached before the error names the command in the usage message.
    ctx.command = name(args.error().path);
    return std::unexpected(usage_error(ctx, args.error().message));
  }
  ctx.command = name(args->path);
  if (args->has("--help")) {
    out(help_text(args->path));
    // An unexpected 0 tells the caller to exit with success once help is printed, without running
    // the command.
    return std::unexpected(0);
  }
  if (const std::string* when = args->value("--color"))
    ctx.term.color = colour_wanted(*when == "always" ? ColorMode::Always : *when == "never" ? ColorMode::Never : ColorMode::Auto,
                                   ctx.term.out_tty);
  return std::move(*args);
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
  struct stat home_st {};
  // The home must be an existing folder, and the message says whether it came from --home or from
  // $HOME.
  if (::stat(o.home.c_str(), &home_st) != 0 || !S_ISDIR(home_st.st_mode))
    return std::unexpected("no such folder: " + o.home + " (the home folder" +
                           (args.value("--home") ? std::string(", --home)") : std::string(", $HOME)")));
  if (const std::string* profile = args.value("--profile")) {
    o.profile = absolute(*profile);
  } else {
    // Example: home /h gives /h/.local/share/tavik-engine/profile.
    o.profile = o.home + kProfileBelowHome;
  }
  // The profile folder is created when missing; only failing to end up with a folder is an error.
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

// On failure the error is already printed and nullptr is returned, so callers must check for it
// before use.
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
    // "result" wins even when "error" is also present.
    if (auto it = reply.find("result"); it != reply.end()) return *it;
    if (auto it = reply.find("error"); it != reply.end() && it->is_object()) {
      const std::string code = text_of(*it, "code");
      const std::string message = text_of(*it, "message");
      // Code "E1" with message "bad" gives "bad (E1)"; an empty message gives just the code. An
      // "error" that is not an object falls through to the generic text.
      return std::unexpected(message.empty() ? code : message + " (" + code + ")");
    }
  }
  return std::unexpected("the engine sent a reply this program does not understand");
}

std::string error_code(const Json& reply) {
  // Empty when the reply is not an object or carries no "error".
  if (!reply.is_object()) return "";
  auto it = reply.find("error");
  return it != reply.end() ? text_of(*it, "code") : "";
}

std::string agent_title(const std::string& agent) {
  if (agent == "claude") return "Claude Code";
  if (agent == "codex") return "Codex";
  if (agent == "antigravity") return "Antigravity";
  // Names other than the three agents are returned unchanged.
  return agent;
}

bool is_agent(const std::string& name) {
  for (const auto& a : kAgents)
    if (a == name) return true;
  return false;
}

}  // namespace tavik::cli
