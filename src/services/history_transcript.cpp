// Transcripts: one session's log paged backwards in windows of at most 8 MiB, each record turned
// into the blocks the host displays.
#include <sys/random.h>
#include <sys/stat.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/validate.hpp"
#include "platform/files.hpp"
#include "platform/interaction.hpp"
#include "services/history.hpp"
#include "services/history_detail.hpp"

namespace tavik::history {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// Passed as the read ceiling for Antigravity transcripts; Codex uses kMaxCodexFileBytes, and
// Claude has none.
constexpr uint64_t kMaxAntigravityFileBytes = 67'108'864;
// Only this leading slice of a Codex log is searched for its session_meta record.
constexpr uint64_t kSessionMetaPrefixBytes = 65'536;
// The most bytes of log one page reads; the window ends where the cursor points.
constexpr uint64_t kPageBytes = 8'388'608;
// What the JSON renderings of one page may take together (a rendering alone is bounded too).
constexpr size_t kPageRenderedBytes = 2 * kPageBytes;
// Together with the path-character checks in valid_session_id, this keeps a session id a single
// short path component.
constexpr size_t kMaxSessionIdBytes = 200;
constexpr std::string_view kAntigravityTranscript = ".system_generated/logs/transcript.jsonl";

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

// Fills 16 bytes from getrandom, looping over short reads and retrying on EINTR, then formats them
// as a version-4 UUID of 36 lowercase hex characters.
std::string uuid_v4() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no entropy source: nothing sensible can go on
    }
    got += static_cast<size_t>(n);
  }
  // Sets the version nibble to 4 and the top two bits of byte 8 to the variant bits 10.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // A dash goes before bytes 4, 6, 8 and 10, giving byte groups of 4, 2, 2, 2 and 6, which is
    // 8-4-4-4-12 hex characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

// Each block gets a fresh random id, so the same record gets a new id on every load. A
// non-positive ts, such as the 0 that stamp() returns for a missing or unparsable time, becomes
// the current time.
Json block(std::string_view role, std::string_view kind, std::string text, int64_t ts, Json label) {
  Json b = Json::object();
  b["id"] = "native-hist-" + uuid_v4();
  b["role"] = role;
  b["kind"] = kind;
  b["text"] = std::move(text);
  b["ts"] = ts > 0 ? ts : static_cast<int64_t>(now_ms());
  b["label"] = std::move(label);
  b["toolUseId"] = nullptr;
  return b;
}

// Gives the member as a string, or JSON null when it is missing or not a string.
Json label_of(const Json& record, std::string_view key) {
  if (auto name = member_string(record, key)) return std::string(*name);
  return nullptr;
}

// A missing key yields a shared static null instead of a pointer, so lookups can be chained, as in
// at(at(r, "message"), "content"), without checks.
const Json& at(const Json& value, std::string_view key) {
  static const Json null;
  const Json* m = member(value, key);
  return m ? *m : null;
}

constexpr const char* kErrorLabel = "error";

// The text a Codex tool gave back. Command results come as a JSON text holding the output and
// its metadata ({"output": …, "metadata": {"exit_code": …}}), newer ones as plain text or as
// content items; the output itself is what a reader wants.
std::string codex_tool_output(const Json& output, size_t& render_budget) {
  // A string that starts with '{' and parses as an object is unpacked. Any other string, including
  // one that fails to parse, is returned as it is.
  const Json* value = &output;
  std::optional<Json> parsed;
  if (output.is_string()) {
    const std::string& s = output.get_ref<const std::string&>();
    if (s.starts_with('{')) parsed = parse_record(s);
    if (!parsed || !parsed->is_object()) return s;
    value = &*parsed;
  }
  if (value->is_object()) {
    // "output" is tried before "content". A string member wins at once; an array wins only when
    // its joined text is non-empty.
    for (const char* key : {"output", "content"}) {
      const Json& inner = at(*value, key);
      if (inner.is_string()) return inner.get<std::string>();
      if (inner.is_array() && !text(inner).empty()) return text(inner);
    }
  } else if (value->is_array() && !text(*value).empty()) {
    return text(*value);
  }
  // Anything left, such as an object whose output is a number, is rendered whole and counted
  // against the page budget.
  return stringify_within(*value, render_budget);
}

}  // namespace

