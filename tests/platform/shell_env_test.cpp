// Login environment capture with fake login shells (small /bin/sh scripts), its parsing, the
// search for agent executables and the overrides every agent child gets.
#include "platform/shell_env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/clock.hpp"
#include "platform/process_checks.hpp"
#include "support/temp_dir.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sets an environment variable for one scope and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string executable(const test::TempDir& dir, const std::string& rel, const std::string& body) {
  const auto path = dir.write(rel, body);
  fs::permissions(path, fs::perms::owner_all);
  return path.string();
}

std::string capture(std::string_view env_entries) {
  using namespace std::string_literals;
  return "__TAVIK_ENV_BEGIN__\0"s + std::string(env_entries) + "__TAVIK_ENV_END__\0"s;
}

TEST(ParseCaptureTest, KeepsPathAndAgentVariablesFromTheLastMarker) {
  using namespace std::string_literals;
  const std::string noise = "Welcome!\n__TAVIK_ENV_BEGIN__\0OPENAI_API_KEY=fake\0"s;
  const std::string entries =
      "PATH=/usr/bin::rel/dir:/opt/x\0"s
      "ANTHROPIC_API_KEY=\0"s            // exported but empty: dropped
      "GEMINI_API_KEY=first\0"s
      "GEMINI_API_KEY=second=with=equals\0"s
      "NOT_KEPT=1\0"s
      "anthropic_api_key=lower\0"s       // names are case-sensitive
      "NOEQUALS\0\0"s
      "GOOGLE_API_KEY=\xff\xfe\0"s       // not UTF-8: skipped
      "ANTHROPIC_BASE_URL=https://x.test/v1\0"s;
  auto env = parse_capture(noise + capture(entries) + "trailing\0junk"s);
  ASSERT_TRUE(env) << env.error().display();
  EXPECT_EQ(env->path, (std::vector<std::string>{"/usr/bin", "/opt/x"}));
  EXPECT_EQ(env->variables, (std::map<std::string, std::string>{
                                {"ANTHROPIC_BASE_URL", "https://x.test/v1"},
                                {"GEMINI_API_KEY", "second=with=equals"}}));
}

TEST(ParseCaptureTest, MarkerFailures) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"", "Missing shell environment marker"},
      {"__TAVIK_ENV_BEGIN__ without its NUL", "Missing shell environment marker"},
      {"__TAVIK_ENV_BEGIN__\0PATH=/bin\0"s, "Incomplete shell environment capture"},
      // An end marker before the last begin marker does not count.
      {"__TAVIK_ENV_END__\0__TAVIK_ENV_BEGIN__\0PATH=/bin\0"s, "Incomplete shell environment capture"},
  };
  for (const auto& c : cases) {
    auto env = parse_capture(c.bytes);
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().display(), c.error);
  }
  auto empty = parse_capture(capture(""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ShellEnvironment{});
}

TEST(CaptureEnvironmentTest, RunsTheShellAsALoginShellAndReadsItsEnvironment) {
  test::TempDir dir;
  ScopedEnv home("HOME", dir.str());
  // A fake login shell: checks its command line, prints noise and a fake marker the way start-up
  // files might, exports what a profile would, then runs the capture script it was given.
  const auto shell = executable(dir, "bin/fakesh", R"SH(#!/bin/sh
[ "$#" -eq 2 ] && [ "$1" = "-ilc" ] || exit 9
echo "profile noise"
printf '__TAVIK_ENV_BEGIN__\0OPENAI_API_KEY=from-noise\0'
export PATH="/usr/bin::relative:/opt/x"
export ANTHROPIC_API_KEY=""
export OPENAI_API_KEY="sk-login"
export GOOGLE_CLOUD_PROJECT="$TERM:$(pwd)"
exec /bin/sh -c "$2"
)SH");
  auto env = capture_environment(shell, 5s);
  ASSERT_TRUE(env) << env.error().display();
  EXPECT_EQ(env->path, (std::vector<std::string>{"/usr/bin", "/opt/x"}));
  EXPECT_EQ(env->variables, (std::map<std::string, std::string>{
                                {"GOOGLE_CLOUD_PROJECT", "dumb:" + dir.str()},
                                {"OPENAI_API_KEY", "sk-login"}}));

  ScopedEnv login_shell("SHELL", shell);
  auto discovered = discover_login_environment(5s);
  ASSERT_TRUE(discovered) << discovered.error().display();
  EXPECT_EQ(*discovered, *env);
}

TEST(CaptureEnvironmentTest, Failures) {
  test::TempDir dir;
  ScopedEnv home("HOME", dir.str());
  struct Case {
    const char* name;
    std::string shell;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"relative shell", "zsh", "Shell must be an absolute executable"},
      {"missing shell", dir.str() + "/no/zsh", Error::io_errno(ENOENT).display()},
      {"no marker", executable(dir, "quiet", "#!/bin/sh\necho hello\n"), "Missing shell environment marker"},
      {"too much output",
       executable(dir, "loud", "#!/bin/sh\nhead -c 1100000 /dev/zero\nexec /bin/sh -c \"$2\"\n"),
       "Login shell environment exceeds byte limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = capture_environment(c.shell, 5s);
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().display(), c.error);
  }
  ScopedEnv no_shell("SHELL", std::nullopt);
  // The default shell may or may not exist here; either way the capture must end in time.
  const auto began = SteadyClock::now();
  (void)discover_login_environment(5s);
  EXPECT_LT(SteadyClock::now() - began, 6s);
}

