// The terminal host: the host's terminal panels, served on the terminal worker thread. Requests
// arrive through the terminal queue; replies and "terminal.*" events leave through the terminal
// output channel, which the frame loop forwards.
//
// A panel's terminal is named by the panel id and a generation chosen by the host; requests for
// another generation than the live one change nothing (an older `terminal.start` is refused).
// At most 64 terminals live or exiting at once. Killed terminals (without `silent`) are hung up,
// keep reporting output, are forced down after 250 ms and report "terminal.exit" once their exit
// status is known; `silent` kills, `terminal.killAll` and shutdown report nothing.
//
// The worker sleeps until something happens: a request, output or an exit from a terminal, or
// the 250 ms deadline of a killed one. Output that is already waiting when the worker looks is
// sent as one "terminal.data" frame of at most 32 KiB of text rather than one frame per read.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "engine/frame.hpp"
#include "platform/terminal.hpp"

namespace tavik {

inline constexpr size_t kMaxTerminals = 64;

// Turns a terminal's byte stream into text. A sequence cut between two reads is held back until
// its rest arrives; every invalid sequence becomes one U+FFFD.
class Utf8Stream {
 public:
  // `final` flushes an incomplete sequence at the end as one U+FFFD.
  std::string push(std::string_view bytes, bool final);
  // The same; valid bytes with nothing held back are handed on without a copy.
  std::string push_owned(std::string&& bytes, bool final);

 private:
  std::string pending_;
};

class TerminalHost {
 public:
  // `wakeup`, when given, is bumped whenever a terminal has something for `poll`.
  explicit TerminalHost(std::shared_ptr<Wakeup> wakeup = nullptr);
  ~TerminalHost();
  TerminalHost(const TerminalHost&) = delete;
  TerminalHost& operator=(const TerminalHost&) = delete;

  // nullopt when there is no terminal method by that name.
  std::optional<Result<Json>> dispatch(std::string_view method, const Json& params);
  // Event bodies ({"type": "terminal.data" | "terminal.exit", ...}) produced since the last call.
  std::vector<Json> poll();
  // When `poll` must run next even if nothing wakes the worker: a killed terminal's forced
  // shutdown. nullopt when only events can bring work.
  std::optional<Instant> next_deadline() const;
  // Bytes of "terminal.data" text the last `poll` produced.
  size_t polled_text() const { return polled_text_; }
  // Whether the last `poll` left events waiting (it takes at most 64 per terminal).
  bool backlogged() const { return backlog_; }
  // Drops the terminals whose exits the last `poll` reported. Dropping one joins its threads,
  // which is better done once its exit is on its way (the next `poll` does it otherwise).
  void release_finished();
  // Drops every terminal without events; returns once their programs are reaped (or a short
  // grace has passed).
  void shutdown();

 private:
  struct Entry {
    std::unique_ptr<Terminal> terminal;
    Utf8Stream stream;
    uint64_t generation = 0;
  };
  struct Exiting {
    std::string panel;
    Entry entry;
    Instant hung_up;
    bool forced = false;  // shut down once its 250 ms had passed
  };

  Result<Json> start(const std::string& panel, uint64_t generation, const Json& params);
  Result<Json> input(const std::string& panel, uint64_t generation, const Json& params);
  Result<Json> resize(const std::string& panel, uint64_t generation, const Json& params);
  Result<Json> kill(const std::string& panel, uint64_t generation, const Json& params);
  Entry* live(const std::string& panel, uint64_t generation);
  enum class Drained { Exited, Empty, Disconnected, More };
  // Forwards up to 64 pending events.
  Drained drain(const std::string& panel, Entry& entry, std::vector<Json>& out);
  // Flushes the stream and reports the exit.
  void finish(const std::string& panel, Entry& entry, uint32_t code, std::vector<Json>& out);

  std::shared_ptr<Wakeup> wakeup_;
  std::map<std::string, Entry> terminals_;
  std::vector<Exiting> exiting_;
  std::vector<std::unique_ptr<Terminal>> finished_;
  size_t polled_text_ = 0;
  bool backlog_ = false;
};

// Runs the terminal worker until the shutdown flag is set or the queue is disconnected. It sleeps
// on `wakeup`, which the request queue must bump (whoever sets the shutdown flag bumps it too),
// and emits its replies and events straight onto `output`. `on_end` runs once every terminal is
// down and the worker is about to return.
std::thread spawn_terminal_worker(Receiver<frame::Request> requests, Sender<Json> output,
                                  std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<Wakeup> wakeup,
                                  std::function<void()> on_end);

// A "terminal.data" event frame serialized as to_compact would, appended to `out`, without the
// general serializer's per-character work on the data. False (and `out` untouched) for any other
// frame, or one whose strings are not valid UTF-8: those go through to_compact.
bool append_terminal_data_frame(const Json& frame, std::string& out);

}  // namespace tavik
