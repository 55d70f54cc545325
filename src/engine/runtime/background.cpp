/*
 * Turns the agent's task and sub-agent lines into JSON the host shows. BackgroundWork keeps one
 * process's list of background tasks. `task_update` maps one task line to a flat update with its
 * nulls removed. `subagent_updates` maps a sub-agent's message content to steps under the parent
 * tool call. Descriptions, summaries and step text are cut to fixed character limits, and lines
 * flagged "ambient" or "skip_transcript" are left out. BackgroundWork depends on lines arriving in
 * the agent's order: once a full list has come, it ignores start and end notices for good.
 */
#include "engine/runtime/background.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "engine/runtime/values.hpp"

namespace tavik::runtime {

namespace {

// Only a JSON boolean true counts; a string "true" or the number 1 is false.
bool is_true(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

bool hidden(const Json& object) { return is_true(object, "ambient") || is_true(object, "skip_transcript"); }

// The first `max` characters, without an ellipsis.
std::string first_chars(std::string_view text, size_t max) {
  // Counts code points, not bytes, so a multi-byte character counts once. Example, max 2 on
  // "héllo": 'h' takes i to 1, 'é' (two bytes) takes i to 3, the count is now 2, and "hé" (three
  // bytes) is returned.
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    // The limit is tested before each character is read, so text of exactly `max` characters
    // leaves the loop and is copied whole.
    if (count == max) return std::string(text.substr(0, i));
    size_t len = 1;
    (void)decode_utf8(text, i, len);
    i += len;
    ++count;
  }
  return std::string(text);
}

std::string string_or_empty(const Json& object, std::string_view key) {
  auto v = member_string(object, key);
  return v ? std::string(*v) : std::string();
}

// A missing key becomes JSON null, which `without_nulls` later removes from an update.
Json copy(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v ? *v : Json(nullptr);
}

// Reads `pointer` as a single key of the line's nested "usage" object; a line without "usage"
// gives null.
Json copy_pointer(const Json& object, const char* pointer) {
  const Json* usage = member(object, "usage");
  if (!usage) return nullptr;
  return copy(*usage, std::string_view(pointer));
}

// Surrounding whitespace is trimmed before the clip, so leading blanks do not use up the limit. A
// missing or non-string value gives null.
Json clipped(const Json& object, std::string_view key, size_t max) {
  auto v = member_string(object, key);
  if (!v) return nullptr;
  return clip_chars(trim(*v), max);
}

// Any value that is not one of `words`, including a non-string, becomes "stopped"; for example
// {"failed","completed"} turns "killed" or 3 into "stopped".
std::string status_word(const Json& value, std::initializer_list<std::string_view> words) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    for (auto w : words)
      if (s == w) return s;
  }
  return "stopped";
}

// Order is priority: the first key with non-blank string text wins, so an input with both
// "file_path" and "description" shows the path.
constexpr std::string_view kDetailKeys[] = {"file_path", "notebook_path", "pattern", "path", "command",
                                            "url", "query", "description", "prompt"};

Json step_detail(const Json& input) {
  for (auto key : kDetailKeys) {
    auto v = member_string(input, key);
    if (!v || is_blank(*v)) continue;
    std::string_view line = *v;
    // Only the first line is kept, without a trailing CR from CRLF text; for example "ls
    // -la\r\necho hi" shows "ls -la".
    if (auto nl = line.find('\n'); nl != std::string_view::npos) {
      line = line.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    return clip_chars(trim(line), kStepDetailChars);
  }
  // An input with none of the keys, or only blank ones, gives null, and the step is sent without a
  // detail.
  return nullptr;
}

}  // namespace

std::optional<Json> BackgroundWork::entry(const Json& task) {
  // A task without a string id yields no entry, so every stored entry has a string "id"; a missing
  // description or type becomes an empty string, not null.
  auto id = member_string(task, "task_id");
  if (!id) return std::nullopt;
  Json e = Json::object();
  e["id"] = *id;
  e["description"] = first_chars(string_or_empty(task, "description"), kTaskDescriptionChars);
  e["kind"] = string_or_empty(task, "task_type");
  return e;
}

bool BackgroundWork::apply(const Json& line) {
  // The list is copied before the change so the result reflects a real difference: a full list
  // identical to the old one returns false.
  const auto before = entries_;
  const auto subtype = member_string(line, "subtype").value_or("");
  // The first full list makes the list authoritative for the rest of the process. Each full list
  // replaces the old one wholesale; hidden tasks and tasks without a string id are skipped, and a
  // missing or non-array "tasks" empties the list.
  if (subtype == "background_tasks_changed") {
    authoritative_ = true;
    entries_.clear();
    if (const Json* tasks = member(line, "tasks"); tasks && tasks->is_array()) {
      for (const auto& task : *tasks) {
        if (hidden(task)) continue;
        if (auto e = entry(task)) entries_.push_back(std::move(*e));
      }
    }
  } else if (subtype == "task_started" && !authoritative_) {
    if (is_true(line, "is_backgrounded") && !hidden(line)) {
      if (auto e = entry(line)) {
        const bool listed = std::any_of(entries_.begin(), entries_.end(),
                                        [&](const Json& x) { return x["id"] == (*e)["id"]; });
        if (!listed) entries_.push_back(std::move(*e));
      }
    }
  } else if (subtype == "task_notification" && !authoritative_) {
    if (auto id = member_string(line, "task_id")) {
      std::erase_if(entries_, [&](const Json& x) { return x["id"] == *id; });
    }
  }
  return entries_ != before;
}

