// The session listing: a summary of each of the newest logs, read from the first and last
// 192 KiB of the file only.
#include <re2/re2.h>
#include <simdjson.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "core/text.hpp"
#include "core/validate.hpp"
#include "platform/files.hpp"
#include "services/history.hpp"
#include "services/history_detail.hpp"
#include "services/parallel.hpp"

namespace tavik::history {

namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr uint64_t kEdgeBytes = 196'608;
constexpr uint64_t kMaxCountedBytes = 1ull << 30;  // 1 GiB
constexpr size_t kMaxListedFiles = 80;
// Summary cuts, in UTF-16 units as the host counts them (never inside a surrogate pair).
constexpr size_t kPromptUnits = 240;
constexpr size_t kTitleUnits = 80;
constexpr size_t kCodexIdTitleUnits = 28;
constexpr std::string_view kUntitledClaude = "(untitled session)";
constexpr size_t kMinFilesForThreads = 8;
constexpr unsigned kMaxThreads = 4;
constexpr const char* kThreadName = "history reader";

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

using simdjson::dom::element;

std::optional<std::string_view> str(element e, const char* key) {
  std::string_view v;
  if (e[key].get_string().get(v) != simdjson::SUCCESS) return std::nullopt;
  return v;
}

bool is_true(element e, const char* key) {
  bool v = false;
  return e[key].get_bool().get(v) == simdjson::SUCCESS && v;
}

int64_t stamp_of(element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::INT64: return int64_t(e);
    case simdjson::dom::element_type::UINT64: {
      uint64_t v = uint64_t(e);
      return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
    }
    case simdjson::dom::element_type::STRING:
      return parse_rfc3339(std::string_view(e)).value_or(0);
    default: return 0;
  }
}

// text() over a parsed element.
std::string text_of(element e) {
  std::string_view sv;
  if (e.get_string().get(sv) == simdjson::SUCCESS) return std::string(sv);
  simdjson::dom::array items;
  if (e.get_array().get(items) != simdjson::SUCCESS) return {};
  std::string out;
  for (element item : items) {
    if (item.get_string().get(sv) == simdjson::SUCCESS) {
      out += sv;
    } else if (auto t = str(item, "text")) {
      out += *t;
    }
  }
  return trimmed(out);
}

std::string payload_text_of(element payload) {
  if (auto m = str(payload, "message")) return std::string(*m);
  if (auto t = str(payload, "text")) return std::string(*t);
  element content;
  if (payload["content"].get(content) == simdjson::SUCCESS) return text_of(content);
  return {};
}

Json to_json(element e) {
  auto value = try_parse_json(simdjson::minify(e));
  return value ? std::move(*value) : Json();
}

const RE2& command_prompt() {
  static const auto re = compile("(?i)^" TAVIK_WS "*<command-(?:name|message|args)\\b");
  return *re;
}

struct Summary {
  std::optional<std::string> session_id, cwd, title, model;
  std::string first_prompt, last_prompt;
  int64_t messages = 0;
  int64_t latest = 0;  // Codex: the latest record time
  Json branch;  // null until found
  bool have_branch = false;
  // Codex: the previous prompt, to skip the same message reported twice.
  std::optional<std::string> prev_prompt;
  int64_t prev_prompt_ts = 0;
  // Cleaning a prompt of its system elements is the dearest step of a listing, and of the prompts
  // after the first only the last one shows. Once the first is known (and when no message count
  // depends on them), the lines that may hold a later prompt are only remembered; the last of
  // them that does is found at the end, walking back.
  bool defer_prompts = false;
  std::vector<std::string_view> later_prompts;
};

void add_prompt(Summary& s, std::string prompt) {
  if (s.first_prompt.empty()) s.first_prompt = utf16_prefix(prompt, kPromptUnits);
  s.last_prompt = utf16_prefix(prompt, kPromptUnits);
}

