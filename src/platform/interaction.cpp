/*
 * Translates between the agents' wire formats and the host. It builds answers to Codex approval
 * requests, checks and normalises Claude question prompts and maps the user's answers back, and
 * derives context usage figures from Codex token counts. It also accepts image read payloads given
 * as paths or file URLs, turns Codex collaboration items into paired tool use and result blocks,
 * and maps permission mode names. Each function works only on its arguments, with the helpers in
 * the anonymous namespace doing the text work of lowercasing, percent decoding and resolving file
 * URL paths.
 */
#include "platform/interaction.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

#include "core/text.hpp"
#include "core/validate.hpp"

namespace tavik::interaction {

namespace {

constexpr size_t kMinQuestions = 1;
constexpr size_t kMaxQuestions = 4;
constexpr size_t kMinOptions = 2;
constexpr size_t kMaxOptions = 4;
// Held back from both the model's window and the used tokens before a percentage is taken, so the
// figure measures the part of the window a turn can actually fill.
constexpr double kContextReserveTokens = 12000.0;
constexpr std::string_view kLegacyRejection = "Denied by user";
constexpr size_t kMaxImageValueBytes = 4096;
constexpr std::array<std::string_view, 12> kImageExtensions = {
    "bmp", "gif", "ico", "jpg", "png", "tif", "avif", "heic", "heif", "jpeg", "tiff", "webp"};

// A null pointer, a non-string and a whitespace-only string all count as blank, so a false result
// means the value is a string and may be read as one.
bool is_blank_string(const Json* v) { return !v || !v->is_string() || trim(v->get_ref<const std::string&>()).empty(); }

// Only ASCII A to Z are changed; every other byte, including those of multi-byte UTF-8 characters,
// passes through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A figure for the host: whole numbers stay integers on the wire, as the agent sent them.
Json number_value(double v) {
  // The 9e15 bound lies below 2^53, where doubles still hold every integer exactly, so the cast
  // loses nothing: 128000.0 becomes 128000, while 1.5 stays a double.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.0e15)
    return Json(static_cast<int64_t>(v));
  return Json(v);
}

// Null, non-numeric, NaN and infinite values all give nothing.
std::optional<double> finite_number(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A malformed escape such as "%zz", or a '%' too close to the end, is copied literally. Decoding
// runs per segment after the split, so an encoded slash cannot create a new segment.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Encoded dots match case-insensitively, so ".%2E" and "%2e%2E" count as ".." just as a URL parser
// treats them.
bool is_dot_segment(std::string_view seg, bool two) {
  std::string lower = ascii_lower(seg);
  if (two) return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
  return lower == "." || lower == "%2e";
}

// The local path named by a file URL, as URL parsers give it: the authority must be empty or
// localhost, "." and ".." segments are resolved, and the query and fragment are dropped.
std::optional<std::string> file_url_path(std::string_view url) {
  // The caller has already checked the "file:" prefix case-insensitively, so the first five bytes
  // are always that scheme.
  std::string_view rest = url.substr(5);  // after "file:"
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  std::string normalized(rest);
  std::replace(normalized.begin(), normalized.end(), '\\', '/');
  rest = normalized;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    std::string lower = ascii_lower(host);
    if (!lower.empty() && lower != "localhost") return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  while (rest.starts_with("/")) rest.remove_prefix(1);
  std::vector<std::string_view> segments;
  size_t start = 0;
  bool trailing_slash = false;
  for (;;) {
    size_t slash = rest.find('/', start);
    std::string_view seg = rest.substr(start, slash == std::string_view::npos ? slash : slash - start);
    bool last = slash == std::string_view::npos;
    if (is_dot_segment(seg, true)) {
      if (!segments.empty()) segments.pop_back();
      trailing_slash = last;
    } else if (is_dot_segment(seg, false)) {
      trailing_slash = last;
    } else {
      segments.push_back(seg);
      trailing_slash = false;
    }
    if (last) break;
    start = slash + 1;
  }
  std::string path;
  for (auto seg : segments) {
    path += '/';
    path += percent_decode(seg);
  }
  if (path.empty() || trailing_slash) path += '/';
  return path;
}

// The final component of a path, ignoring trailing slashes and "." components.
std::string_view last_component(std::string_view path) {
  // The loop steps past "." names, so "/a/b/./" yields "b". The root or an empty path yields "",
  // which the caller rejects.
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name != ".") return name;
    path = path.substr(0, slash == std::string_view::npos ? 0 : slash);
  }
}

// A tool missing from the table gets the generic "agent_tool" label; both sendInput and
// sendMessage map to send_message.
std::string_view collaboration_label(std::string_view tool) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"spawnAgent", "spawn_agent"},         {"sendInput", "send_message"},
      {"sendMessage", "send_message"},       {"wait", "wait_agent"},
      {"closeAgent", "close_agent"},         {"listAgents", "list_agents"},
      {"resumeAgent", "resume_agent"},       {"followupTask", "followup_task"},
      {"interruptAgent", "interrupt_agent"},
  };
  for (const auto& [name, label] : kLabels)
    if (name == tool) return label;
  return "agent_tool";
}