namespace detail {

std::optional<CodexNotice> codex_notice(const Json& payload) {
  // The payload text must consist entirely of one turn_aborted element, with only whitespace
  // around it. The greedy capture runs to the last closing tag, and the tag name becomes the
  // notice label.
  static const auto element = compile("(?s)^" TAVIK_WS "*<(turn_aborted)>(.*)</turn_aborted>" TAVIK_WS "*$");
  const std::string body = payload_text(payload);
  std::string tag, inner;
  if (!RE2::FullMatch(body, *element, &tag, &inner)) return std::nullopt;
  return CodexNotice{std::move(tag), trimmed(inner)};
}

bool is_codex_harness_message(const Json& payload) {
  const Json& items = at(at(payload, "internal_chat_message_metadata_passthrough"), "content_item_metadata");
  // A message counts as harness-made only when its metadata list is non-empty and every item's
  // provenance type is "harness". A missing or empty list gives false, so that message is shown.
  if (!items.is_array() || items.empty()) return false;
  for (const auto& item : items)
    if (member_string(at(item, "provenance"), "type") != "harness") return false;
  return true;
}

}  // namespace detail

namespace {

// Where a block came from, for the Codex duplicate user text.
enum class Source { Other, EventMsg, ResponseItem };

// Pairs a finished block with its Source, which the Codex repeat check in load_transcript_page
// compares.
struct Made {
  Json block;
  Source source = Source::Other;
};

void push(std::vector<Made>& out, std::string_view role, std::string_view kind, std::string text,
          int64_t ts, Json label = nullptr, Source source = Source::Other) {
  // An empty text makes no block, so a record whose text was cleaned away adds nothing to the
  // page.
  if (text.empty()) return;
  out.push_back({block(role, kind, std::move(text), ts, std::move(label)), source});
}

// `render_budget`: bytes the page's rendered JSON texts may still take.
std::vector<Made> blocks_from_record(std::string_view engine, const Json& r, size_t& render_budget) {
  std::vector<Made> out;
  // Every JSON rendering below draws on the same page budget through this reference.
  auto stringify = [&](const Json& value) { return stringify_within(value, render_budget); };
  if (engine == "antigravity") {
    // Antigravity records carry their time in created_at; the other engines use timestamp.
    const int64_t ts = stamp(at(r, "created_at"));
    auto type = member_string(r, "type").value_or("");
    if (type == "USER_INPUT") {
      push(out, "user", "text", agy_user(text(at(r, "content"))), ts);
    } else if (type == "PLANNER_RESPONSE") {
      push(out, "assistant", "thinking", text(at(r, "thinking")), ts);
      push(out, "assistant", "text", text(at(r, "content")), ts);
      if (const Json* calls = member(r, "tool_calls"); calls && calls->is_array())
        for (const auto& call : *calls) push(out, "assistant", "tool_use", stringify(at(call, "args")), ts, label_of(call, "name"));
    } else if (member_string(r, "source") == "MODEL" && type != "CHECKPOINT") {
      std::string content = trimmed(text(at(r, "content")));
      std::string label = type.empty() ? "result" : std::string(type);
      std::transform(label.begin(), label.end(), label.begin(), [](unsigned char c) { return std::tolower(c); });
      push(out, "tool", "tool_result", std::move(content), ts, label);
    }
    return out;
  }
  const int64_t ts = stamp(at(r, "timestamp"));
  auto type = member_string(r, "type").value_or("");
  if (engine == "claude") {
    // Side-chain records and compaction summaries are left out of the transcript.
    if (at(r, "isSidechain") == true || at(r, "isCompactSummary") == true) return out;
    const Json& content = at(at(r, "message"), "content");
    if (type == "assistant") {
      if (!content.is_array()) return out;
      for (const auto& item : content) {
        auto kind = member_string(item, "type").value_or("");
        if (kind == "thinking") {
          push(out, "assistant", "thinking", text(at(item, "thinking")), ts);
        } else if (kind == "tool_use") {
          push(out, "assistant", "tool_use", stringify(at(item, "input")), ts, label_of(item, "name"));
        } else if (kind == "text") {
          push(out, "assistant", "text", text(at(item, "text")), ts);
        }
      }
    } else if (type == "user" && at(r, "isMeta") != true) {
      // text() joins only string items and items' "text" members, so the tool_result items picked
      // up below add nothing to this user text.
      push(out, "user", "text", strip_system(text(content)), ts);
      // What the tools gave back rides in the next user record, one item per tool call.
      if (content.is_array())
        for (const auto& item : content)
          if (member_string(item, "type") == "tool_result")
            push(out, "tool", "tool_result", text(at(item, "content")), ts,
                 at(item, "is_error") == true ? Json(kErrorLabel) : Json());
    }
    return out;
  }
  // Codex
  const Json& payload = at(r, "payload");
  auto ptype = member_string(payload, "type").value_or("");
  if (type == "event_msg") {
    if (ptype == "item_completed") {
      const Json& item = at(payload, "item");
      auto itype = member_string(item, "type").value_or("");
      // Both spellings of the item type are accepted; a block is made only when
      // codex_image_read_payload gives a value for the item's path.
      if (itype == "imageView" || itype == "ImageView")
        if (auto read = interaction::codex_image_read_payload(at(item, "path")))
          push(out, "assistant", "tool_use", std::move(*read), ts, "Read");
    } else if (ptype == "user_message") {
      // The source is kept so that the same request, logged again as a response_item message, can
      // be dropped as a repeat.
      push(out, "user", "text", clean_codex(payload_text(payload)), ts, nullptr, Source::EventMsg);
    }
  } else if (type == "response_item") {
    if (ptype == "function_call_output" || ptype == "custom_tool_call_output") {
      push(out, "tool", "tool_result", codex_tool_output(at(payload, "output"), render_budget), ts);
    } else if (ptype == "function_call") {
      push(out, "assistant", "tool_use", stringify(at(payload, "arguments")), ts, label_of(payload, "name"));
    } else if (ptype == "custom_tool_call") {
      // A freeform tool (apply_patch) takes its input as plain text: the patch itself.
      push(out, "assistant", "tool_use", stringify(at(payload, "input")), ts, label_of(payload, "name"));
    } else if (ptype == "reasoning") {
      push(out, "assistant", "thinking", text(at(payload, "summary")), ts);
    } else if (ptype == "message") {
      // Codex also logs its own developer and system instructions as messages; a transcript shows
      // only what the user and the agent said, and the notices it gives about the turns.
      auto role = member_string(payload, "role").value_or("");
      // The notice test comes before the role test, so a turn_aborted message shows as a tool
      // notice whatever its role.
      if (auto notice = codex_notice(payload)) {
        push(out, "tool", "text", std::move(notice->text), ts, std::move(notice->label));
      } else if (role == "user" && !is_codex_harness_message(payload)) {
        push(out, "user", "text", clean_codex(payload_text(payload)), ts, nullptr, Source::ResponseItem);
      } else if (role == "assistant") {
        push(out, "assistant", "text", payload_text(payload), ts);
      }
    }
  }
  return out;
}

// Rejects empty or overlong ids, NUL, both slash kinds and "..", since the id is joined into file
// paths.
bool valid_session_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxSessionIdBytes && id.find('\0') == std::string_view::npos &&
         id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
         id.find("..") == std::string_view::npos;
}

