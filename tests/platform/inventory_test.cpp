// The model catalog and the bounded one-shot runner. The runner is exercised with real children
// (through /bin/sh), because what matters is how it behaves against real pipes, groups and
// grandchildren: cut output without stalling, time limits, cancellation and the group kill.
#include "platform/inventory.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "platform/owned_process.hpp"
#include "support/temp_dir.hpp"

namespace tavik::inventory {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// Tests the bundled model catalog, the helpers that map, split and vet model names, and
// `run_probe_bounded`, which runs one child under a time limit, an owner flag and a byte cap.
// Catalog tests compare compact JSON text, so entry order, key order and effort-list order all
// count. Probe tests build specs with `shell`, pass a fresh flag from `flag()` unless cancellation
// is under test, and use `process_gone` on grandchild pids that the scripts write to a temporary
// file.
TEST(Catalog, GivesEveryEntryInItsOrder) {
  const Json claude = bundled_models("claude");
  EXPECT_EQ(to_compact(claude),
            R"([{"id":"claude-fable-5","label":"Fable 5"},)"
            R"({"id":"claude-opus-5","label":"Opus 5","description":"Requires Claude Code 2.1.219 or later"},)"
            R"({"id":"claude-opus-4-8","label":"Opus 4.8","isDefault":true},)"
            R"({"id":"sonnet","label":"Sonnet"},{"id":"haiku","label":"Haiku"}])");
  // The effort lists are shared by several entries and are spliced into the expected text by
  // string concatenation.
  const std::string six = R"(["low","medium","high","xhigh","max","ultra"])";
  const std::string four = R"(["low","medium","high","xhigh"])";
  EXPECT_EQ(to_compact(bundled_models("codex")),
            R"([{"id":"gpt-5.6-sol","label":"GPT-5.6 Sol","efforts":)" + six + R"(,"defaultEffort":"low"},)" +
                R"({"id":"gpt-5.6-terra","label":"GPT-5.6 Terra","efforts":)" + six + R"(,"defaultEffort":"medium"},)" +
                R"({"id":"gpt-5.6-luna","label":"GPT-5.6 Luna","efforts":["low","medium","high","xhigh","max"],"defaultEffort":"medium"},)" +
                R"({"id":"gpt-5.5","label":"GPT-5.5","efforts":)" + four + R"(,"defaultEffort":"medium","isDefault":true},)" +
                R"({"id":"gpt-5.4","label":"GPT-5.4","efforts":)" + four + R"(,"defaultEffort":"medium"},)" +
                R"({"id":"gpt-5.4-mini","label":"GPT-5.4 Mini","efforts":)" + four + R"(,"defaultEffort":"medium"},)" +
                R"({"id":"gpt-5.3-codex-spark","label":"GPT-5.3 Spark","efforts":)" + four + R"(,"defaultEffort":"high"}])");
  EXPECT_EQ(to_compact(bundled_models("antigravity")),
            R"j([{"id":"gemini-3.5-flash","label":"Gemini 3.5 Flash","cliValue":"Gemini 3.5 Flash (Medium)","efforts":["low","medium","high"],"defaultEffort":"medium"},)j"
            R"j({"id":"gemini-3.1-pro","label":"Gemini 3.1 Pro","cliValue":"Gemini 3.1 Pro (High)","efforts":["low","high"],"defaultEffort":"high","isDefault":true},)j"
            R"j({"id":"claude-sonnet-4.6-thinking","label":"Claude Sonnet 4.6 (Thinking)","cliValue":"Claude Sonnet 4.6 (Thinking)"},)j"
            R"j({"id":"claude-opus-4.6-thinking","label":"Claude Opus 4.6 (Thinking)","cliValue":"Claude Opus 4.6 (Thinking)"},)j"
            R"j({"id":"gpt-oss-120b-medium","label":"GPT-OSS 120B (Medium)","cliValue":"GPT-OSS 120B (Medium)"}])j");
  // A provider with no bundled entries and an empty provider name both give an empty array rather
  // than an error.
  EXPECT_EQ(bundled_models("gemini"), Json::array());
  EXPECT_EQ(bundled_models(""), Json::array());
}

TEST(Catalog, ProviderModelMapsAntigravityIdsToLabels) {
  struct Case {
    std::string_view provider, model, expected;
  };
  // An antigravity id that is itself a catalog id gives its cliValue. Otherwise the id is split
  // into a base and an effort suffix, and a catalog base gives its label plus the effort in
  // parentheses. For example, "gemini-3.1-pro-XHIGH" splits into "gemini-3.1-pro" and "xhigh",
  // which gives "Gemini 3.1 Pro (XHigh)". Any other id, and any id for another provider, comes
  // back unchanged.
  const Case cases[] = {
      {"antigravity", "gemini-3.1-pro", "Gemini 3.1 Pro (High)"},
      {"antigravity", "gemini-3.5-flash-high", "Gemini 3.5 Flash (High)"},
      {"antigravity", "gemini-3.1-pro-XHIGH", "Gemini 3.1 Pro (XHigh)"},
      {"antigravity", "gemini-3.1-pro-medium", "Gemini 3.1 Pro (Medium)"},  // efforts list not consulted
      {"antigravity", "claude-opus-4.6-thinking-max", "Claude Opus 4.6 (Thinking) (Max)"},
      {"antigravity", "gpt-oss-120b-medium", "GPT-OSS 120B (Medium)"},
      {"antigravity", "gpt-oss-120b-low", "gpt-oss-120b-low"},  // its base is no catalog id
      {"antigravity", "gemini-3.1-pro-ultra", "gemini-3.1-pro-ultra"},
      {"antigravity", "gemini-9-low", "gemini-9-low"},
      {"codex", "gpt-5.5", "gpt-5.5"},
      {"codex", "gpt-5.5-high", "gpt-5.5-high"},
      {"claude", "claude-opus-4-8", "claude-opus-4-8"},
  };
  // Streaming the model into the assertion names the failing case in the report.
  for (const auto& c : cases) EXPECT_EQ(provider_model(c.provider, c.model), c.expected) << c.model;
}

TEST(Catalog, SplitsIdsAndLabels) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    std::string_view text;
    Pair expected;
  };
  // The suffix is lower-cased. A split needs a non-empty base, and "ultra" is not an accepted
  // effort, so "gemini-ultra" has no split. A base beginning with '.' or holding a space is also
  // refused.
  const Case ids[] = {
      {"gemini-3.1-pro-HIGH", std::pair{"gemini-3.1-pro", "high"}},
      {"a-max", std::pair{"a", "max"}},
      {"-high", std::nullopt},
      {"high", std::nullopt},
      {"gemini-ultra", std::nullopt},
      {".x-low", std::nullopt},
      {"a b-low", std::nullopt},
  };
  for (const auto& c : ids) EXPECT_EQ(split_antigravity_id(c.text), c.expected) << c.text;
  // Only a final "(Effort)" with a known effort splits, with the spaces around the base trimmed.
  // "(Thinking)" is not an effort, a space after the closing parenthesis fails, and an empty base
  // fails.
  const Case labels[] = {
      {"GPT-OSS 120B (Medium)", std::pair{"GPT-OSS 120B", "medium"}},
      {"  Gemini 3.1 Pro  (XHIGH)", std::pair{"Gemini 3.1 Pro", "xhigh"}},
      {"(High)", std::nullopt},
      {"Claude Opus 4.6 (Thinking)", std::nullopt},
      {"Gemini (High) ", std::nullopt},
      {"Gemini High)", std::nullopt},
  };
  for (const auto& c : labels) EXPECT_EQ(split_antigravity_label(c.text), c.expected) << c.text;
}

