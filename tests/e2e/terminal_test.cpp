// Terminal panels through the engine binary: requests in, "terminal.*" events out.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using test::EngineProcess;
using test::TempDir;
using test::wait_until;

// True while `pid` exists and is not a zombie.
bool process_running(pid_t pid) {
  // A missing stat file means the process no longer exists, and that reads as not running.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state letter follows the last ')' and one space. The last ')' is used because the command
  // name in parentheses may itself contain ')'.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Each test gets a fresh folder and an engine with its own temporary home. `dir` is declared
// before `engine`, so it is built first, as the constructor needs.
class TerminalE2E : public ::testing::Test {
 protected:
  TerminalE2E() : engine(EngineProcess::with_temp_home(dir)) {}

  // Runs /bin/sh -c script in the test folder with an empty environment. Keys in `extra` replace
  // the defaults; for example, "cwd" or "args" set to null.
  Json start_params(const std::string& panel, uint64_t generation, const std::string& script,
                    Json extra = Json::object()) {
    Json p = Json::object();
    p["panelId"] = panel;
    p["generation"] = generation;
    p["executable"] = "/bin/sh";
    p["cwd"] = dir.str();
    p["args"] = Json::array({"-c", script});
    p["env"] = Json::object();
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }
  // `extra` adds fields such as "data", "cols" or "silent" to the panel id and generation.
  Json panel_params(const std::string& panel, uint64_t generation, Json extra = Json::object()) {
    Json p = {{"panelId", panel}, {"generation", generation}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }
  // Sends a request and returns its reply; events read meanwhile are kept.
  // `checked` false sends a request that breaks the protocol schema on purpose.
  Json call(std::string_view method, const Json& params, bool checked = true) {
    // Ids rise by one with each call across the whole test, so no two requests share an id.
    const uint64_t id = next_id++;
    EXPECT_TRUE(checked ? engine.request(id, method, params) : engine.request_unchecked(id, method, params));
    auto reply = engine.read_reply(id, 15s);
    // Events that arrived before the reply wait in `engine.skipped`; moving them into `events`
    // lets `data_of` and `exit_of` see them.
    take_skipped();
    EXPECT_TRUE(reply) << method;
    return reply.value_or(Json());
  }
  // Skipped frames that are not events are dropped along with the rest when the list is cleared.
  void take_skipped() {
    for (auto& f : engine.skipped)
      if (f.contains("event")) events.push_back(f["event"]);
    engine.skipped.clear();
  }
  // Reads frames until `done` holds over the events seen so far.
  bool read_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
    // The deadline is fixed once, and each read gets only the time left, so the whole wait never
    // runs past `timeout` however many frames arrive.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto frame = engine.read_frame(left);
      // A failed read, whether from a timeout or a closed stream, ends the wait as a failure.
      if (!frame) return false;
      if (frame->contains("event")) events.push_back((*frame)["event"]);
    }
    return true;
  }
  // Joins the data of every matching event in arrival order; the generation defaults to 1.
  std::string data_of(const std::string& panel, uint64_t generation = 1) const {
    std::string out;
    for (auto& e : events)
      if (e["type"] == "terminal.data" && e["panelId"] == panel && e["generation"] == generation)
        out += e["data"].get<std::string>();
    return out;
  }
  // The pointer points into `events`, so it must be used before `events` grows again.
  const Json* exit_of(const std::string& panel, uint64_t generation = 1) const {
    for (auto& e : events)
      if (e["type"] == "terminal.exit" && e["panelId"] == panel && e["generation"] == generation) return &e;
    return nullptr;
  }
  // Checks the panel's generation-1 output only.
  bool output_contains(const std::string& panel, const std::string& text) {
    return read_until([&] { return data_of(panel).find(text) != std::string::npos; });
  }
  // These build the expected result and error objects that replies are compared with.
  static Json ok() { return Json({{"ok", true}}); }
  static Json error(const char* code, const char* message) {
    return Json({{"code", code}, {"message", message}});
  }

  TempDir dir;
  EngineProcess engine;
  uint64_t next_id = 1;
  std::vector<Json> events;
};

