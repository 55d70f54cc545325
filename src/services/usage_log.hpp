// Usage entries out of one agent log: every Claude Code message with a usage report and every
// Codex token report becomes an entry (streamed Claude messages and repeated Codex reports count
// once), and a file's entries fold into 15-minute buckets per model tier. A line counts only when
// it is one valid JSON object; an unreadable file or one above kMaxLogBytes gives no entries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::usage {

inline constexpr uint64_t kMaxLogBytes = 67'108'864;  // 64 MiB per log file
inline constexpr const char* kUnknownProject = "unknown";

// One counted log event, or after `merge` one 15-minute bucket of a tier.
struct Entry {
  int64_t stamp = 0;
  int64_t earliest = 0;
  std::string tier;  // the model's family; for Codex, which bills no prices here, the model itself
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
  int64_t end_stamp = 0;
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
// Folds entries into 15-minute buckets per tier, first-seen order kept. `bucket_of`, when
// given, receives each entry's bucket index.
std::vector<Entry> merge(const std::vector<Entry>& entries, std::vector<uint32_t>* bucket_of = nullptr);

}  // namespace tavik::usage