TEST(Catalog, ModelNameRules) {
  const std::string long_name(101, 'a');
  EXPECT_TRUE(safe_claude_model("claude-opus-4-8[1m]"));
  EXPECT_TRUE(safe_claude_model(std::string(100, 'a')));
  for (std::string_view bad : {std::string_view("claude opus"), std::string_view("-x"), std::string_view(""),
                               std::string_view("a(b)"), std::string_view(long_name)})
    EXPECT_FALSE(safe_claude_model(bad)) << bad;
  EXPECT_TRUE(safe_model_label("Gemini 3.1 Pro (High)"));
  EXPECT_TRUE(safe_model_label("gpt-oss+x_1.2"));
  for (std::string_view bad : {std::string_view("-Gemini"), std::string_view(""), std::string_view("Gemini [1m]"),
                               std::string_view("(High)"), std::string_view(long_name)})
    EXPECT_FALSE(safe_model_label(bad)) << bad;
}

ProcessSpec shell(std::string script) {
  ProcessSpec spec{"/bin/sh"};
  spec.arguments = {"-c", std::move(script)};
  return spec;
}

// Each call makes a new unset flag, so one test's cancellation cannot reach another run.
OwnerFlag flag() { return std::make_shared<std::atomic<bool>>(false); }

bool process_gone(pid_t pid) {
  // A killed grandchild may linger as a zombie of whatever adopted it; that counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // If the stat file cannot be opened, the pid no longer exists.
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name in stat sits in parentheses and may itself hold ')', so the last one is
  // taken. The state letter follows one space later: in "12 (sh) Z", the ')' is at index 6 and the
  // state is at index 8.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Probe, CollectsBothStreamsAndTheExitCode) {
  TempDir dir;
  auto spec = shell("printf 'out \\377'; printf 'err' >&2; pwd >&2; exit 3");
  spec.working_directory = dir.str();
  auto result = run_probe_bounded(spec, 10s, flag(), 1024);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->standard_output, "out \xEF\xBF\xBD");
  EXPECT_EQ(result->standard_error, "err" + dir.str() + "\n");
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_FALSE(result->timed_out);

  // A death by signal gives no exit code and is not counted as a time-out.
  auto killed = run_probe_bounded(shell("kill -9 $$"), 10s, flag(), 1024);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit_code, std::nullopt);
  EXPECT_FALSE(killed->timed_out);
}

