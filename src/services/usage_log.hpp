// Usage entries out of one agent log: every Claude Code message with a usage report and every
// Codex token report becomes an entry (streamed Claude messages and repeated Codex reports count
// once), and a file's entries fold into 15-minute buckets per model. A line counts only when it
// is one valid JSON object; an unreadable file or one above kMaxLogBytes gives no entries.
// A log is read from where the last reading stopped: a ParseState holds what the lines read so
// far settled (the session's project, title and end, Codex's last report and model), so that the
// lines appended since give, on top of the earlier ones, what reading the whole file gives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::usage {

inline constexpr uint64_t kMaxLogBytes = 67'108'864;  // 64 MiB per log file
inline constexpr const char* kUnknownProject = "unknown";

inline constexpr const char* kUnknownCodexModel = "codex";

// One counted log event, or after `merge` one 15-minute bucket of a model.
struct Entry {
  int64_t stamp = 0;
  int64_t earliest = 0;
  std::string tier;  // the model's family; for Codex, which bills no prices here, the model itself
  std::string model;  // the model id as the log names it (empty when a Claude record names none)
  double input = 0;
  double output = 0;
  double cache_write_5m = 0;
  double cache_write_1h = 0;
  double cache_read = 0;
  double reasoning = 0;
  double cost = 0;  // US dollars at the model's list price, worked out per request
  int64_t messages = 1;
};

// A Claude message that has an id, as one file counts it: a resumed session copies earlier
// messages into its new file and a sub-agent's may also appear in its parent's, so messages are
// counted once across all files by this key (the message id and the request id, hashed).
struct Message {
  uint64_t key[2] = {0, 0};
  uint32_t entry = 0;  // its entry in the file's entries (before merging)
};

// What every entry of one session shares.
struct Session {
  std::string id;
  std::string title;
  std::string project;  // label: the last two pieces of the working directory, NFC
  std::string cwd;      // the working directory the label comes from (empty when unknown)
  int64_t end_stamp = 0;
};

// What the lines of a log read so far settled, and where reading stopped: reading on from
// `offset` with it gives what reading the whole log again would.
struct ParseState {
  uint64_t offset = 0;   // the end of the last whole line read
  uint32_t entries = 0;  // the entries those lines gave, as a whole reading numbers them
  int64_t end_stamp = 0;
  std::string cwd, project_label;  // from the first valid record with a working directory
  std::string title;               // Claude: its own title ("ai-title"); Codex: the first prompt
  bool have_title = false;
  std::string user_title;  // Claude: the first prompt
  bool seen_user = false;  // Claude
  std::string model;       // Codex: the model of the current turn (empty: not named yet)
  std::string previous_total;  // Codex: the last token report's totals, minified
  bool have_previous_total = false;

  bool operator==(const ParseState&) const = default;
};

struct ParsedFile {
  Session session;
  std::vector<Entry> entries;  // file order
  std::vector<Message> messages;  // the file's messages with an id, each once
};

// The pricing tier of a model name ("sonnet" when nothing else matches).
std::string tier(std::string_view model);
// "a/b" from the last two pieces of a working directory.
std::string project(std::string_view cwd);
// `text` in Unicode NFC (unchanged when it already is).
std::string composed(std::string_view text);

// Entries of one log file ("claude" or "codex" format), unmerged; none when unreadable.
ParsedFile parse_file(const std::filesystem::path& path, std::string_view engine);

// Reads logs one after another, keeping its buffers and parser between them. One per thread.
class LogReader {
 public:
  LogReader();
  ~LogReader();
  LogReader(const LogReader&) = delete;
  LogReader& operator=(const LogReader&) = delete;

  // The entries of the lines of `path` from `state.offset` on, unmerged, with `messages[i].entry`
  // counted from the first of them; `session` as the state now gives it. With `whole_lines`, a
  // last line without its newline (being written, or torn) is left for later and the state
  // moves to the end of the last whole line; otherwise it is read too and the state moves past
  // it. nullptr (the state unchanged) when the file cannot be read or holds more than the log
  // limit. The result is valid until the next call.
  ParsedFile* read(const std::filesystem::path& path, std::string_view engine, ParseState& state, bool whole_lines);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Calls `work(reader, i)` for every i in [0, count) on up to `workers` threads (on the caller
// below 2), each thread with a reader of its own.
void for_each_log(size_t count, unsigned workers, const std::function<void(LogReader&, size_t)>& work);
// The threads worth parsing `files` files on (0: the caller alone).
unsigned parse_workers(size_t files);
// Parses `paths` on `workers` threads (on the caller below 2), handing each file's entries to
// `done(index, parsed)` on the thread that parsed it, each index once; `parsed` is the thread's
// own storage, reused for its next file.
void parse_each(const std::vector<std::filesystem::path>& paths, std::string_view engine,
                unsigned workers, const std::function<void(size_t, ParsedFile&)>& done);
// Parses `paths` on up to `workers` threads (sequentially below 2); results in `paths` order.
std::vector<ParsedFile> parse_files(const std::vector<std::filesystem::path>& paths,
                                    std::string_view engine, unsigned workers);
// Folds entries into 15-minute buckets per model (and tier), first-seen order kept. `bucket_of`, when
// given, receives each entry's bucket index.
std::vector<Entry> merge(const std::vector<Entry>& entries, std::vector<uint32_t>* bucket_of = nullptr);

}  // namespace tavik::usage
