#include "platform/owned_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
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

namespace {

// The parent and process group of `pid` from its stat file, when it can be read.
bool parent_and_group(const char* pid, pid_t& parent, pid_t& group) {
  std::string path = std::string("/proc/") + pid + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[512];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return false;
  buffer[n] = '\0';
  // "pid (name) state ppid pgrp ...": the name may hold anything, so read after its last ')'.
  const char* close = nullptr;
  for (const char* c = buffer; *c; ++c)
    if (*c == ')') close = c;
  if (!close) return false;
  char state = 0;
  long ppid = 0, pgrp = 0;
  if (std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) return false;
  parent = static_cast<pid_t>(ppid);
  group = static_cast<pid_t>(pgrp);
  return true;
}

}  // namespace

void kill_remaining_children() {
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    pid_t parent = 0, group = 0;
    if (!parent_and_group(entry->d_name, parent, group) || parent != self) continue;
    const pid_t child = static_cast<pid_t>(std::atol(entry->d_name));
    // Children run in groups of their own; one that does not is killed alone, never our group.
    if (group == child && group != own_group) ::kill(-group, SIGKILL);
    else ::kill(child, SIGKILL);
  }
  ::closedir(proc);
}

}  // namespace tavik::owned_process