// Copies the present, non-null members named in `fields` (item key, output key) into an object
// and pretty-prints it.
std::string collaboration_text(const Json& item,
                               std::initializer_list<std::pair<std::string_view, std::string_view>> fields,
                               const Json* status_fallback = nullptr) {
  // Output keys may be renamed, for example receiverThreadIds shown as receivers. The fallback is
  // used only for "status" when the item's own value is missing or null.
  Json out = Json::object();
  for (const auto& [from, to] : fields) {
    const Json* v = member(item, from);
    if (from == "status" && (!v || v->is_null())) v = status_fallback;
    if (v && !v->is_null()) out[std::string(to)] = *v;
  }
  return to_pretty(out);
}

// The tool use id is shared with result_block so the host pairs the call with its outcome.
Json use_block(const Json& item, std::string_view label, const Json& tool_use_id) {
  return Json{{"role", "assistant"},
              {"kind", "tool_use"},
              {"text", collaboration_text(item, {{"prompt", "prompt"},
                                                 {"agentPath", "agentPath"},
                                                 {"agentThreadId", "agentThreadId"},
                                                 {"receiverThreadIds", "receivers"},
                                                 {"model", "model"},
                                                 {"reasoningEffort", "reasoningEffort"}})},
              {"label", label},
              {"toolUseId", tool_use_id}};
}

// For sub-agent activity, which may carry no status, the item's "kind" (such as "completed") is
// shown as the status.
Json result_block(const Json& item, std::string_view label, const Json& tool_use_id) {
  return Json{{"role", "tool"},
              {"kind", "tool_result"},
              {"text", collaboration_text(item,
                                          {{"status", "status"}, {"agentPath", "agentPath"}, {"agentsStates", "agents"}},
                                          member(item, "kind"))},
              {"label", label},
              {"toolUseId", tool_use_id}};
}

}  // namespace

bool is_codex_interactive(std::string_view method) {
  return method == "applyPatchApproval" || method == "execCommandApproval" ||
         method == "item/fileChange/requestApproval" || method == "item/commandExecution/requestApproval" ||
         method == "item/permissions/requestApproval" || method == "item/tool/requestUserInput";
}

// item/tool/requestUserInput passes is_codex_interactive but is not handled here, so it ends in
// the unsupported failure below.
Result<Json> codex_approval(std::string_view method, const Json& params, bool accepted, bool session) {
  if (method == "item/fileChange/requestApproval" || method == "item/commandExecution/requestApproval") {
    std::string_view decision = !accepted ? "decline" : session ? "acceptForSession" : "accept";
    return Json{{"decision", decision}};
  }
  if (method == "applyPatchApproval" || method == "execCommandApproval") {
    // The legacy requests take the app-server's older review words; a refusal that lets the turn
    // go on is the "denied" variant, which carries the reason given to the model.
    if (accepted) return Json{{"decision", session ? "approved_for_session" : "approved"}};
    Json denied = Json::object();
    denied["rejection"] = kLegacyRejection;
    Json decision = Json::object();
    decision["denied"] = std::move(denied);
    return Json{{"decision", std::move(decision)}};
  }
  // On refusal the permissions object stays empty. On acceptance only object values of "network"
  // and "fileSystem" are copied from the request and any other key is dropped; session widens the
  // scope from the turn to the session.
  if (method == "item/permissions/requestApproval") {
    Json permissions = Json::object();
    if (accepted) {
      const Json* requested = member(params, "permissions");
      for (std::string_view key : {"network", "fileSystem"}) {
        const Json* v = requested ? member(*requested, key) : nullptr;
        if (v && v->is_object()) permissions[std::string(key)] = *v;
      }
    }
    return Json{{"permissions", std::move(permissions)}, {"scope", session ? "session" : "turn"}};
  }
  return fail_message("Unsupported approval request");
}

