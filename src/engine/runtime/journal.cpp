/*
 * Keeps one record per panel for the turn in progress and closes it once. `begin` opens a record
 * that replaces any earlier one for the panel. `session` updates the agent session id while the
 * turn runs. `complete` checks generation and completion under the shared lock, then builds the
 * reports outside it: first `turn_complete` (only while the sink's flags are for this generation),
 * then `turn_stats`.
 */
#include "engine/runtime/journal.hpp"

#include <cmath>
#include <limits>

namespace tavik::runtime {

namespace {

constexpr size_t kMaxSessionBytes = 200;

}  // namespace

TurnJournal::TurnJournal(std::function<Instant()> clock) : clock_(std::move(clock)) {}

void TurnJournal::begin(uint64_t panel, uint64_t generation, std::string provider_session) {
  // A new record replaces the panel's previous one, so a late `complete` for the older generation
  // finds a mismatch and sends nothing.
  Record record{std::move(provider_session), clock_(), generation, false,
                std::make_shared<std::atomic<bool>>(false)};
  std::lock_guard lock(*mutex_);
  (*turns_)[panel] = std::move(record);
}

void TurnJournal::session(uint64_t panel, std::string_view id) {
  // A rejected id is dropped silently and the session already recorded stays.
  if (id.empty() || id.size() > kMaxSessionBytes || id.find("..") != std::string_view::npos) return;
  std::lock_guard lock(*mutex_);
  if (auto it = turns_->find(panel); it != turns_->end()) it->second.provider_session = id;
}

void TurnJournal::complete(uint64_t panel, uint64_t generation, std::string_view outcome, Json stats,
                           EventSink& sink) {
  Instant started;
  {
    std::lock_guard lock(*mutex_);
    auto it = turns_->find(panel);
    // Only the first completion of the current generation goes past this point.
    if (it == turns_->end() || it->second.generation != generation || it->second.completed) return;
    it->second.completed = true;
    it->second.finished->store(true);
    started = it->second.started;
  }
  if (!stats.is_object()) stats = Json::object();
  for (auto it = stats.begin(); it != stats.end();) {
    if (it->is_null())
      it = stats.erase(it);
    else
      ++it;
  }
  const Json* duration = member(stats, "durationMs");
  if (!duration || !duration->is_number()) {
    // For example, 1500 ms elapsed gives durationMs 1500; a negative difference is clamped to 0.
    const auto elapsed = std::chrono::duration_cast<Millis>(clock_() - started).count();
    stats["durationMs"] = elapsed < 0 ? uint64_t{0} : static_cast<uint64_t>(elapsed);
  }

  // Without flags for this generation, only `turn_stats` is sent.
  if (auto flags = sink.flags(panel); flags && flags->generation == generation) {
    std::string final_outcome = flags->interrupted ? "interrupted" : std::string(outcome);
    std::optional<double> cost;
    if (const Json* c = member(stats, "costUsd"); c && c->is_number()) {
      const double v = c->get<double>();
      // A NaN or infinite cost is left out of `turn_complete` but stays in the stats.
      if (std::isfinite(v)) cost = v;
    }
    std::optional<uint64_t> duration_ms;
    // A negative or fractional durationMs the agent gave is kept in the stats but not reported
    // here.
    if (const Json* d = member(stats, "durationMs"); d && d->is_number_unsigned())
      duration_ms = d->get<uint64_t>();
    std::optional<std::string> reason;
    if (auto r = member_string(stats, "failureReason")) reason = std::string(*r);
    sink.send(Event::turn_complete(panel, generation, std::move(final_outcome),
                                   flags->accepted && flags->text_seen, cost, duration_ms,
                                   std::move(reason)));
  }
  stats["completedAt"] = now_ms();
  sink.send(Event::turn_stats(panel, generation, std::move(stats)));
}

}  // namespace tavik::runtime
