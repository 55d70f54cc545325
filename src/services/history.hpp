// Past agent sessions, read from the agents' own logs below the home directory (read only):
// Claude Code's ".claude/projects/<project>/<session>.jsonl", Codex's rollout files below
// ".codex/sessions", Antigravity's per-conversation transcripts. Lists sessions with a short
// summary each and pages backwards through one transcript as display blocks. Every read is
// bounded (80 files for a listing, each summarized from its first and last 192 KiB and, when it
// is larger, scanned once for its message count; 8 MiB per page; walks of at most 100,000
// entries and 32 levels); unreadable folders, files and lines are skipped silently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tavik::history {

struct HistoryRoots {
  std::filesystem::path home;
  std::filesystem::path claude_home;  // Claude Code's own folder: home/.claude unless moved
  std::filesystem::path codex_home;   // Codex's own folder: home/.codex unless moved
  std::filesystem::path claude;       // claude_home/projects
  std::filesystem::path codex;        // codex_home/sessions
  std::filesystem::path antigravity;  // home/.gemini/antigravity-cli/brain

  // "Unsafe absolute file path" unless `home` passes safe_absolute_path.
  static Result<HistoryRoots> from_home(std::string_view home);
  // The same with the agents' folders where they were moved to (Claude Code's
  // CLAUDE_CONFIG_DIR, Codex's CODEX_HOME); each must be a safe absolute path too.
  static Result<HistoryRoots> for_agents(std::string_view home, const std::optional<std::string>& claude_home,
                                         const std::optional<std::string>& codex_home);
};

// ---- Sessions and transcripts ----

// What listings learnt about the logs too large to be read whole for a summary: each one's
// message count, by its path, size and modification time. Owned by the caller (one per service
// host) and used by one listing at a time.
struct ListCache {
  struct Counted {
    uint64_t size = 0;
    int64_t mtime_sec = 0, mtime_nsec = 0;
    int64_t messages = 0;
  };
  std::map<std::string, Counted> claude, codex;
};

// Summaries of the newest sessions of `engine` ("claude", "codex"; "antigravity" lists none),
// newest first. "Invalid provider", "Unsafe absolute file path". With `cache`, the message
// counts of large logs are kept for the next listing.
Result<Json> list_sessions(const HistoryRoots& roots, std::string_view engine,
                           const std::optional<std::string>& project, ListCache* cache = nullptr);

struct TranscriptPage {
  Json blocks = Json::array();
  std::optional<uint64_t> before;  // the cursor of the next earlier page; none at the file's start
};
// The blocks of the window of the session's log that ends at `cursor` (the end of the file when
// absent). "Invalid provider", "Unsafe absolute file path", "Invalid session id",
// "Invalid Antigravity conversation id".
Result<TranscriptPage> load_transcript_page(const HistoryRoots& roots, std::string_view engine,
                                            const std::optional<std::string>& project,
                                            std::string_view session,
                                            std::optional<uint64_t> cursor);
// The blocks of the last page.
Result<Json> load_transcript(const HistoryRoots& roots, std::string_view engine,
                             const std::optional<std::string>& project, std::string_view session);

// ---- File discovery (shared with the usage statistics) ----

struct FoundFile {
  std::filesystem::path path;
  uint64_t modified_ms = 0;
  // The status the walk read, so callers need not read it again.
  int64_t mtime_sec = 0, mtime_nsec = 0;
  uint64_t size = 0;
};
// The entries of one directory, at most 10,000; none when it cannot be read.
std::vector<std::filesystem::path> projects(const std::filesystem::path& dir);
// The ".jsonl" regular files below `dir` (subfolders only with `recurse`, less than 32 levels
// deep, 100,000 entries in all). With `codex`, only "rollout-*" files of at most 512 MiB.
// Newest first (stable).
std::vector<FoundFile> collect(const std::filesystem::path& dir, bool recurse, bool codex);
// Modification time in milliseconds; 0 when unreadable or before the epoch.
uint64_t mtime(const std::filesystem::path& path);
// Claude Code keeps the logs of a session's sub-agents beside the session's own, in
// <project>/<session>/subagents/agent-*.jsonl: those of every session of a project folder.
std::vector<FoundFile> collect_subagents(const std::filesystem::path& project_dir);
// The session a sub-agent log belongs to (<session> of such a path); nullopt for any other log.
std::optional<std::string> subagent_parent(const std::filesystem::path& path);
// A project folder of the engine's own title runs: each runs the agent once in a private
// temporary folder, and an agent that keeps its sessions leaves a throw-away one there.
bool is_title_run_folder(std::string_view folder_name);

// ---- Claude project folders ----

// The folder name Claude Code derives from a project path (long names shortened with a hash).
std::string claude_project_key(std::string_view path);
// Candidate folder names for `path` as written, in NFC and in NFD; duplicates dropped.
std::vector<std::string> claude_project_names(std::string_view path);
// The folder below the Claude root that holds the project's sessions, if any.
std::optional<std::filesystem::path> resolve_claude_project(const HistoryRoots& roots,
                                                            std::string_view path);

// ---- Values and text ----

// Milliseconds of a record time: integers as they are, RFC 3339 strings converted, else 0.
int64_t stamp(const Json& value);
// stamp() of a string value.
int64_t text_stamp(std::string_view text);
// The file name without extension; its trailing UUID when it has one; else without "rollout-".
std::string file_id(const std::filesystem::path& path);

// A string as is; an array's strings and item "text" strings joined and trimmed; else "".
std::string text(const Json& value);
// "message" string, else "text" string, else text("content").
std::string payload_text(const Json& payload);
// A string as is; anything else as two-space indented JSON, nesting shown to 64 levels and the
// text cut at 1 MiB (both with a visible mark).
std::string stringify(const Json& value);
// Removes the system elements agents wrap around prompts, and their stray tags.
std::string strip_system(std::string_view text);
// strip_system plus the Codex-specific preambles (AGENTS.md, environment context, images).
std::string clean_codex(std::string_view text);
// The user's request out of an Antigravity input, without its metadata elements.
std::string agy_user(std::string_view text);

}  // namespace tavik::history