// Any violation (1 to 4 questions, 2 to 4 options each, non-blank labels and questions) rejects
// the whole input rather than dropping the bad part.
std::optional<Json> claude_questions(const Json& input) {
  const Json* questions = member(input, "questions");
  if (!questions || !questions->is_array() || questions->size() < kMinQuestions ||
      questions->size() > kMaxQuestions)
    return std::nullopt;
  Json out = Json::array();
  std::set<std::string> seen;
  for (const Json& item : *questions) {
    const Json* question = member(item, "question");
    if (is_blank_string(question)) return std::nullopt;
    const auto& text = question->get_ref<const std::string&>();
    // The question text doubles as the question's id and as the key of its answer, so a duplicate
    // would make two questions share one answer.
    if (!seen.insert(text).second) return std::nullopt;
    const Json* options = member(item, "options");
    if (!options || !options->is_array() || options->size() < kMinOptions || options->size() > kMaxOptions)
      return std::nullopt;
    Json normalised_options = Json::array();
    for (const Json& option : *options) {
      const Json* label = member(option, "label");
      if (is_blank_string(label)) return std::nullopt;
      // A missing description becomes an empty string; isOther is always set, so a free-text
      // answer is always offered.
      auto description = member_string(option, "description");
      normalised_options.push_back(
          Json{{"label", *label}, {"description", std::string(description.value_or(""))}});
    }
    const Json* multi = member(item, "multiSelect");
    out.push_back(Json{{"id", text},
                       {"question", text},
                       {"header", std::string(member_string(item, "header").value_or(""))},
                       {"isOther", true},
                       {"isSecret", false},
                       {"multiSelect", multi && multi->is_boolean() && multi->get<bool>()},
                       {"options", std::move(normalised_options)}});
  }
  return out;
}

// The input is checked again with claude_questions, and answers are looked up by question text.
// Whitespace-only answers are dropped, and a question left with none fails the whole answer.
Result<Json> claude_question_answer(const Json& input, const Json& answers) {
  auto questions = claude_questions(input);
  if (!questions) return fail_message("Invalid Claude questions");
  Json mapped = Json::object();
  for (const Json& q : *questions) {
    // The id is a string here because claude_questions builds it from the question text.
    const auto& id = q["id"].get_ref<const std::string&>();
    std::vector<std::string> picked;
    const Json* entry = member(answers, id);
    const Json* list = entry ? member(*entry, "answers") : nullptr;
    if (list && list->is_array())
      for (const Json& a : *list)
        if (a.is_string())
          if (auto t = trim(a.get_ref<const std::string&>()); !t.empty()) picked.emplace_back(t);
    if (picked.empty()) return fail_message("Every question requires an answer");
    std::string text = picked.front();
    // A single-select question keeps only its first answer; a multi-select one joins them, so
    // ["A", " B "] becomes "A, B".
    if (q["multiSelect"].get<bool>())
      for (size_t i = 1; i < picked.size(); ++i) text += ", " + picked[i];
    mapped[id] = std::move(text);
  }
  Json result = input;
  result["answers"] = std::move(mapped);
  return result;
}

