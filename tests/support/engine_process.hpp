// The e2e harness: starts the real engine binary with a temporary home and profile, writes raw
// input to it and reads its output lines with a time limit.
//
// Inside a test, every request sent through `request` or `send_line` and every line the engine
// writes (also those the test never reads, taken when the engine ends) is checked against the
// protocol schema; a mismatch fails the test, naming the frame and the rule. A test that sends
// a malformed request on purpose uses `request_unchecked`, `send_raw_line` or `write_raw`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "support/temp_dir.hpp"

namespace tavik::test {

class ProtocolChecker;

class EngineProcess {
 public:
  // Starts the engine with exactly `args` after the program name. `env` entries are set (an
  // empty value still sets the variable); `unset` names are removed from the environment.
  EngineProcess(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                std::vector<std::string> unset = {});
  // Starts the engine with --home <temp>/home --profile <temp>/profile (both created).
  static EngineProcess with_temp_home(const TempDir& dir, std::map<std::string, std::string> env = {});
  ~EngineProcess();
  EngineProcess(EngineProcess&&) noexcept;
  EngineProcess(const EngineProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `signal_number` to the engine.
  void signal(int signal_number);

  // Writes bytes as they are (no newline added), unchecked. False when the engine's input is closed.
  bool write_raw(std::string_view bytes);
  // Writes one request line followed by "\n".
  bool send_line(std::string_view line);
  // The same without the schema check, for requests that are malformed on purpose.
  bool send_raw_line(std::string_view line) { return write_raw(std::string(line) + "\n"); }
  // Sends {"id":id,"method":method,"params":params} as one line.
  bool request(uint64_t id, std::string_view method, const Json& params = Json::object());
  // The same without the schema check.
  bool request_unchecked(uint64_t id, std::string_view method, const Json& params = Json::object());
  void close_input();
  // Closes the harness's end of the engine's standard output, so the engine's writes fail.
  void close_output_for_test();

  // The next output line (without newline), or nullopt on time-out or end of output. A zero
  // timeout takes a line that has already arrived without waiting.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next line parsed as JSON (nullopt on time-out or unparsable line).
  std::optional<Json> read_frame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads lines until one whose "id" equals `id`; other frames are kept in `skipped`.
  std::optional<Json> read_reply(uint64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<Json> skipped;

  // Waits for the engine to exit and returns its exit status (or -signal); nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything the engine wrote to standard error so far (reads what is available).
  std::string stderr_text();

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_buffer_;
  std::string err_buffer_;
  bool out_eof_ = false;
  std::optional<int> status_;
  std::unique_ptr<ProtocolChecker> checker_;
  void check_request(std::string_view line);
  void check_output(std::string_view line);
  // Reads and checks what the engine still writes until its output ends or `deadline`.
  void check_rest(std::chrono::steady_clock::time_point deadline);
};

// What a finished command left: its exit status (or -signal) and everything it printed.
struct CommandResult {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] looked up in PATH) in `cwd` with `input` on its standard input, with the
// environment changed as for EngineProcess. nullopt when it has not ended within `timeout`
// (it is then killed).
std::optional<CommandResult> run_command(const std::vector<std::string>& argv, std::string_view input,
                                         const std::string& cwd, std::map<std::string, std::string> env = {},
                                         std::vector<std::string> unset = {},
                                         std::chrono::milliseconds timeout = std::chrono::seconds(120));

// The current environment with `env` set and `unset` removed, as NAME=value strings.
std::vector<std::string> changed_environment(const std::map<std::string, std::string>& env,
                                             const std::vector<std::string>& unset);
// What exec takes of `strings`: a pointer to each, then a null pointer. Valid while they are.
std::vector<char*> pointers(std::vector<std::string>& strings);

// Absolute paths of the built engine and of a built fixture program.
std::string engine_binary();
// Whether the engine under test is a sanitizer build: this test program is one, or TAVIK_ENGINE_SANITIZER
// names the sanitizer of the engine TAVIK_ENGINE_BINARY points at.
bool engine_sanitized();
std::string fixture_binary(std::string_view name);
std::string fixture_source(std::string_view name);

}  // namespace tavik::test
