// The engine binary driving Codex panels, for the end-to-end tests: requests and their replies,
// every event frame kept in arrival order, and the app-server processes the engine started
// (found in the process table, so that a test can count them and see them gone).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"

namespace tavik::test {

using namespace std::chrono_literals;

struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  char state = '?';
  std::string comm;
};

inline std::vector<ProcEntry> process_table() {
  std::vector<ProcEntry> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // read(2), not a stream: a process that ends meanwhile fails the read, which a stream throws.
    std::string text;
    const int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[1024];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ProcEntry p;
    p.pid = static_cast<pid_t>(std::stol(name));
    p.comm = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 1));
    rest >> p.state >> p.ppid >> p.pgrp;
    if (p.state == 'Z' || p.state == 'X') continue;
    out.push_back(p);
  }
  return out;
}

// The live processes of the given process groups.
inline size_t alive_in_groups(const std::set<pid_t>& groups) {
  size_t n = 0;
  for (const auto& p : process_table()) n += groups.contains(p.pgrp);
  return n;
}

class CodexEngine {
 public:
  // `scenario`: the fake app-server's scenario (see tests/fixtures/fake_codex.cpp). `env` is
  // added to the engine's environment and `unset` removed from it; HOME is the temporary home.
  explicit CodexEngine(std::string_view scenario = "", std::map<std::string, std::string> env = {},
                       std::vector<std::string> unset = {})
      : project_(dir_.path() / "project") {
    std::filesystem::create_directories(project_);
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(dir_.path() / "profile");
    scenario_ = dir_.write("scenario.txt", scenario).string();
    log_ = (dir_.path() / "app-server.log").string();
    env.try_emplace("FAKE_CODEX_SCENARIO", scenario_);
    env.try_emplace("FAKE_CODEX_LOG", log_);
    env.try_emplace("HOME", home().string());
    engine_.emplace(std::vector<std::string>{"--home", home().string(), "--profile", (dir_.path() / "profile").string()},
                    std::move(env), std::move(unset));
  }

  std::filesystem::path home() const { return dir_.path() / "home"; }

  EngineProcess& engine() { return *engine_; }
  const TempDir& dir() const { return dir_; }
  std::string project() const { return project_.string(); }
  std::string fake() const { return fixture_binary("fake_codex"); }

  // Sends a request and waits for its reply; the frames read meanwhile are kept.
  std::optional<Json> call(std::string_view method, const Json& params, std::chrono::milliseconds limit = 20s) {
    const uint64_t id = ++next_id_;
    if (!engine_->request(id, method, params)) return std::nullopt;
    return reply(id, limit);
  }
  // Sends a request whose reply comes later; its id.
  uint64_t post(std::string_view method, const Json& params) {
    const uint64_t id = ++next_id_;
    EXPECT_TRUE(engine_->request(id, method, params));
    return id;
  }
  std::optional<Json> reply(uint64_t id, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (size_t i = 0; i < replies_.size(); ++i)
      if (replies_[i]["id"] == id) return replies_[i];
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = read(deadline);
      if (!frame) break;
      if (frame->contains("id") && (*frame)["id"] == id) return frame;
    }
    return std::nullopt;
  }

  Json start_params(const std::string& panel, std::string mode = "workspace-write") const {
    Json p = Json::object();
    p["panelId"] = panel;
    p["engine"] = "codex";
    p["cwd"] = project();
    p["executable"] = fake();
    p["mode"] = std::move(mode);
    return p;
  }
  // agent.start; the start's reply result.
  Json start(const std::string& panel, Json extra = Json::object()) {
    Json p = start_params(panel);
    for (auto& [k, v] : extra.items()) p[k] = v;
    auto r = call("agent.start", p, 60s);
    EXPECT_TRUE(r) << "no reply to agent.start of " << panel;
    return r ? (*r)["result"] : Json();
  }

  // Every event frame's body so far, in arrival order.
  const std::vector<Json>& events() {
    drain();
    return events_;
  }
  // Waits for an event body matching `match` at or after index `from`; its index.
  std::optional<size_t> wait_event(const std::function<bool(const Json&)>& match, size_t from = 0,
                                   std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (size_t next = from;;) {
      for (; next < events_.size(); ++next)
        if (match(events_[next])) return next;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      read(std::min(deadline, std::chrono::steady_clock::now() + 100ms));
    }
  }
  std::optional<size_t> wait_type(std::string_view type, const std::string& panel, size_t from = 0,
                                  std::chrono::milliseconds limit = 20s) {
    return wait_event([&](const Json& e) { return e["type"] == type && e["panelId"] == panel; }, from, limit);
  }
  std::optional<size_t> wait_status(std::string_view status, const std::string& panel, size_t from = 0,
                                    std::chrono::milliseconds limit = 20s) {
    return wait_event([&](const Json& e) { return e["type"] == "status" && e["status"] == status && e["panelId"] == panel; },
                      from, limit);
  }
  // Event bodies of a panel after `from`, of the given types, as compact text.
  std::vector<std::string> of(const std::string& panel, std::initializer_list<std::string_view> types, size_t from = 0) {
    drain();
    std::vector<std::string> out;
    for (size_t i = from; i < events_.size(); ++i) {
      const Json& e = events_[i];
      if (e["panelId"] != panel) continue;
      for (auto t : types)
        if (e["type"] == t) out.push_back(to_compact(e));
    }
    return out;
  }

  // What the fake app-servers read, in order (all of them write to one log).
  std::vector<Json> received() const {
    std::vector<Json> out;
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);)
      if (auto j = try_parse_json(line)) out.push_back(std::move(*j));
    return out;
  }
  std::vector<Json> received(std::string_view method) const {
    std::vector<Json> out;
    for (auto& j : received())
      if (member_string(j, "method") == method) out.push_back(std::move(j));
    return out;
  }
  bool wait_received(std::string_view method, size_t count = 1, std::chrono::milliseconds limit = 20s) const {
    return wait_until([&] { return received(method).size() >= count; }, limit);
  }

  // The engine's live children named `comm` (the app-servers it launched; any name when empty).
  std::vector<pid_t> children(std::string_view comm = "fake_codex") const {
    std::vector<pid_t> out;
    for (const auto& p : process_table())
      if (p.ppid == engine_->pid() && (comm.empty() || p.comm == comm)) out.push_back(p.pid);
    return out;
  }

 private:
  std::optional<Json> read(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto frame = engine_->read_frame(std::max(left, std::chrono::milliseconds(1)));
    if (!frame) return std::nullopt;
    if (frame->contains("event")) {
      events_.push_back((*frame)["event"]);
    } else {
      replies_.push_back(*frame);
    }
    return frame;
  }
  void drain() {
    while (read(std::chrono::steady_clock::now() + 1ms)) {
    }
  }

  TempDir dir_;
  std::filesystem::path project_;
  std::string scenario_;
  std::string log_;
  std::optional<EngineProcess> engine_;
  uint64_t next_id_ = 0;
  std::vector<Json> events_;
  std::vector<Json> replies_;
};

}  // namespace tavik::test