// Fields are set only when their inputs are present: contextTokens needs a usable "last" entry,
// contextWindow a finite window, and contextPercent both.
Json codex_context_usage(const Json& usage) {
  Json out = Json::object();
  if (!usage.is_object()) return out;
  std::optional<double> tokens;
  if (const Json* last = member(usage, "last")) {
    const Json* total = member(*last, "totalTokens");
    const Json* input = member(*last, "inputTokens");
    // totalTokens wins; without it the count is input plus output tokens, each missing or negative
    // part counting as zero.
    if (total && total->is_number()) {
      tokens = total->get<double>();
    } else if (input && input->is_number()) {
      auto part = [&](std::string_view key) { return std::max(finite_number(member(*last, key)).value_or(0.0), 0.0); };
      tokens = part("inputTokens") + part("outputTokens");
    }
  }
  std::optional<double> window;
  if (auto w = finite_number(member(usage, "modelContextWindow"))) window = std::max(*w, 0.0);
  if (tokens) out["contextTokens"] = number_value(std::max(*tokens, 0.0));
  if (window) out["contextWindow"] = number_value(*window);
  if (tokens && window) {
    int percent = 100;
    // With a window of 200000 and 56000 tokens, usable is 188000 and used 44000. Remaining is 76.6
    // %, rounded to 77, so contextPercent is 23. A window at or below the reserve reports 100.
    if (*window > kContextReserveTokens) {
      double usable = *window - kContextReserveTokens;
      double used = std::max(*tokens - kContextReserveTokens, 0.0);
      double remaining = std::clamp(std::max(usable - used, 0.0) / usable * 100.0, 0.0, 100.0);
      percent = 100 - static_cast<int>(std::floor(remaining + 0.5));
    }
    out["contextPercent"] = percent;
  }
  return out;
}

std::optional<std::string> codex_image_read_payload(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view text = trim(value.get_ref<const std::string&>());
  if (text.empty() || text.size() > kMaxImageValueBytes) return std::nullopt;
  std::string path;
  if (text.size() >= 5 && ascii_lower(text.substr(0, 5)) == "file:") {
    auto local = file_url_path(text);
    if (!local) return std::nullopt;
    path = std::move(*local);
  } else {
    path = std::string(text);
  }
  if (!safe_absolute_path(path)) return std::nullopt;
  std::string_view name = last_component(path);
  if (name.empty() || name == "..") return std::nullopt;
  size_t dot = name.rfind('.');
  // A name with no dot, or a name such as ".png" whose only dot comes first, has no extension and
  // is refused.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string extension = ascii_lower(name.substr(dot + 1));
  if (std::find(kImageExtensions.begin(), kImageExtensions.end(), extension) == kImageExtensions.end())
    return std::nullopt;
  return to_compact(Json{{"file_path", path}});
}

// For a tool call, phase "started" gives only the use block, "completed" only the result, and any
// other phase both. Sub-agent activity is ignored in the started phase, and its own kind decides
// which block it becomes.
std::vector<Json> codex_collaboration_blocks(const Json& item, std::string_view phase) {
  std::vector<Json> blocks;
  auto type = member_string(item, "type");
  if (!type) return blocks;
  if (*type == "collabAgentToolCall") {
    const Json* id = member(item, "id");
    if (!id || !id->is_string()) return blocks;
    std::string_view label = collaboration_label(member_string(item, "tool").value_or(""));
    if (phase != "completed") blocks.push_back(use_block(item, label, *id));
    if (phase != "started") blocks.push_back(result_block(item, label, *id));
  } else if (*type == "subAgentActivity") {
    auto thread = member_string(item, "agentThreadId");
    if (!thread || thread->empty() || phase == "started") return blocks;
    // The activity items of one sub-agent share its thread id; it pairs the use with its result
    // when an item carries no id of its own.
    const Json* id = member(item, "id");
    Json tool_use_id = id && id->is_string() ? *id : Json(std::string(*thread));
    auto kind = member_string(item, "kind").value_or("");
    if (kind == "started") blocks.push_back(use_block(item, "spawn_agent", tool_use_id));
    else if (kind == "completed" || kind == "interrupted")
      blocks.push_back(result_block(item, "spawn_agent", tool_use_id));
  }
  return blocks;
}

// Maps the host's mode names to Claude's, with "approve" becoming "default"; any other name fails
// with the invalid mode message.
Result<Json> claude_mode(std::string_view mode) {
  std::string_view mapped;
  if (mode == "plan") mapped = "plan";
  else if (mode == "approve") mapped = "default";
  else if (mode == "acceptEdits") mapped = "acceptEdits";
  else if (mode == "bypass") mapped = "bypassPermissions";
  else return fail_message(std::string(kInvalidClaudeMode));
  return Json{{"subtype", "set_permission_mode"}, {"mode", mapped}};
}

}  // namespace tavik::interaction
