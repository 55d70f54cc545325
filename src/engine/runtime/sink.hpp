// EventSink: how every thread of a runtime reports to the session host. It keeps, per panel, the
// flags of the turn in progress (accepted by the agent, text seen, output seen, interrupted),
// updated from the events themselves as they pass, which decide how the turn is reported when
// it ends.
//
// Delivery never fails towards the caller: while the host's channel is full the sender retries
// every millisecond until it has room or the runtime is stopping; a stopped runtime or a gone
// host discards the event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/channel.hpp"
#include "engine/runtime/event.hpp"
#include "platform/process.hpp"

namespace tavik::runtime {

struct TurnFlags {
  uint64_t generation = 0;
  bool accepted = false;
  bool text_seen = false;
  bool output_seen = false;
  bool interrupted = false;
};

class EventSink {
 public:
  EventSink(Sender<Event> events, OwnerFlag stop);

  // A fresh row for the panel's new turn (all flags clear). Sends nothing.
  void begin(uint64_t panel, uint64_t generation);
  // The agent has begun working on the panel's turn, whichever turn that is.
  void provider_started(uint64_t panel);
  // Updates the turn flags from the event, then delivers it.
  void send(Event event);

  std::optional<TurnFlags> flags(uint64_t panel) const;
  // Creates a row of generation 0 when the panel has none.
  void ensure_row(uint64_t panel);
  void set_interrupted(uint64_t panel);
  // Called with every event before it is queued, by every copy of this sink. Set once, before
  // any thread of the runtime sends.
  void watch(std::function<void(const Event&)> watcher);

 private:
  struct Turns {
    mutable std::mutex mutex;
    std::unordered_map<uint64_t, TurnFlags> rows;
    std::function<void(const Event&)> watcher;
  };
  void note(const Event& event);

  Sender<Event> events_;
  OwnerFlag stop_;
  std::shared_ptr<Turns> turns_;
};

}  // namespace tavik::runtime
