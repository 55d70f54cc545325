/*
 * Implements EventSink. Every event goes through note first: note calls the watcher, then updates
 * the sending panel's TurnFlags row under the shared mutex for accepted, text, tool and block
 * events. Only after that does send queue the event. A row exists only after begin or ensure_row,
 * so events for a panel without a row change no flags. Copies of the sink share the Turns block
 * through turns_, so flags set from a job thread are seen by flags() on the loop.
 */
#include "engine/runtime/sink.hpp"

#include <thread>

#include "engine/runtime/values.hpp"

namespace tavik::runtime {

namespace {

// Pause between attempts while the host's channel is full.
constexpr std::chrono::milliseconds kFullRetry{1};

bool field_is(const Event& event, std::string_view name, std::string_view value) {
  auto v = event.string_field(name);
  return v && *v == value;
}

bool text_not_blank(const Event& event) {
  auto text = event.string_field("text");
  return text && !is_blank(*text);
}

}  // namespace

EventSink::EventSink(Sender<Event> events, OwnerFlag stop)
    : events_(std::move(events)), stop_(std::move(stop)), turns_(std::make_shared<Turns>()) {}

void EventSink::begin(uint64_t panel, uint64_t generation) {
  std::lock_guard lock(turns_->mutex);
  turns_->rows[panel] = TurnFlags{generation};
}

void EventSink::provider_started(uint64_t panel) {
  {
    std::lock_guard lock(turns_->mutex);
    if (auto it = turns_->rows.find(panel); it != turns_->rows.end()) it->second.accepted = true;
  }
  send(Event::provider_turn_started(panel));
}

std::optional<TurnFlags> EventSink::flags(uint64_t panel) const {
  std::lock_guard lock(turns_->mutex);
  auto it = turns_->rows.find(panel);
  if (it == turns_->rows.end()) return std::nullopt;
  return it->second;
}

void EventSink::ensure_row(uint64_t panel) {
  std::lock_guard lock(turns_->mutex);
  turns_->rows.try_emplace(panel, TurnFlags{});
}

void EventSink::set_interrupted(uint64_t panel) {
  std::lock_guard lock(turns_->mutex);
  if (auto it = turns_->rows.find(panel); it != turns_->rows.end()) it->second.interrupted = true;
}

void EventSink::watch(std::function<void(const Event&)> watcher) { turns_->watcher = std::move(watcher); }

void EventSink::note(const Event& event) {
  if (turns_->watcher) turns_->watcher(event);
  const auto kind = event.kind;
  if (kind != EventKind::Accepted && kind != EventKind::Text && kind != EventKind::Tool &&
      kind != EventKind::Block)
    return;
  const auto panel = event.panel();
  if (!panel) return;
  // Worked out before the lock: the blank test reads the text.
  bool output = false;
  bool text = false;
  if (kind == EventKind::Text) {
    output = text = text_not_blank(event);
  } else if (kind == EventKind::Tool) {
    output = true;
  } else if (kind == EventKind::Block) {
    const bool assistant = field_is(event, "role", "assistant");
    // A block counts as output only for the assistant or tool role with non-blank text, and as
    // text only when it is an assistant block of kind text. For example, a tool-role block with
    // text sets output_seen but not text_seen.
    if ((assistant || field_is(event, "role", "tool")) && text_not_blank(event)) {
      output = true;
      text = assistant && field_is(event, "kind", "text");
    }
  }
  std::lock_guard lock(turns_->mutex);
  auto it = turns_->rows.find(*panel);
  if (it == turns_->rows.end()) return;
  if (kind == EventKind::Accepted) {
    // An acceptance counts only when its dispatch id equals the row's generation, so a late
    // acceptance of an earlier turn leaves the current row unaccepted.
    if (event.dispatch_id() == it->second.generation) it->second.accepted = true;
    return;
  }
  if (output) it->second.output_seen = true;
  if (text) it->second.text_seen = true;
}

void EventSink::send(Event event) {
  note(event);
  for (;;) {
    if (stop_->load(std::memory_order_acquire)) return;
    auto sent = events_.try_send(std::move(event));
    if (sent) return;
    // Any error other than Full, such as a disconnected host, drops the event. On Full the event
    // is taken back out of the error and tried again.
    if (sent.error().kind != SendErrorKind::Full) return;
    event = std::move(sent.error().value);
    std::this_thread::sleep_for(kFullRetry);
  }
}

}  // namespace tavik::runtime