const RE2& conversation_id() {
  // A UUID of versions 1 to 5 with the RFC 4122 variant digit 8, 9, a or b, in either letter case.
  static const auto re = compile(
      "(?i)^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return *re;
}

// With a project, the first folder from claude_project_names that holds the file wins. Otherwise
// every project folder is scanned and the newest file by mtime wins; because the test is >=, a tie
// goes to the folder seen later.
std::optional<fs::path> find_claude_file(const HistoryRoots& roots, const std::optional<std::string>& project,
                                         std::string_view session) {
  const std::string name = std::string(session) + std::string(kJsonlExtension);
  if (project)
    for (const auto& folder : claude_project_names(*project)) {
      fs::path candidate = roots.claude / folder / name;
      if (is_regular(candidate)) return candidate;
    }
  std::optional<fs::path> best;
  uint64_t best_ms = 0;
  for (const auto& folder : projects(roots.claude)) {
    fs::path candidate = folder / name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const uint64_t ms = mtime_of(st);
    if (!best || ms >= best_ms) {
      best = std::move(candidate);
      best_ms = ms;
    }
  }
  return best;
}

bool has_session_meta(const fs::path& file, std::string_view session) {
  // An unreadable file counts as not matching. The callback returns false once a session_meta
  // record with this id is found, and true for every other line.
  auto head = files::read_utf8_prefix(file.string(), kSessionMetaPrefixBytes);
  if (!head) return false;
  bool found = false;
  for_each_line(*head, [&](std::string_view line) {
    auto value = parse_record(line);
    if (value && member_string(*value, "type") == "session_meta" &&
        member_string(at(*value, "payload"), "id") == session) {
      found = true;
      return false;
    }
    return true;
  });
  return found;
}

std::optional<fs::path> find_codex_file(const HistoryRoots& roots, std::string_view session) {
  const auto files = walk(roots.codex, true, true);
  std::optional<fs::path> best;
  uint64_t best_ms = 0;
  std::vector<const FoundFile*> unnamed;
  for (const auto& file : files) {
    std::string stem = file.path.filename().string();
    // Cuts the extension's length off the file name, leaving the stem that uuid_suffix is tested
    // against.
    stem.resize(stem.size() - kJsonlExtension.size());
    if (!RE2::PartialMatch(stem, uuid_suffix())) {
      unnamed.push_back(&file);
      continue;
    }
    // Among files named with this id the newest wins, and the strict > keeps the first seen on a
    // tie. Files without an id in their name are searched only when no name matched, and the first
    // whose session_meta matches is returned.
    if (file_id(file.path) == session && (!best || file.modified_ms > best_ms)) {
      best = file.path;
      best_ms = file.modified_ms;
    }
  }
  if (best) return best;
  for (const FoundFile* file : unnamed)
    if (has_session_meta(file->path, session)) return file->path;
  return std::nullopt;
}

}  // namespace

