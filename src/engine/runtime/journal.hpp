// TurnJournal: one record per panel for the turn in progress, opened when a turn begins and
// closed exactly once. Closing sends the turn's two reports, `turn_complete` (outcome, whether
// a response arrived, cost, duration, failure reason) and `turn_stats` (the whole statistics
// object). Whoever finishes a turn goes through `complete`; a second completion of the same turn,
// or one for a turn that a newer one replaced, sends nothing, so racing finishers are harmless.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "engine/runtime/sink.hpp"

namespace tavik::runtime {

class TurnJournal {
 public:
  // `clock` is the monotonic clock the turn durations are measured on.
  explicit TurnJournal(std::function<Instant()> clock);

  void begin(uint64_t panel, uint64_t generation, std::string provider_session);
  // Ignored unless 1..200 bytes without "..".
  void session(uint64_t panel, std::string_view id);
  // `outcome` is "success" or "failed" (the turn flags may turn it into "interrupted"); `stats`
  // a JSON object whose null members are dropped, completed with "durationMs" when it has none
  // and "completedAt".
  void complete(uint64_t panel, uint64_t generation, std::string_view outcome, Json stats,
                EventSink& sink);

 private:
  struct Record {
    std::string provider_session;
    Instant started;
    uint64_t generation = 0;
    bool completed = false;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::function<Instant()> clock_;
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::unordered_map<uint64_t, Record>> turns_ =
      std::make_shared<std::unordered_map<uint64_t, Record>>();
};

}  // namespace tavik::runtime