Json BackgroundWork::list() const {
  Json out = Json::array();
  for (const auto& e : entries_) out.push_back(e);
  return out;
}

std::vector<std::string> BackgroundWork::ids() const {
  std::vector<std::string> out;
  // `get<std::string>` cannot throw here, because `entry` always stores a string id.
  for (const auto& e : entries_) out.push_back(e["id"].get<std::string>());
  return out;
}

std::optional<Json> task_update(const Json& line) {
  // A line needs a string "tool_use_id" or "task_id" to be an update at all; hidden tasks are left
  // out even when they have both.
  if (!member_string(line, "tool_use_id") && !member_string(line, "task_id")) return std::nullopt;
  if (hidden(line)) return std::nullopt;
  const auto subtype = member_string(line, "subtype").value_or("");
  Json u = Json::object();
  if (subtype == "task_started") {
    const Json* background = member(line, "is_backgrounded");
    u["toolUseId"] = copy(line, "tool_use_id");
    u["taskId"] = copy(line, "task_id");
    u["description"] = clipped(line, "description", kTaskDescriptionChars);
    u["agentType"] = copy(line, "subagent_type");
    // Anything other than a boolean true under "is_backgrounded" is sent as false.
    u["background"] = background && background->is_boolean() ? background->get<bool>() : false;
    u["kind"] = copy(line, "task_type");
    u["status"] = "running";
  } else if (subtype == "task_progress") {
    u["toolUseId"] = copy(line, "tool_use_id");
    u["taskId"] = copy(line, "task_id");
    u["description"] = clipped(line, "description", kTaskDescriptionChars);
    u["agentType"] = copy(line, "subagent_type");
    // The counts come from the line's nested "usage" object; a line without it sends none of the
    // three.
    u["toolUses"] = copy_pointer(line, "tool_uses");
    u["tokens"] = copy_pointer(line, "total_tokens");
    u["durationMs"] = copy_pointer(line, "duration_ms");
    u["lastTool"] = copy(line, "last_tool_name");
    u["summary"] = clipped(line, "summary", kTaskSummaryChars);
  } else if (subtype == "task_notification") {
    u["toolUseId"] = copy(line, "tool_use_id");
    u["taskId"] = copy(line, "task_id");
    u["status"] = status_word(copy(line, "status"), {"failed", "completed"});
    u["summary"] = clipped(line, "summary", kTaskSummaryChars);
  } else if (subtype == "task_updated") {
    const Json* patch = member(line, "patch");
    // A patch that does not set a string status yields no update.
    if (!patch || !patch->is_object() || !member_string(*patch, "status")) return std::nullopt;
    u["taskId"] = copy(line, "task_id");
    // A patch status outside the four words becomes "stopped".
    u["status"] = status_word((*patch)["status"], {"failed", "running", "pending", "completed"});
  } else {
    return std::nullopt;
  }
  // Every key that was absent from the line was copied as null and is removed here, so the host
  // sees only what the agent reported.
  return without_nulls(std::move(u));
}

std::vector<Json> subagent_updates(std::string_view parent_tool_use_id, const Json& line) {
  std::vector<Json> out;
  const Json* message = member(line, "message");
  const Json* content = message ? member(*message, "content") : nullptr;
  // A line without an array "message.content" yields no updates.
  if (!content || !content->is_array()) return out;
  for (const auto& element : *content) {
    const auto type = member_string(element, "type");
    if (!type) continue;
    Json step = Json::object();
    if (*type == "tool_use") {
      const Json* input = member(element, "input");
      step["kind"] = "tool";
      step["id"] = copy(element, "id");
      step["name"] = copy(element, "name");
      // The step's detail is the first line of the first named argument of the call; an element
      // with no "input" gets null, which is removed below.
      step["detail"] = input ? step_detail(*input) : Json(nullptr);
    } else if (*type == "text") {
      auto text = member_string(element, "text");
      // A text element without string text is skipped, not sent empty.
      if (!text) continue;
      step["kind"] = "text";
      step["text"] = clip_chars(*text, kStepTextChars);
    } else {
      continue;
    }
    Json update = Json::object();
    update["toolUseId"] = parent_tool_use_id;
    update["step"] = std::move(step);
    out.push_back(without_nulls(std::move(update)));
  }
  return out;
}

}  // namespace tavik::runtime