TEST_F(TerminalE2E, ShellRunsInputAndReportsOutputAndExitCode) {
  EXPECT_EQ(call("terminal.start", start_params("a", 1, "exec /bin/sh"))["result"], ok());
  // The shell expands $((40+2)), so "sum=42" appears only if the shell ran the line, not from an
  // echo of the typed text.
  EXPECT_EQ(call("terminal.input", panel_params("a", 1, {{"data", "echo sum=$((40+2))\n"}}))["result"], ok());
  ASSERT_TRUE(output_contains("a", "sum=42"));
  EXPECT_EQ(call("terminal.input", panel_params("a", 1, {{"data", "exit 7\n"}}))["result"], ok());
  ASSERT_TRUE(read_until([&] { return exit_of("a") != nullptr; }));
  // The code is the 7 given to exit, and the fields come in this exact order.
  EXPECT_EQ(to_compact(*exit_of("a")), R"({"type":"terminal.exit","panelId":"a","generation":1,"code":7})");
  // The first event is a data event, and its keys are checked in order.
  const auto& first = events.front();
  EXPECT_EQ(first.begin().key(), "type");
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "panelId", "generation", "data"}));
  // The exit is the panel's last event.
  EXPECT_EQ(events.back()["type"], "terminal.exit");
  // The panel is gone: its requests are accepted and do nothing.
  EXPECT_EQ(call("terminal.input", panel_params("a", 1, {{"data", "x"}}))["result"], ok());
}

TEST_F(TerminalE2E, ResizeIsSeenByStty) {
  // `stty size` prints rows then columns, so a start at 90 columns by 30 rows shows "30 90".
  ASSERT_EQ(call("terminal.start", start_params("a", 1, "exec /bin/sh", {{"cols", 90}, {"rows", 30}}))["result"], ok());
  call("terminal.input", panel_params("a", 1, {{"data", "stty size\n"}}));
  ASSERT_TRUE(output_contains("a", "30 90"));
  // After the resize to 132 by 50, the same command must show "50 132".
  EXPECT_EQ(call("terminal.resize", panel_params("a", 1, {{"cols", 132}, {"rows", 50}}))["result"], ok());
  call("terminal.input", panel_params("a", 1, {{"data", "stty size\n"}}));
  ASSERT_TRUE(output_contains("a", "50 132")) << data_of("a");
}

TEST_F(TerminalE2E, SplitCharacterArrivesWholeAndInvalidByteBecomesReplacement) {
  // The euro sign's first two bytes, a pause long enough for a read in between, then the rest
  // followed by a byte that is never valid UTF-8.
  ASSERT_EQ(call("terminal.start", start_params("a", 1, "printf 'A\\342\\202'; sleep 0.3; printf '\\254\\377Z'"))["result"], ok());
  ASSERT_TRUE(read_until([&] { return exit_of("a") != nullptr; }));
  std::vector<std::string> chunks;
  for (auto& e : events)
    if (e["type"] == "terminal.data") chunks.push_back(e["data"]);
  // The pause splits the output into at least two data events. The first is "A" alone, because the
  // incomplete euro bytes are held back until the rest arrives.
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks.front(), "A");
  // The euro's three bytes come out as one character, and \377 becomes a single U+FFFD before Z.
  EXPECT_EQ(data_of("a"), "A\u20AC\uFFFDZ");
  // No chunk holds two replacement characters in a row, so the held-back partial bytes were never
  // replaced on their own.
  for (auto& c : chunks) EXPECT_EQ(c.find("\uFFFD\uFFFD"), std::string::npos);
}

