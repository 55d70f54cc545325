// The engine binary as a host sees it during agent sessions: a temporary home (given both as
// --home and as HOME, so the agents and the engine's own lookups meet the same folder), a
// profile and a project folder, a quick login shell, and every frame the engine has sent so far,
// in order, so a test can wait for a reply by id or for an event by what it says.
//
// The fake agents read their scenarios from the temporary folder: "agy.txt" (fake_agy),
// "claude.txt" (fake_claude) and "title.json" (fake_title_agent), empty at first (their default
// behaviour); their logs go to "agy.log" and "claude.log". A fake reads its scenario when it
// starts, so a test may rewrite one between launches.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_checks.hpp"
#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"

namespace tavik::test {

using namespace std::chrono_literals;

class AgentEngine {
 public:
  explicit AgentEngine(std::map<std::string, std::string> env = {}) : engine_(start(dir_, std::move(env))) {
    std::filesystem::create_directories(project());
  }
  ~AgentEngine() {
    engine_.close_input();
    EXPECT_EQ(engine_.wait_exit(20s), 0);
  }

  const TempDir& dir() const { return dir_; }
  // Writes a file of the temporary folder (a scenario, a file of the home).
  void write(std::string_view relative, std::string_view contents) const { dir_.write(relative, contents); }
  std::string home() const { return (dir_.path() / "home").string(); }
  std::string project() const { return (dir_.path() / "project").string(); }
  EngineProcess& engine() { return engine_; }
  pid_t pid() const { return engine_.pid(); }

  // Sends a request and returns its id.
  uint64_t send(std::string_view method, Json params) {
    const uint64_t id = next_id_++;
    EXPECT_TRUE(engine_.request(id, method, params));
    return id;
  }

  // The reply to request `id` (waiting for it when it has not come yet).
  std::optional<Json> reply(uint64_t id, std::chrono::milliseconds limit = 30s) {
    auto i = wait([&](const Json& f) { return is_reply(f, id); }, 0, limit);
    if (!i) {
      ADD_FAILURE() << "no reply to request " << id;
      return std::nullopt;
    }
    return frames_[*i];
  }
  // The result of a successful reply; null (and a failure) otherwise.
  Json result(uint64_t id, std::chrono::milliseconds limit = 30s) {
    auto r = reply(id, limit);
    if (!r || !r->contains("result")) {
      ADD_FAILURE() << "request " << id << " failed: " << (r ? to_compact(*r) : "no reply");
      return Json();
    }
    return (*r)["result"];
  }
  // Sends and waits for the result.
  Json call(std::string_view method, Json params, std::chrono::milliseconds limit = 30s) {
    return result(send(method, std::move(params)), limit);
  }

  // The index of the first frame after `from` that `match` accepts.
  std::optional<size_t> wait(const std::function<bool(const Json&)>& match, size_t from = 0,
                             std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (size_t i = from;; ++i) {
      while (i >= frames_.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto frame = engine_.read_frame(left);
        if (!frame) return std::nullopt;
        frames_.push_back(std::move(*frame));
      }
      if (match(frames_[i])) return i;
    }
  }
  // The first event of `type` for `panel` after `from` that `match` accepts.
  std::optional<size_t> wait_event(std::string_view type, std::string_view panel, size_t from = 0,
                                   const std::function<bool(const Json&)>& match = {},
                                   std::chrono::milliseconds limit = 30s) {
    return wait([&](const Json& f) { return is_event(f, type, panel) && (!match || match(f["event"])); }, from,
                limit);
  }

  const std::vector<Json>& frames() const { return frames_; }
  size_t mark() const { return frames_.size(); }
  // The bodies of the events of `panel` (of `type`, when given) among frames [from, to).
  std::vector<Json> events(std::string_view panel, size_t from, size_t to, std::string_view type = "") const {
    std::vector<Json> out;
    for (size_t i = from; i < to && i < frames_.size(); ++i)
      if (is_event(frames_[i], type, panel)) out.push_back(frames_[i]["event"]);
    return out;
  }

  // Children of the engine still running or unreaped.
  std::vector<pid_t> engine_children() const {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const auto name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (auto st = proc_stat(pid); st && st->ppid == engine_.pid()) out.push_back(pid);
    }
    return out;
  }

  static bool is_reply(const Json& frame, uint64_t id) {
    const Json* v = member(frame, "id");
    return v && v->is_number_unsigned() && v->get<uint64_t>() == id;
  }
  // `type` empty: any type.
  static bool is_event(const Json& frame, std::string_view type, std::string_view panel) {
    const Json* e = member(frame, "event");
    if (!e) return false;
    return (type.empty() || member_string(*e, "type") == type) && member_string(*e, "panelId") == panel;
  }

 private:
  static EngineProcess start(const TempDir& dir, std::map<std::string, std::string> env) {
    env.try_emplace("HOME", (dir.path() / "home").string());
    env.try_emplace("SHELL", "/bin/sh");
    env.try_emplace("FAKE_AGY_SCENARIO", dir.write("agy.txt", "").string());
    env.try_emplace("FAKE_AGY_LOG", (dir.path() / "agy.log").string());
    env.try_emplace("FAKE_CLAUDE_SCENARIO", dir.write("claude.txt", "").string());
    env.try_emplace("FAKE_CLAUDE_LOG", (dir.path() / "claude.log").string());
    env.try_emplace("FAKE_TITLE_SCENARIO", dir.write("title.json", "{}").string());
    return EngineProcess::with_temp_home(dir, std::move(env));
  }

  TempDir dir_;
  EngineProcess engine_;
  std::vector<Json> frames_;
  uint64_t next_id_ = 1;
};

inline const std::string kFakeAgyBin = std::string(TAVIK_FIXTURE_BIN_DIR) + "/fake_agy";
inline const std::string kFakeClaudeBin = std::string(TAVIK_FIXTURE_BIN_DIR) + "/fake_claude";
inline const std::string kFakeTitleBin = std::string(TAVIK_FIXTURE_BIN_DIR) + "/fake_title_agent";

}  // namespace tavik::test
