// `make run` as a new user meets it: standard output carries the engine's frames only, and bad
// paths are refused before anything is built or created.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/engine_process.hpp"

namespace tavik::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The checkout and the build folder of this test's engine.
fs::path source_dir() { return fs::path(fixture_source("")).parent_path().parent_path().parent_path(); }
// The folder holding the engine binary under test, handed to make as BUILD_DIR.
std::string build_dir() { return fs::path(engine_binary()).parent_path().string(); }

// The outer make's job server is not ours to share.
const std::vector<std::string> kMakeVariables = {"MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES"};

// Runs `make run` in the checkout with BUILD_DIR first and each case's variables after it, in
// `cwd`, with the given environment, waiting up to 300 seconds.
std::optional<CommandResult> make_run(const std::string& cwd, std::vector<std::string> variables,
                                      std::map<std::string, std::string> env, std::vector<std::string> unset,
                                      std::string_view input) {
  std::vector<std::string> argv{"make", "--no-print-directory", "-C", source_dir().string(), "run",
                                "BUILD_DIR=" + build_dir()};
  argv.insert(argv.end(), variables.begin(), variables.end());
  // The outer make's variables are added to the caller's list, so a case that unsets HOME still
  // has them unset too.
  unset.insert(unset.end(), kMakeVariables.begin(), kMakeVariables.end());
  return run_command(argv, input, cwd, std::move(env), std::move(unset), 300s);
}

TEST(MakeRun, StandardOutputCarriesOnlyFrames) {
  TempDir dir;
  fs::create_directories(dir.path() / "home");
  // HOME is a fresh empty folder and PROFILE_DIR a path not yet created; standard input carries
  // one newline-terminated engine.hello frame.
  auto result = make_run(dir.str(), {"PROFILE_DIR=" + (dir.path() / "profile").string()},
                         {{"HOME", (dir.path() / "home").string()}}, {}, R"({"id":1,"method":"engine.hello"})" "\n");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 0) << result->err;
  // The whole of standard output is compared, so any line make itself printed there would fail the
  // test.
  EXPECT_EQ(result->out,
            R"({"id":1,"result":{"protocolVersion":1,"engineVersion":"0.2.2","capabilities":["agents","services"]}})"
            "\n");
  // The run has to create the profile folder it was given.
  EXPECT_TRUE(fs::is_directory(dir.path() / "profile"));
}

TEST(MakeRun, BadPathsAreRefusedBeforeAnythingIsCreated) {
  TempDir dir;
  // Names that cannot clash with anything in the checkout.
  const std::string relative = "make-run-test-" + std::to_string(::getpid());
  const std::string home_message =
      "make run: HOME is unset or not an absolute path; set it to your home directory: HOME=/path/to/home make run\n";
  const std::string profile_message =
      "make run: PROFILE_DIR is empty or not an absolute path; set it to the engine's profile folder: make run "
      "PROFILE_DIR=/path/to/profile\n";
  const std::string home = (dir.path() / "home").string();
  fs::create_directories(home);
  struct Case {
    const char* name;
    std::vector<std::string> variables;
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    std::string message;
  };
  // Each case breaks exactly one path: a relative or empty PROFILE_DIR, or a relative or unset
  // HOME. Its message only has to begin standard error.
  const Case cases[] = {
      {"relative_profile", {"PROFILE_DIR=" + relative}, {{"HOME", home}}, {}, profile_message},
      {"empty_profile", {"PROFILE_DIR="}, {{"HOME", home}}, {}, profile_message},
      {"relative_home", {}, {{"HOME", relative}}, {}, home_message},
      {"unset_home", {}, {}, {"HOME"}, home_message},
  };
  // /.local may already exist on this machine, so the test checks only that no case changes
  // whether it exists.
  const bool root_folder_existed = fs::exists("/.local");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = make_run(dir.str(), c.variables, c.env, c.unset, "");
    ASSERT_TRUE(result);
    EXPECT_NE(result->status, 0);
    EXPECT_EQ(result->out, "");
    EXPECT_TRUE(result->err.starts_with(c.message)) << result->err;
    // A relative path would resolve against either the checkout or the working folder, so both
    // places are checked.
    EXPECT_FALSE(fs::exists(source_dir() / relative));
    EXPECT_FALSE(fs::exists(dir.path() / relative));
    EXPECT_EQ(fs::exists("/.local"), root_folder_existed);
    std::error_code ignored;
    // Removed on every pass so a folder left by one failing case cannot make the next case fail
    // too.
    fs::remove_all(source_dir() / relative, ignored);  // only ever there when the check failed
  }
}

}  // namespace
}  // namespace tavik::test