TEST_F(TerminalE2E, LongOutputOfMultiByteTextArrivesWholeInFramesOfAtMost32KiB) {
  // Far more than one read of the PTY, so characters are cut between reads and reads are joined
  // into frames: the text must come out exactly as written.
  const std::string line = "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xF0\x9F\x98\x80 x";  // 17 bytes
  ASSERT_EQ(call("terminal.start", start_params("a", 1, "i=0; while [ $i -lt 20000 ]; do echo '" + line +
                                                             "'; i=$((i+1)); done"))["result"],
            ok());
  ASSERT_TRUE(read_until([&] { return exit_of("a") != nullptr; }, 60s));
  std::string expected;
  // The terminal turns each newline the script writes into "\r\n", so each line is expected with
  // both.
  for (int i = 0; i < 20000; ++i) expected += line + "\r\n";
  const std::string got = data_of("a");
  // The sizes are compared first, and the full text with EXPECT_TRUE, so a mismatch does not print
  // megabytes of text.
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the text differs";
  for (auto& e : events) {
    if (e["type"] == "terminal.data") {
      // Every data event, however the reads were joined, carries at most 32768 bytes.
      EXPECT_LE(e["data"].get_ref<const std::string&>().size(), 32u * 1024);
    }
  }
}

TEST_F(TerminalE2E, ProgramThatClosedItsTerminalStillReportsItsExit) {
  // The script prints "bye", detaches all three standard streams from the terminal, then exits
  // with 3 a second later. The exit must still be reported after the terminal side went quiet.
  ASSERT_EQ(call("terminal.start", start_params("a", 1, "echo bye; exec </dev/null >/dev/null 2>&1; sleep 1; exit 3"))["result"],
            ok());
  ASSERT_TRUE(read_until([&] { return exit_of("a") != nullptr; }));
  EXPECT_EQ((*exit_of("a"))["code"], 3);
  // Nothing after the detach reaches the panel.
  EXPECT_EQ(data_of("a"), "bye\r\n");
}

// A refused parameter is named with the reason, not hidden behind "Terminal operation failed".
TEST_F(TerminalE2E, RefusalsNameTheParameterAndTheReason) {
  // The path is absolute but does not exist.
  EXPECT_EQ(call("terminal.start", start_params("a", 1, "true", {{"cwd", "/no/such/dir"}}))["error"],
            error("terminal_error", "Invalid terminal directory: no such folder"));
  // Appending "/.." gives a path with a .. part, which the schema would reject, so it is sent
  // unchecked.
  EXPECT_EQ(call("terminal.start", start_params("a", 1, "true", {{"cwd", dir.str() + "/.."}}), false)["error"],
            error("terminal_error", "Invalid terminal directory: not an absolute path without .. parts"));
  // The generation field is left out.
  EXPECT_EQ(call("terminal.resize", Json{{"panelId", "a"}}, false)["error"],
            error("terminal_error", "Invalid terminal generation"));
}

TEST_F(TerminalE2E, InputLimitCountsUtf16UnitsAndLongInputIsWrittenWhole) {
  // Raw mode so that the line discipline passes every byte; wc counts what arrived.
  ASSERT_EQ(call("terminal.start", start_params("a", 1, "stty raw -echo; echo ready; head -c 196608 | wc -c"))["result"], ok());
  ASSERT_TRUE(output_contains("a", "ready"));
  std::string emoji;
  // 65536 emoji make 131072 UTF-16 units and 262144 bytes; this input is refused.
  for (int i = 0; i < 65536; ++i) emoji += "\xF0\x9F\x98\x80";  // two UTF-16 units each
  EXPECT_EQ(call("terminal.input", panel_params("a", 1, {{"data", emoji}}))["error"],
            error("terminal_error", "Terminal input exceeds limit"));
  std::string euros;
  // 65536 euro signs make 65536 units and 196608 bytes: exactly what `head` waits for.
  for (int i = 0; i < 65536; ++i) euros += "\xE2\x82\xAC";  // one unit, three bytes: 3 pieces
  EXPECT_EQ(call("terminal.input", panel_params("a", 1, {{"data", euros}}))["result"], ok());
  ASSERT_TRUE(read_until([&] { return exit_of("a") != nullptr; }));
  // `wc` prints 196608 only if every byte of the accepted input was written to the terminal.
  EXPECT_NE(data_of("a").find("196608"), std::string::npos) << data_of("a");
  EXPECT_EQ((*exit_of("a"))["code"], 0);
}

