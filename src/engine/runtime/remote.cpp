/*
 * Tracks remote-control requests that have been written to an agent but not yet answered to the
 * host. The table is keyed by panel and request id. Each path that closes a request first removes
 * it under the lock and then sends the result without the lock. Closing can happen through an
 * answer, an expired deadline, or the failure of a panel or of all panels. A second closer
 * therefore finds nothing and sends nothing.
 */
#include "engine/runtime/remote.hpp"

#include "engine/runtime/provider.hpp"
#include "engine/runtime/state.hpp"

namespace tavik::runtime {

Json remote_failure(std::string_view error) {
  Json result = Json::object();
  result["ok"] = false;
  result["error"] = error;
  return result;
}

std::string RemoteControls::next_id(uint64_t panel) {
  // The counter starts at 0, so the first id for panel 3 is "remote-3-1". Relaxed ordering
  // suffices because only uniqueness matters.
  const uint64_t n = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  return "remote-" + std::to_string(panel) + "-" + std::to_string(n);
}

void RemoteControls::open(uint64_t panel, std::string id, uint64_t host_request, std::optional<Instant> deadline) {
  std::lock_guard lock(mutex_);
  // Opening an existing key again overwrites its host key and deadline.
  open_[{panel, std::move(id)}] = Open{host_request, deadline};
}

bool RemoteControls::answer(EventSink& sink, uint64_t panel, const std::string& id, Json result) {
  uint64_t host_request = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find({panel, id});
    if (it == open_.end()) return false;
    host_request = it->second.host_request;
    // The request is erased before the lock is released, so a racing `expire` or `fail_panel`
    // cannot send a second result for it.
    open_.erase(it);
  }
  send(sink, panel, host_request, std::move(result));
  return true;
}

void RemoteControls::expire(EventSink& sink, Instant now) {
  // A deadline exactly equal to `now` counts as expired.
  for (auto& [key, request] :
       take_if([&](const Key&, const Open& o) { return o.deadline && *o.deadline <= now; }))
    send(sink, key.first, request.host_request, remote_failure(kRemoteNoAnswer));
}

std::optional<Instant> RemoteControls::next_deadline() const {
  std::lock_guard lock(mutex_);
  std::optional<Instant> next;
  for (const auto& [key, request] : open_)
    if (request.deadline && (!next || *request.deadline < *next)) next = request.deadline;
  return next;
}

void RemoteControls::fail_panel(EventSink& sink, uint64_t panel) {
  for (auto& [key, request] : take_if([&](const Key& k, const Open&) { return k.first == panel; }))
    send(sink, key.first, request.host_request, remote_failure(kSessionStopped));
}

void RemoteControls::fail_all(EventSink& sink) {
  for (auto& [key, request] : take_if([](const Key&, const Open&) { return true; }))
    send(sink, key.first, request.host_request, remote_failure(kSessionStopped));
}

void RemoteControls::send(EventSink& sink, uint64_t panel, uint64_t host_request, Json result) {
  sink.send(Event::remote_control_result(host_request, panel, std::move(result)));
}

std::vector<std::pair<RemoteControls::Key, RemoteControls::Open>> RemoteControls::take_if(
    const std::function<bool(const Key&, const Open&)>& pick) {
  std::vector<std::pair<Key, Open>> taken;
  std::lock_guard lock(mutex_);
  // Matches are copied out and erased in one pass under the lock; callers send their events after
  // it is released.
  for (auto it = open_.begin(); it != open_.end();) {
    if (pick(it->first, it->second)) {
      taken.emplace_back(it->first, it->second);
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

void fail_remote_controls(RuntimeState& rt, uint64_t panel) { rt.remote->fail_panel(rt.sink, panel); }

}  // namespace tavik::runtime
