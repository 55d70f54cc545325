#include "platform/owned_process.hpp"

#include <signal.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace tavik::owned_process {

namespace {

struct Entry {
  std::weak_ptr<ProcessGroup> group;
  const std::atomic<bool>* owner_key;
  // Keeps the flag's control block, and so its address, from being reused by another owner while
  // this row exists. Absent for rows registered by key only.
  std::optional<std::weak_ptr<std::atomic<bool>>> owner;
};

struct Registry {
  std::mutex mutex;
  std::vector<Entry> rows;
};

Registry& groups() {
  static Registry* registry = new Registry();  // never destroyed: children may outlive main
  return *registry;
}

void prune(std::vector<Entry>& rows) {
  std::erase_if(rows, [](const Entry& e) { return e.group.expired(); });
}

void add_row(const std::shared_ptr<ProcessGroup>& group, const OwnerFlag& owner, bool keep_flag) {
  if (!group || !owner) return;
  {
    auto& registry = groups();
    std::lock_guard lock(registry.mutex);
    prune(registry.rows);
    Entry row{group, owner.get(), std::nullopt};
    if (keep_flag) row.owner = std::weak_ptr<std::atomic<bool>>(owner);
    registry.rows.push_back(std::move(row));
  }
  if (owner->load(std::memory_order_acquire)) group->signal(SIGKILL);
}

}  // namespace

void register_owner(const std::shared_ptr<ProcessGroup>& group, const OwnerFlag& owner) {
  add_row(group, owner, true);
}

void register_key(const std::shared_ptr<ProcessGroup>& group, const OwnerFlag& owner) {
  add_row(group, owner, false);
}

void kill_owned_for_cancel(const OwnerFlag& owner) {
  if (!owner) return;
  std::vector<std::shared_ptr<ProcessGroup>> doomed;
  {
    auto& registry = groups();
    std::lock_guard lock(registry.mutex);
    prune(registry.rows);
    for (const auto& row : registry.rows) {
      if (row.owner_key != owner.get()) continue;
      if (auto group = row.group.lock()) doomed.push_back(std::move(group));
    }
  }
  for (const auto& group : doomed) group->signal(SIGKILL);
}

}  // namespace tavik::owned_process