TEST_F(TerminalE2E, KillWithoutSilentForcesDownAShellIgnoringHangup) {
  // The shell ignores hangup and loops forever, so only a stronger signal ends it.
  ASSERT_EQ(call("terminal.start", start_params("a", 1, "trap '' HUP; echo ready; while :; do sleep 1; done"))["result"], ok());
  ASSERT_TRUE(output_contains("a", "ready"));
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(call("terminal.kill", panel_params("a", 1))["result"], ok());
  ASSERT_TRUE(read_until([&] { return exit_of("a") != nullptr; }));
  const auto waited = std::chrono::steady_clock::now() - sent;
  // The exit comes at least 250 ms after the request, and its code is 128 + SIGKILL: the hangup
  // alone did not end the shell, and it was killed later.
  EXPECT_GE(waited, 250ms);
  EXPECT_EQ((*exit_of("a"))["code"], 128 + SIGKILL);
}

TEST_F(TerminalE2E, KillWithoutSilentReportsTheHangupExit) {
  // `exec` replaces the shell with `sleep`, which does not ignore hangup, so the exit code is 128
  // + SIGHUP.
  ASSERT_EQ(call("terminal.start", start_params("a", 1, "echo ready; exec sleep 300"))["result"], ok());
  ASSERT_TRUE(output_contains("a", "ready"));
  call("terminal.kill", panel_params("a", 1));
  ASSERT_TRUE(read_until([&] { return exit_of("a") != nullptr; }));
  EXPECT_EQ((*exit_of("a"))["code"], 128 + SIGHUP);
}

TEST_F(TerminalE2E, StaleGenerationAndBadPanelIdsAreTerminalErrors) {
  ASSERT_EQ(call("terminal.start", start_params("a", 3, "exec sleep 300"))["result"], ok());
  // Generation 3 already runs on panel "a", so a start with the lower generation 2 is refused.
  EXPECT_EQ(call("terminal.start", start_params("a", 2, "exec sleep 300"))["error"],
            error("terminal_error", "Stale terminal generation"));
  // Panel ids with a slash, "..", a backslash, or an empty id are refused; these are sent
  // unchecked.
  for (const char* bad : {"x/y", "..", "a\\b", ""})
    EXPECT_EQ(call("terminal.input", panel_params(bad, 3, {{"data", "x"}}), false)["error"],
              error("terminal_error", "Invalid terminal panel"))
        << bad;
  // Null args and an env key containing '=' are refused, while an empty args array is accepted.
  EXPECT_EQ(call("terminal.start", start_params("b", 1, "true", {{"args", nullptr}}), false)["error"],
            error("terminal_error", "Invalid terminal arguments"));
  EXPECT_EQ(call("terminal.start", start_params("b", 1, "true", {{"env", {{"A=B", "1"}}}}), false)["error"],
            error("terminal_error", "Invalid terminal environment"));
  EXPECT_EQ(call("terminal.start", start_params("b", 1, "true", {{"args", Json::array()}}))["result"], ok());
  // An unknown method under the terminal prefix gets the method_not_found code.
  EXPECT_EQ(call("terminal.bogus", panel_params("a", 3), false)["error"],
            error("method_not_found", "Unknown terminal method"));
  // A missing executable is not a request error. The reply's result carries ok false and the
  // system's error text.
  const Json failed = call("terminal.start", start_params("c", 1, "", {{"executable", dir.str() + "/nope"}}));
  EXPECT_EQ(failed["result"], Json({{"ok", false}, {"error", "No such file or directory"}}));
}

