// The session host: owns every agent session of the host application and answers `engine.hello`
// and the `agent.` methods. It lives on the main thread only (the frame loop calls dispatch and
// poll), so it has no lock.
//
// Each session (a panel id chosen by the host application) is served by a runtime behind a
// Backend: one per Claude Code or Antigravity session, one per title or slash-command request
// (an auxiliary session the host application never sees), and one per Codex executable, shared
// by every Codex session that uses it. `agent.start`, `agent.title`, `agent.slashCommands` and
// `agent.remote` are answered later, by poll, when the runtime reports back; a reply the runtime
// never gives is answered "timeout" after 125 seconds. Every request gets exactly one reply.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "engine/frame.hpp"
#include "engine/runtime/backend.hpp"

namespace tavik {

struct HostOptions {
  // The home folder the engine serves (--home): where the agents' own files are read.
  std::string home;
  // Bumped by every runtime when it queues an event, so the frame loop wakes to poll.
  std::shared_ptr<Wakeup> wakeup;
  // The monotonic clock of every deadline the host keeps (tests move it by hand).
  std::function<Instant()> clock = [] { return SteadyClock::now(); };
  // How long one second of a panel's `idleSeconds` lasts in the runtimes the host configures
  // (tests shorten it).
  std::chrono::nanoseconds idle_second = std::chrono::seconds(1);
  // Starts the runtime for a session; tests replace it to play the runtime themselves. When
  // empty, a real runtime is configured for the executable and wakes `wakeup`.
  std::function<std::shared_ptr<runtime::Backend>(std::optional<std::string> executable)> backends;
};

class Host {
 public:
  explicit Host(HostOptions options = {});
  // Drops every session; dropping a runtime's last handle stops its children.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Frames produced on the side first (cancelled deferred replies), then the request's reply
  // when it is due now. A request whose reply is deferred adds no reply frame.
  std::vector<Json> dispatch(frame::Request request);
  // Event frames and deferred replies that became ready since the last call, in emission order.
  // Takes at most 256 events per runtime per call.
  std::vector<Json> poll();
  // Ends every session (each runtime is dropped, which stops its agents) and gives the
  // "cancelled" replies of every deferred request still owed, so that each request gets its one
  // reply also when the engine ends.
  std::vector<Json> close();
  // The earliest instant at which poll has timed work to do (a deferred reply or a retry lease
  // expiring), if any.
  std::optional<Instant> next_deadline() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavik
