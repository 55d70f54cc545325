// What Claude Code reports about work beside the main answer: its background tasks (kept per
// process, shown to the host as a list), progress updates of tasks, and the steps of
// sub-agents that a tool call of the main agent started.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tavik::runtime {

inline constexpr size_t kTaskDescriptionChars = 200;
inline constexpr size_t kTaskSummaryChars = 300;
inline constexpr size_t kStepDetailChars = 120;
inline constexpr size_t kStepTextChars = 200;

// The background tasks of one Claude Code process. Until the agent sends a full list
// ("background_tasks_changed") the list is built from its start and end notices; afterwards only
// full lists count.
class BackgroundWork {
 public:
  // {"id", "description" (first 200 characters), "kind"} of a task object; nullopt without a
  // string "task_id".
  static std::optional<Json> entry(const Json& task);

  // Applies one "system" line; true when the list changed.
  bool apply(const Json& line);
  Json list() const;
  std::vector<std::string> ids() const;
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

 private:
  std::vector<Json> entries_;
  bool authoritative_ = false;
};

// The `subagent` update of a task line ("task_started", "task_progress", "task_notification",
// "task_updated"), nulls removed; nullopt for other lines and for ambient or hidden tasks.
std::optional<Json> task_update(const Json& line);

// The `subagent` updates of a line a sub-agent printed: one per tool call and per text element
// of its message, each {"toolUseId": parent, "step": {...}}.
std::vector<Json> subagent_updates(std::string_view parent_tool_use_id, const Json& line);

}  // namespace tavik::runtime