// The shell prints its own pid and a background job's; both must be gone afterwards.
std::vector<pid_t> pids_in(const std::string& text) {
  // Matches "pids <shell pid> <background job pid>" as printed by the scripts.
  static const std::regex pattern(R"(pids (\d+) (\d+))");
  std::smatch m;
  if (!std::regex_search(text, m, pattern)) return {};
  return {std::stoi(m[1]), std::stoi(m[2])};
}

TEST_F(TerminalE2E, KillAllAndEngineEndLeaveNoProcessBehind) {
  // `$$` is the shell's pid and `$!` is the background sleep's pid. The shell then ignores hangup
  // and waits, so both processes stay alive until forced down.
  const std::string script = "sleep 300 & echo \"pids $$ $!\"; trap '' HUP; wait";
  for (const char* panel : {"a", "b"}) {
    ASSERT_EQ(call("terminal.start", start_params(panel, 1, script))["result"], ok());
    ASSERT_TRUE(output_contains(panel, "pids")) << panel;
  }
  std::vector<pid_t> pids;
  for (const char* panel : {"a", "b"})
    for (pid_t p : pids_in(data_of(panel))) pids.push_back(p);
  // Two pids per panel, so four in all.
  ASSERT_EQ(pids.size(), 4u);
  for (pid_t p : pids) EXPECT_TRUE(process_running(p)) << p;

  EXPECT_EQ(call("terminal.killAll", Json::object())["result"], ok());
  // Every process, the background jobs and the hangup-ignoring shells alike, must be gone after
  // killAll.
  for (pid_t p : pids) EXPECT_TRUE(wait_until([&] { return !process_running(p); })) << p;

  ASSERT_EQ(call("terminal.start", start_params("c", 1, script))["result"], ok());
  ASSERT_TRUE(output_contains("c", "pids"));
  const auto last = pids_in(data_of("c"));
  ASSERT_EQ(last.size(), 2u);
  // Closing the engine's input ends it; it must exit with status 0 within 10 s and take panel
  // "c"'s processes with it.
  engine.close_input();
  EXPECT_EQ(engine.wait_exit(10s), 0);
  for (pid_t p : last) EXPECT_TRUE(wait_until([&] { return !process_running(p); })) << p;
  // Neither killAll nor the engine's end reports exits.
  take_skipped();
  // Drains the remaining frames until a 200 ms read brings none.
  while (auto frame = engine.read_frame(200ms))
    if (frame->contains("event")) events.push_back((*frame)["event"]);
  for (const char* panel : {"a", "b", "c"}) EXPECT_EQ(exit_of(panel), nullptr) << panel;
}

TEST_F(TerminalE2E, SilentKillEndsTheTerminalWithoutAnEvent) {
  // The second number only lets `pids_in` match; just the shell's pid is used.
  ASSERT_EQ(call("terminal.start", start_params("a", 1, "echo \"pids $$ 0\"; exec sleep 300"))["result"], ok());
  ASSERT_TRUE(output_contains("a", "pids"));
  const pid_t shell = pids_in(data_of("a")).at(0);
  EXPECT_EQ(call("terminal.kill", panel_params("a", 1, {{"silent", true}}))["result"], ok());
  EXPECT_TRUE(wait_until([&] { return !process_running(shell); }));
  // A round trip after the kill: had an exit been queued, it would have come before this reply.
  call("terminal.input", panel_params("a", 1, {{"data", "x"}}));
  // The pause and a second round trip give a late event more time to show up.
  std::this_thread::sleep_for(100ms);
  call("terminal.input", panel_params("a", 1, {{"data", "x"}}));
  EXPECT_EQ(exit_of("a"), nullptr);
}

}  // namespace
}  // namespace tavik