TEST(CaptureEnvironmentTest, ShellThatNeverExitsIsKilledWithinEightSeconds) {
  test::TempDir dir;
  ScopedEnv home("HOME", dir.str());
  const auto shell = executable(dir, "stuck", "#!/bin/sh\nsleep 60 &\necho $! > bg.pid\nwhile :; do sleep 1; done\n");
  const auto began = SteadyClock::now();
  auto env = capture_environment(shell, 60s);
  const auto took = SteadyClock::now() - began;
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().display(), "Request timed out: login shell environment");
  EXPECT_GE(took, 7900ms);
  EXPECT_LT(took, 10s);
  // Its background job went with the group.
  const auto background = std::stoi(test::read_file(dir.path() / "bg.pid"));
  EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(background); }));
}

TEST(ResolveBinaryTest, RejectsNamesThatAreNotPlainFileNames) {
  for (const std::string& name : std::vector<std::string>{"", "a/b", "../claude", std::string(101, 'c'),
                                                         "-claude", ".claude", "cl aude"}) {
    EXPECT_EQ(resolve_binary(name, ShellEnvironment{}), std::nullopt) << name;
  }
}

TEST(ResolveBinaryTest, SearchesEnginePathThenLoginPathAndSkipsNonExecutables) {
  test::TempDir dir;
  ScopedEnv home("HOME", (dir.path() / "home").string());
  const auto engine_dir = dir.path() / "engine";
  const auto login_dir = dir.path() / "login";
  fs::create_directories(engine_dir);
  fs::create_directories(login_dir / "claude");      // a directory named like the tool
  fs::create_directory_symlink(login_dir / "claude", engine_dir / "claude");  // link to it
  dir.write("engine/codex", "#!/bin/sh\n");                 // no execute bit
  executable(dir, "login/codex", "#!/bin/sh\n");
  executable(dir, "login2/claude", "#!/bin/sh\n");
  ScopedEnv path("PATH", "relative::" + engine_dir.string());
  ShellEnvironment env;
  env.path = {login_dir.string(), (dir.path() / "login2").string()};

  EXPECT_EQ(resolve_binary("codex", env), (login_dir / "codex").string());
  EXPECT_EQ(resolve_binary("claude", env), (dir.path() / "login2/claude").string());
  EXPECT_EQ(resolve_binary("gemini", env), std::nullopt);

  // Found first in the engine's own PATH, as joined rather than canonical.
  fs::create_symlink(login_dir / "codex", engine_dir / "linked");
  ScopedEnv path2("PATH", engine_dir.string() + "/");
  EXPECT_EQ(resolve_binary("linked", env), engine_dir.string() + "/linked");
}

TEST(ResolveBinaryTest, AgyMustLeadIntoTheAntigravityApplication) {
  test::TempDir dir;
  ScopedEnv home("HOME", (dir.path() / "home").string());
  executable(dir, "foreign/agy", "#!/bin/sh\n");
  const auto real = executable(dir, "Apps/Antigravity.app/Contents/Resources/bin/agy", "#!/bin/sh\n");
  fs::create_directories(dir.path() / "linked");
  fs::create_symlink(real, dir.path() / "linked/agy");
  ScopedEnv path("PATH", (dir.path() / "foreign").string() + ":" + (dir.path() / "linked").string());
  EXPECT_EQ(resolve_binary("agy", ShellEnvironment{}), (dir.path() / "linked/agy").string());

  // HOME/.local/bin comes before every PATH directory for agy.
  fs::create_directories(dir.path() / "home/.local/bin");
  fs::create_symlink(real, dir.path() / "home/.local/bin/agy");
  EXPECT_EQ(resolve_binary("agy", ShellEnvironment{}), (dir.path() / "home/.local/bin/agy").string());
}

TEST(ShellEnvironmentTest, ExtraBinDirsInOrder) {
  test::TempDir dir;
  const auto home = dir.path() / "home";
  ScopedEnv home_env("HOME", home.string());
  fs::create_directories(home / ".nvm/versions/node/v20/bin");
  fs::create_directories(home / ".nvm/versions/node/v18");  // no bin: skipped
  const auto h = home.string();
  EXPECT_EQ(extra_bin_dirs(),
            (std::vector<std::string>{h + "/.nvm/current/bin", "/opt/homebrew/bin", "/usr/local/bin",
                                      h + "/.nvm/versions/node/v20/bin", h + "/.local/bin",
                                      h + "/.cargo/bin"}));
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(extra_bin_dirs(), (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin"}));
}

TEST(ShellEnvironmentTest, ChildOverrides) {
  ScopedEnv no_home("HOME", std::nullopt);
  ScopedEnv path("PATH", "/engine/bin:relative::/usr/bin");
  ScopedEnv own_openai("OPENAI_API_KEY", "sk-engine");
  ScopedEnv empty_anthropic("ANTHROPIC_API_KEY", "");
  ScopedEnv no_gemini("GEMINI_API_KEY", std::nullopt);
  ShellEnvironment env;
  env.path = {"/login/bin", "/usr/bin"};
  env.variables = {{"ANTHROPIC_API_KEY", "sk-ant-login"},
                   {"GEMINI_API_KEY", "g-login"},
                   {"OPENAI_API_KEY", "sk-login"}};
  auto overrides = env.child_overrides("/opt/agent/bin/claude");
  ASSERT_TRUE(overrides) << overrides.error().display();
  EXPECT_EQ(*overrides,
            (std::map<std::string, std::string>{
                {"ANTHROPIC_API_KEY", "sk-ant-login"},  // the engine's value is empty
                {"GEMINI_API_KEY", "g-login"},
                {"PATH",
                 "/opt/agent/bin:/login/bin:/usr/bin:/opt/homebrew/bin:/usr/local/bin:/engine/bin:/usr/bin"}}));

  env.path.push_back("/odd:dir");
  auto bad = env.child_overrides("/opt/agent/bin/claude");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Invalid executable search path");
}

}  // namespace
}  // namespace tavik