TEST(Probe, CutsOutputAtTheLimitWithoutStalling) {
  const auto start = std::chrono::steady_clock::now();
  // The 1 MiB of output is far past the 16 KiB cap. The runner must keep draining after the cap,
  // or `tr` blocks on a full pipe and "done" never reaches standard error.
  auto result = run_probe_bounded(shell("head -c 1048576 /dev/zero | tr '\\0' a; echo done >&2"), 30s, flag(), 16384);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->standard_output, std::string(16384, 'a'));
  EXPECT_EQ(result->standard_error, "done\n");  // the writer got past its 1 MiB, so it was drained
  EXPECT_EQ(result->exit_code, 0);
  // Finishing well inside the 30 s limit shows that the run ended on exit, not on the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(Probe, OutputLimitIsCappedAt64MiB) {
  // 67,109,000 bytes is 136 bytes more than 64 MiB (67,108,864), so the SIZE_MAX request is
  // clamped to kMaxProbeOutputBytes.
  auto result = run_probe_bounded(shell("head -c 67109000 /dev/zero"), 120s, flag(), SIZE_MAX);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->standard_output.size(), kMaxProbeOutputBytes);
  EXPECT_EQ(result->exit_code, 0);
}

TEST(Probe, HugeLimitsAreCappedNotOverflowed) {
  // An uncapped limit this large would overflow the deadline and end the run at once as a
  // time-out; capped at 600 s it lets the child finish normally.
  auto result = run_probe_bounded(shell("printf ok"), std::chrono::milliseconds::max(), flag(), SIZE_MAX);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_FALSE(result->timed_out);
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(result->standard_output, "ok");
}