Result<TranscriptPage> load_transcript_page(const HistoryRoots& roots, std::string_view engine,
                                            const std::optional<std::string>& project,
                                            std::string_view session, std::optional<uint64_t> cursor) {
  // The project path and the session id are both checked before any engine is chosen or any file
  // is touched.
  if (project && !safe_absolute_path(*project)) return fail_message("Unsafe absolute file path");
  if (!valid_session_id(session)) return fail_message("Invalid session id");
  std::optional<fs::path> file;
  std::optional<uint64_t> ceiling;
  if (engine == "antigravity") {
    if (!RE2::FullMatch(session, conversation_id())) return fail_message("Invalid Antigravity conversation id");
    file = roots.antigravity / std::string(session) / std::string(kAntigravityTranscript);
    ceiling = kMaxAntigravityFileBytes;
  } else if (engine == "claude") {
    file = find_claude_file(roots, project, session);
  } else if (engine == "codex") {
    file = find_codex_file(roots, session);
    ceiling = kMaxCodexFileBytes;
  } else {
    return fail_message("Invalid provider");
  }
  TranscriptPage page;
  // No file, or a cursor of 0 meaning the previous page already began at the start of the file,
  // gives an empty page with no before.
  if (!file || cursor == uint64_t{0}) return page;
  auto window = files::read_jsonl_window(file->string(), cursor, kPageBytes, ceiling);
  if (!window) return page;  // a vanished or unreadable log reads as an empty page

  const bool codex = engine == "codex";
  // The Codex turn opened by turn_started and still running; it stays set until a turn_complete or
  // turn_aborted with the same id.
  std::optional<std::string> open_turn;
  std::optional<std::string> prev_user_text;
  int64_t prev_user_ts = 0;
  Source prev_user_source = Source::Other;
  size_t render_budget = kPageRenderedBytes;
  for (const auto& [offset, record] : window->records) {
    (void)offset;
    // A record with its own turn_id is tagged with it; one without inherits the open turn.
    std::optional<std::string> turn = open_turn;
    if (codex) {
      const Json& payload = at(record, "payload");
      auto turn_id = member_string(payload, "turn_id");
      if (turn_id) turn = std::string(*turn_id);
      if (member_string(record, "type") == "event_msg") {
        auto ptype = member_string(payload, "type");
        if (ptype == "turn_started" && turn_id) {
          open_turn = std::string(*turn_id);
        } else if ((ptype == "turn_complete" || ptype == "turn_aborted") && turn_id && open_turn == *turn_id) {
          open_turn.reset();
        }
      }
    }
    for (auto& made : blocks_from_record(engine, record, render_budget)) {
      // Codex can log one user request as both an event_msg and a response_item message. The later
      // copy is dropped when its text is equal, its time falls within the repeat window and the
      // two sources differ. The previous values are updated even for a dropped copy.
      if (codex && made.block["role"] == "user" && made.source != Source::Other) {
        const std::string& t = made.block["text"].get_ref<const std::string&>();
        const int64_t ts = made.block["ts"].get<int64_t>();
        const bool repeat = prev_user_text && *prev_user_text == t && within_repeat_window(ts, prev_user_ts) &&
                            prev_user_source != Source::Other && prev_user_source != made.source;
        prev_user_text = t;
        prev_user_ts = ts;
        prev_user_source = made.source;
        if (repeat) continue;
      }
      if (codex && turn) made.block["providerTurnId"] = *turn;
      page.blocks.push_back(std::move(made.block));
    }
  }
  // before is set only when the window did not begin at byte 0; passed back as the cursor, it
  // fetches the page just before this one.
  if (window->start > 0) page.before = window->start;
  return page;
}

Result<Json> load_transcript(const HistoryRoots& roots, std::string_view engine,
                             const std::optional<std::string>& project, std::string_view session) {
  // With no cursor the page is read from the end of the file. Only its blocks are returned, so
  // anything before that page is not included.
  auto page = load_transcript_page(roots, engine, project, session, std::nullopt);
  if (!page) return fail(page.error());
  return std::move(page->blocks);
}

}  // namespace tavik::history
