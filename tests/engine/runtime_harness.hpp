// A runtime driven the way the session host drives it: commands in through its Backend, events
// out, with the scripted fake Claude Code as the panel's agent, a temporary home and project, a
// preset login environment (no login shell runs) and a clock the test can move forward.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "engine/runtime/backend.hpp"
#include "platform/process_checks.hpp"
#include "support/temp_dir.hpp"

namespace tavik::runtime::test {

using namespace std::chrono_literals;

inline const std::string kFakeClaude = std::string(TAVIK_FIXTURE_BIN_DIR) + "/fake_claude";

// Real time plus whatever the test added.
struct TestClock {
  std::atomic<int64_t> offset_ns{0};
  Instant now() const { return SteadyClock::now() + std::chrono::nanoseconds(offset_ns.load()); }
  void advance(std::chrono::nanoseconds by) { offset_ns += by.count(); }
};

class RuntimeHarness {
 public:
  static constexpr uint64_t kPanel = 7;

  // `scenario`: the fake's scenario text (empty: its defaults). `capture`: let the runtime capture
  // the login environment from $SHELL instead of presetting one.
  explicit RuntimeHarness(const std::string& scenario = "", std::optional<std::string> executable = kFakeClaude,
                          bool capture = false) {
    // Agents of an earlier runtime are reaped on their own threads; counts of children start clean.
    EXPECT_TRUE(tavik::test::wait_until([] { return tavik::test::own_children().empty(); }));
    project_ = home_.path() / "project";
    std::filesystem::create_directories(project_);
    scenario_ = home_.write("scenario.txt", scenario);
    log_ = home_.path() / "fake.log";
    saved_home_ = getenv_copy("HOME");
    ::setenv("HOME", home_.str().c_str(), 1);
    ::setenv("FAKE_CLAUDE_SCENARIO", scenario_.c_str(), 1);
    ::setenv("FAKE_CLAUDE_LOG", log_.c_str(), 1);
    RuntimeOptions options;
    if (!capture) options.environment.path = {"/usr/bin", "/bin"};
    options.executable = std::move(executable);
    options.host_wakeup = host_wakeup_;
    options.clock = [c = clock_] { return c->now(); };
    options.wakeup = loop_wakeup_;
    backend_ = Backend::start(std::move(options));
  }

  ~RuntimeHarness() {
    backend_.reset();
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    ::unsetenv("FAKE_CLAUDE_SCENARIO");
    ::unsetenv("FAKE_CLAUDE_LOG");
  }

  Backend& backend() { return *backend_; }
  // The scenario of the agents launched from now on.
  void rewrite_scenario(const std::string& scenario) { home_.write("scenario.txt", scenario); }
  void drop() { backend_.reset(); }
  std::string cwd() const { return project_.string(); }
  const tavik::test::TempDir& home() const { return home_; }

  // Moves the runtime's clock and makes its loop look at it.
  void advance(std::chrono::nanoseconds by) {
    clock_->advance(by);
    loop_wakeup_->notify();
  }

  void send(Command command) { ASSERT_TRUE(backend_->send(std::move(command))); }

  StartCommand start_command(std::string mode = "approve", uint64_t request_id = 1, uint64_t generation = 1) const {
    StartCommand c;
    c.request_id = request_id;
    c.panel = kPanel;
    c.generation = generation;
    c.provider = "claude";
    c.cwd = cwd();
    c.mode = std::move(mode);
    return c;
  }

  SendCommand send_command(uint64_t generation, std::string text = "hi", std::string mode = "approve") const {
    SendCommand c;
    c.panel = kPanel;
    c.generation = generation;
    c.text = std::move(text);
    c.provider = "claude";
    c.cwd = cwd();
    c.mode = std::move(mode);
    return c;
  }

  // Starts the panel and waits for its `started`; returns its result.
  Json start(std::string mode = "approve") {
    send(start_command(std::move(mode)));
    auto started = wait_for(EventKind::Started);
    return started ? started->body["result"] : Json();
  }

  // Every event received so far, in order.
  const std::vector<Event>& events() {
    pump();
    return events_;
  }

  // Waits for an event matching `match` after the `from`th event; the index of the match.
  std::optional<size_t> wait_index(const std::function<bool(const Event&)>& match, size_t from = 0,
                                   std::chrono::milliseconds limit = 20s) {
    const auto deadline = SteadyClock::now() + limit;
    size_t next = from;
    for (;;) {
      const uint64_t seen = host_wakeup_->sequence();
      pump();
      for (; next < events_.size(); ++next)
        if (match(events_[next])) return next;
      if (SteadyClock::now() >= deadline) return std::nullopt;
      host_wakeup_->wait(seen, 50ms);
    }
  }

  std::optional<Event> wait_for(EventKind kind, size_t from = 0, std::chrono::milliseconds limit = 20s) {
    auto i = wait_index([&](const Event& e) { return e.kind == kind; }, from, limit);
    if (!i) {
      ADD_FAILURE() << "no " << kind_name(kind) << " event";
      return std::nullopt;
    }
    return events_[*i];
  }

  // Waits for the `status` event with this text and returns its index.
  std::optional<size_t> wait_status(std::string_view text, size_t from = 0, std::chrono::milliseconds limit = 20s) {
    auto i = wait_index([&](const Event& e) { return e.kind == EventKind::Status && e.string_field("status") == text; },
                        from, limit);
    if (!i) ADD_FAILURE() << "no status " << text;
    return i;
  }

  // Events of one kind among those received so far.
  std::vector<Event> of(EventKind kind) {
    std::vector<Event> out;
    for (const auto& e : events())
      if (e.kind == kind) out.push_back(e);
    return out;
  }

  // The lines the fake logged: "ARGS [...]" at each launch, then every line it read.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::string text = tavik::test::read_file(log_);
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }

  // Waits until the fake has logged a line containing `needle`.
  bool wait_logged(std::string_view needle, std::chrono::milliseconds limit = 20s) const {
    return tavik::test::wait_until(
        [&] {
          for (const auto& l : log_lines())
            if (l.find(needle) != std::string::npos) return true;
          return false;
        },
        limit);
  }

 private:
  static std::optional<std::string> getenv_copy(const char* name) {
    const char* v = ::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

  void pump() {
    while (backend_) {
      auto e = backend_->try_recv();
      if (!e) break;
      events_.push_back(std::move(*e));
    }
  }

  tavik::test::TempDir home_;
  std::filesystem::path project_;
  std::filesystem::path scenario_;
  std::filesystem::path log_;
  std::optional<std::string> saved_home_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<Wakeup> host_wakeup_ = std::make_shared<Wakeup>();
  std::shared_ptr<Wakeup> loop_wakeup_ = std::make_shared<Wakeup>();
  std::shared_ptr<Backend> backend_;
  std::vector<Event> events_;
};

// Compact text of an event body, for whole-line comparisons.
inline std::string text_of(const Event& e) { return to_compact(e.body); }

}  // namespace tavik::runtime::test