TEST(Probe, TimeLimitKillsTheGroup) {
  TempDir dir;
  const auto pid_file = dir.path() / "grandchild";
  const auto start = std::chrono::steady_clock::now();
  // `wait` keeps the shell alive behind its background `sleep`, so the 400 ms limit fires. The pid
  // file is written before "partial", and that output is kept in the result.
  auto result = run_probe_bounded(shell("sleep 60 & echo $! > " + pid_file.string() + "; printf partial; wait"), 400ms,
                                  flag(), 1024);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(result->timed_out);
  EXPECT_EQ(result->exit_code, std::nullopt);
  EXPECT_EQ(result->standard_output, "partial");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The shell wrote the pid before printing, so the file is complete by the time the run returns.
  const pid_t grandchild = std::stoi(test::read_file(pid_file));
  EXPECT_TRUE(test::wait_until([&] { return process_gone(grandchild); }, 5s));
}

TEST(Probe, ReturnsSoonAfterTheChildExitsWhileAGrandchildHoldsThePipes) {
  TempDir dir;
  const auto pid_file = dir.path() / "grandchild";
  const auto start = std::chrono::steady_clock::now();
  // Without `wait`, the shell exits right after `echo`, while the background `sleep` still holds
  // the inherited pipes.
  auto result = run_probe_bounded(shell("sleep 60 & echo $! > " + pid_file.string() + "; echo title"), 60s, flag(), 1024);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->standard_output, "title\n");
  EXPECT_EQ(result->exit_code, 0);
  // The child exits at once; the runner waits at most 100 ms for the readers after it. The
  // margin is for a loaded machine, far below the grandchild's 60 s.
  EXPECT_LT(elapsed, 5s);
  const pid_t grandchild = std::stoi(test::read_file(pid_file));
  // The grandchild is killed even though the child exited normally.
  EXPECT_TRUE(test::wait_until([&] { return process_gone(grandchild); }, 5s));
}

TEST(Probe, CancellationFromAnotherThreadEndsTheRunWithNoOutput) {
  auto cancel = flag();
  // The flag is set before the kill, so a registration racing with the kill still sees an owner
  // that is gone.
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(300ms);
    cancel->store(true, std::memory_order_release);
    owned_process::kill_owned_for_cancel(cancel);
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = run_probe_bounded(shell("echo early; sleep 60"), 60s, cancel, 1024);
  canceller.join();
  ASSERT_FALSE(result);
  // Cancellation is an error of kind Closed, and the "early" line the child printed is dropped.
  EXPECT_EQ(result.error().kind(), ErrorKind::Closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // A flag that is already set starts nothing.
  TempDir dir;
  auto marker = dir.path() / "ran";
  // `cancel` is still set from the run above.
  auto refused = run_probe_bounded(shell("touch " + marker.string()), 10s, cancel, 1024);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Process exited or input is closed");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Probe, RefusesUnsafePathsBeforeStarting) {
  TempDir dir;
  auto file = dir.write("plain", "x");
  std::vector<ProcessSpec> specs;
  // Each spec breaks one rule: a relative program, a ".." component, a missing working directory,
  // a working directory that is a file, or a relative working directory.
  specs.emplace_back("sh");
  specs.emplace_back("/bin/../bin/sh");
  specs.push_back(shell("true"));
  specs.back().working_directory = (dir.path() / "missing").string();
  specs.push_back(shell("true"));
  specs.back().working_directory = file.string();
  specs.push_back(shell("true"));
  specs.back().working_directory = "relative";
  for (const auto& spec : specs) {
    auto result = run_probe_bounded(spec, 5s, flag(), 1024);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Invalid probe executable or working directory");
  }
  // An absolute path to nothing passes the checks and fails only when the child is started, as an
  // Io error.
  auto missing = run_probe_bounded(ProcessSpec{(dir.path() / "nothing").string()}, 5s, flag(), 1024);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace tavik::inventory