// The content of a counted Claude "user" record that may be a prompt: not a tool result, not
// meta, not a compact summary.
std::optional<element> claude_prompt_content(element r) {
  element content;
  if (r.at_pointer("/message/content").get(content) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::array items;
  if (content.get_array().get(items) == simdjson::SUCCESS)
    for (element item : items)
      if (str(item, "type") == "tool_result") return std::nullopt;
  if (is_true(r, "isMeta") || is_true(r, "isCompactSummary")) return std::nullopt;
  return content;
}

// The prompt in such a content; empty when there is none (only system text, a slash command).
std::string claude_prompt(element content) {
  std::string prompt = strip_system(text_of(content));
  if (prompt.find('<') != std::string::npos && RE2::PartialMatch(prompt, command_prompt())) prompt.clear();
  return prompt;
}

void scan_claude(Summary& s, element r, std::string_view line) {
  std::string_view type = str(r, "type").value_or("");
  if (type == "ai-title") {
    if (auto t = str(r, "title")) s.title = std::string(*t);
  }
  if (!s.have_branch) {
    element branch;
    if (r["gitBranch"].get(branch) == simdjson::SUCCESS) {
      s.branch = to_json(branch);
      s.have_branch = true;
    }
  }
  if (!s.cwd)
    if (auto cwd = str(r, "cwd")) s.cwd = std::string(*cwd);
  if (type == "assistant") {
    std::string_view model;
    if (r.at_pointer("/message/model").get_string().get(model) == simdjson::SUCCESS && !model.empty() &&
        model != "<synthetic>")
      s.model = std::string(model);
  }
  if ((type != "user" && type != "assistant") || is_true(r, "isSidechain")) return;
  ++s.messages;
  if (type != "user") return;
  auto content = claude_prompt_content(r);
  if (!content) return;
  if (s.defer_prompts && !s.first_prompt.empty()) {
    s.later_prompts.push_back(line);
    return;
  }
  std::string prompt = claude_prompt(*content);
  if (!prompt.empty()) add_prompt(s, std::move(prompt));
}

// A user message Codex wrote itself: every content item's provenance is the harness.
bool is_harness_message(element payload) {
  simdjson::dom::array items;
  if (payload.at_pointer("/internal_chat_message_metadata_passthrough/content_item_metadata").get_array().get(items) !=
          simdjson::SUCCESS ||
      items.size() == 0)
    return false;
  for (element item : items) {
    std::string_view type;
    if (item.at_pointer("/provenance/type").get_string().get(type) != simdjson::SUCCESS || type != "harness") return false;
  }
  return true;
}

bool is_codex_prompt(std::string_view type, std::string_view ptype, element payload) {
  return (type == "event_msg" && ptype == "user_message") ||
         (type == "response_item" && ptype == "message" && str(payload, "role") == "user" && !is_harness_message(payload));
}

// The text of a Codex prompt record; empty for the notices Codex writes as user messages of its
// own (an interrupted turn), which are never a prompt.
std::string codex_prompt(element payload) {
  std::string raw = payload_text_of(payload);
  if (trim(raw).starts_with("<turn_aborted>")) return {};
  return clean_codex(raw);
}

void scan_codex(Summary& s, element r, int64_t ts, std::string_view line) {
  std::string_view type = str(r, "type").value_or("");
  element payload;
  const bool has_payload = r["payload"].get(payload) == simdjson::SUCCESS;
  std::string_view ptype = has_payload ? str(payload, "type").value_or("") : std::string_view();
  if (type == "session_meta" && has_payload) {
    if (auto id = str(payload, "id")) s.session_id = std::string(*id);
    if (auto cwd = str(payload, "cwd")) s.cwd = std::string(*cwd);
  }
  if (type == "turn_context" && has_payload) {
    if (auto model = str(payload, "model"); model && !model->empty()) s.model = std::string(*model);
  }
  if (!s.cwd) {
    if (auto cwd = has_payload ? str(payload, "cwd") : std::nullopt) {
      s.cwd = std::string(*cwd);
    } else if (auto rcwd = str(r, "cwd")) {
      s.cwd = std::string(*rcwd);
    }
  }
  if (has_payload && is_codex_prompt(type, ptype, payload)) {
    // A prompt reported twice repeats the previous text, so deferring never changes the last one.
    if (s.defer_prompts && !s.first_prompt.empty()) {
      s.later_prompts.push_back(line);
      return;
    }
    std::string prompt = codex_prompt(payload);
    if (prompt.empty()) return;
    if (s.prev_prompt && *s.prev_prompt == prompt && within_repeat_window(ts, s.prev_prompt_ts)) return;
    ++s.messages;
    s.prev_prompt = prompt;
    s.prev_prompt_ts = ts;
    add_prompt(s, std::move(prompt));
  } else if (type == "response_item" && ptype == "message" && str(payload, "role") == "assistant") {
    ++s.messages;
  }
}

// What the listing reuses from one file to the next: the windows' storage and the parser, sized
// once for the longest line a window can hold. Fresh memory per file would be zero-filled by the
// kernel and handed back by the allocator each time, and would cost more than the reading.
struct Reader {
  files::EdgeBuffer buffer;
  simdjson::dom::parser parser;
  std::string repaired;
  std::string whole;  // pieces of a whole log being counted

  Reader() {
    if (parser.allocate(kEdgeBytes) != simdjson::SUCCESS) throw std::bad_alloc();
  }

  // One line of a window as a record. The windows are read undecoded: a line that does not
  // parse and holds invalid UTF-8 is decoded with replacement, as the whole window would have
  // been, and parsed again (the parser refuses invalid UTF-8, so no valid line is ever missed).
  simdjson::simdjson_result<element> parse(std::string_view line) {
    auto r = parser.parse(line.data(), line.size(), false);
    if (r.error() == simdjson::SUCCESS || is_valid_utf8(line)) return r;
    repaired = utf8_lossy(line);
    const size_t size = repaired.size();
    repaired.resize(size + simdjson::SIMDJSON_PADDING);
    return parser.parse(repaired.data(), size, false);
  }
};

// The last of the deferred prompts that holds one becomes the last prompt.
void resolve_later_prompts(Summary& s, bool claude, Reader& reader) {
  for (auto it = s.later_prompts.rbegin(); it != s.later_prompts.rend(); ++it) {
    element r;
    if (reader.parse(*it).get(r) != simdjson::SUCCESS) continue;
    std::string prompt;
    if (claude) {
      if (auto content = claude_prompt_content(r)) prompt = claude_prompt(*content);
    } else {
      element payload;
      if (r["payload"].get(payload) == simdjson::SUCCESS) prompt = codex_prompt(payload);
    }
    if (!prompt.empty()) {
      s.last_prompt = utf16_prefix(prompt, kPromptUnits);
      return;
    }
  }
}

// Calls `line(text)` for each line of the file, read in pieces, each line followed in memory by
// simdjson's padding. False when the file cannot be read.
template <class F>
bool for_each_file_line(const fs::path& path, std::string& buffer, F&& line) {
  auto file = files::open_regular(path.string());
  if (!file) return false;
  constexpr size_t kPiece = 1 << 20;
  const size_t padding = simdjson::SIMDJSON_PADDING;
  if (buffer.size() < kPiece + padding) buffer.resize(kPiece + padding);
  size_t begin = 0, filled = 0;
  for (bool eof = false; !eof;) {
    if (filled + padding == buffer.size()) {
      if (begin > 0) {
        std::memmove(buffer.data(), buffer.data() + begin, filled - begin);
        filled -= begin;
        begin = 0;
      } else {
        buffer.resize(buffer.size() * 2);  // a line longer than the buffer
      }
    }
    const ssize_t got = ::read(file->fd(), buffer.data() + filled, buffer.size() - padding - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    eof = got == 0;
    filled += static_cast<size_t>(got);
    for (;;) {
      const char* base = buffer.data();
      const void* nl = std::memchr(base + begin, '\n', filled - begin);
      if (!nl && !(eof && filled > begin)) break;
      const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - base) : filled;
      line(std::string_view(base + begin, end - begin));
      begin = nl ? end + 1 : end;
    }
    if (begin == filled) begin = filled = 0;
  }
  return true;
}

// The message count of a whole log, as a summary of a log read whole counts it; -1 when it
// cannot be read. Every line is read, but only as far as the count needs: a Claude record's type
// and sidechain mark, a Codex record's prompt only when it is one.
int64_t count_messages(const FoundFile& file, bool claude, Reader& reader) {
  Summary s;  // Codex prompts count through the summary's own rules
  int64_t claude_messages = 0;
  const bool ok = for_each_file_line(file.path, reader.whole, [&](std::string_view line) {
    if (claude && line.find("\"user\"") == std::string_view::npos &&
        line.find("\"assistant\"") == std::string_view::npos && line.find('\\') == std::string_view::npos)
      return;  // no record of either type (the names could only be spelled otherwise with escapes)
    element r;
    if (reader.parse(line).get(r) != simdjson::SUCCESS) return;
    if (claude) {
      const std::string_view type = str(r, "type").value_or("");
      if ((type == "user" || type == "assistant") && !is_true(r, "isSidechain")) ++claude_messages;
      return;
    }
    element ts_el;
    const int64_t ts = r["timestamp"].get(ts_el) == simdjson::SUCCESS ? stamp_of(ts_el) : 0;
    scan_codex(s, r, ts, line);
  });
  if (!ok) return -1;
  return claude ? claude_messages : s.messages;
}

// The summary of one session file, or nullopt when it cannot be read. `counted`: the file's
// message count when it is known already.
std::optional<Json> summarize(const FoundFile& file, bool claude, const HistoryRoots& roots,
                              const std::optional<std::string>& project, Reader& reader,
                              std::optional<int64_t>& counted) {
  // The windows stay where they were read; the padding behind each lets every line parse in place.
  auto edges = files::read_edges_into(file.path.string(), kEdgeBytes, kEdgeBytes, simdjson::SIMDJSON_PADDING,
                                      reader.buffer);
  if (!edges) return std::nullopt;
  Summary s;
  // Codex counts prompts as messages, and a message count shows only for a file read whole.
  s.defer_prompts = claude || edges->truncated;
  for (std::string_view data : {edges->head, edges->tail}) {
    for_each_line(data, [&](std::string_view line) {
      element r;
      if (reader.parse(line).get(r) != simdjson::SUCCESS) return true;
      if (claude) {
        scan_claude(s, r, line);  // a Claude session's time is its file's
        return true;
      }
      element ts_el;
      int64_t ts = r["timestamp"].get(ts_el) == simdjson::SUCCESS ? stamp_of(ts_el) : 0;
      s.latest = std::max(s.latest, ts);
      scan_codex(s, r, ts, line);
      return true;
    });
  }
  resolve_later_prompts(s, claude, reader);
  std::string title;
  if (s.title) {
    title = *s.title;
  } else if (!s.first_prompt.empty()) {
    title = utf16_prefix(s.first_prompt, kTitleUnits);
  } else if (claude) {
    title = std::string(kUntitledClaude);
  } else {
    title = utf16_prefix(file_id(file.path), kCodexIdTitleUnits);
  }
  std::string cwd;
  if (s.cwd) {
    cwd = *s.cwd;
  } else if (project) {
    cwd = *project;
  } else if (claude) {
    cwd = file.path.parent_path().filename().string();
  } else {
    cwd = roots.home.string();
  }
  std::string id;
  if (claude) {
    std::string name = file.path.filename().string();
    id = name.substr(0, name.size() - kJsonlExtension.size());
  } else {
    id = s.session_id ? *s.session_id : file_id(file.path);
  }
  const uint64_t modified = claude || s.latest < 1 ? file.modified_ms : static_cast<uint64_t>(s.latest);
  Json summary = Json::object();
  summary["engine"] = claude ? "claude" : "codex";
  summary["sessionId"] = std::move(id);
  summary["cwd"] = std::move(cwd);
  summary["title"] = std::move(title);
  summary["firstPrompt"] = std::move(s.first_prompt);
  summary["lastPrompt"] = std::move(s.last_prompt);
  // A log too large to be summarized from whole is scanned once for its count (up to a size no
  // real session reaches; past it the count stays unknown).
  if (edges->truncated && !counted) counted = file.size <= kMaxCountedBytes ? count_messages(file, claude, reader) : -1;
  summary["messageCount"] = edges->truncated ? *counted : s.messages;
  summary["modified"] = modified;
  summary["gitBranch"] = claude ? std::move(s.branch) : Json();
  summary["model"] = s.model ? Json(*s.model) : Json();
  return summary;
}

}  // namespace

Result<Json> list_sessions(const HistoryRoots& roots, std::string_view engine,
                           const std::optional<std::string>& project, ListCache* cache) {
  std::vector<FoundFile> found;
  bool claude = false;
  if (engine == "antigravity") return Json::array();
  if (engine == "claude") {
    claude = true;
    if (project) {
      if (!safe_absolute_path(*project)) return fail_message("Unsafe absolute file path");
      if (auto folder = resolve_claude_project(roots, *project); folder && !is_title_run_folder(folder->filename().string()))
        found = collect(*folder, false, false);
    } else {
      for (const auto& folder : projects(roots.claude)) {
        if (is_title_run_folder(folder.filename().string())) continue;
        auto files = walk(folder, false, false);
        found.insert(found.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
      }
      sort_newest_first(found);
    }
  } else if (engine == "codex") {
    found = collect(roots.codex, true, true);
  } else {
    return fail_message("Invalid provider");
  }
  if (found.size() > kMaxListedFiles) found.resize(kMaxListedFiles);
  // The counts learnt earlier of the large logs that have not changed since.
  std::vector<std::optional<int64_t>> counts(found.size());
  auto* counted = cache ? (claude ? &cache->claude : &cache->codex) : nullptr;
  if (counted)
    for (size_t i = 0; i < found.size(); ++i) {
      auto it = counted->find(found[i].path.string());
      if (it != counted->end() && it->second.size == found[i].size && it->second.mtime_sec == found[i].mtime_sec &&
          it->second.mtime_nsec == found[i].mtime_nsec)
        counts[i] = it->second.messages;
    }
  // Each file is summarized on its own, on as many threads as there are processors.
  std::vector<std::optional<Json>> summaries(found.size());
  parallel_for(found.size(), parallel_threads(found.size(), kMinFilesForThreads, kMaxThreads), kThreadName,
               [] { return std::make_unique<Reader>(); },
               [&](std::unique_ptr<Reader>& reader, size_t i) {
                 summaries[i] = summarize(found[i], claude, roots, project, *reader, counts[i]);
               });
  if (counted) {
    // Only the listed logs are remembered: the cache never outgrows one listing.
    std::map<std::string, ListCache::Counted> fresh;
    for (size_t i = 0; i < found.size(); ++i)
      if (counts[i] && *counts[i] >= 0)
        fresh[found[i].path.string()] = {found[i].size, found[i].mtime_sec, found[i].mtime_nsec, *counts[i]};
    *counted = std::move(fresh);
  }
  Json out = Json::array();
  for (auto& summary : summaries)
    if (summary) out.push_back(std::move(*summary));
  return out;
}

}  // namespace tavik::history
