// What the engine has read of each agent log, kept from one start to the next: per log its path,
// status (size, modification time), where reading stopped and what the lines before settled,
// its 15-minute buckets and the messages with an id (with what each added, so that a copy of it
// in another log, or a later record of the same streamed message, can be taken out again).
//
// `fold` adds the entries of newly read lines to a log's figures, so that a log read in pieces
// gives the figures of one whole reading. `encode_index` gives the bytes of every known log of
// one agent, which an IndexWriter puts in one file of the profile folder through the atomic
// write; `load_index` takes that file back only when it is whole and ours (magic, version, agent
// and a checksum over the rest), and answers nothing otherwise: the index is a cache, rebuilt by
// reading the logs again.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "services/usage_log.hpp"

namespace tavik::usage {

// One of a log's messages with an id, with what it added to the log's figures. Plain data: the
// index holds these as they are in memory.
struct CountedMessage {
  uint64_t key[2] = {0, 0};
  uint32_t entry = 0;   // its entry as a whole reading of the log numbers them
  uint32_t bucket = 0;  // the bucket it went into
  double input = 0, output = 0, cache_write_5m = 0, cache_write_1h = 0, cache_read = 0, reasoning = 0, cost = 0;
};

// A log's figures as far as it was read.
struct FileData {
  ParseState state;
  Session session;
  std::vector<Entry> buckets;  // merged, in the order first met
  std::vector<CountedMessage> messages;

  // Lookups for reading on, built when first needed (never stored).
  struct Lookups {
    std::unordered_multimap<int64_t, uint32_t> buckets;  // by 15-minute slot
    std::unordered_map<uint64_t, std::vector<uint32_t>> messages;  // by the key's first hash
  };
  std::optional<Lookups> lookups;
};

// Adds what `piece` (the next lines of the log, as LogReader::read gives them) holds to `data`:
// a message `data` has already is replaced by its later record, as a whole reading does.
void fold(FileData& data, const ParsedFile& piece);

// Checks of a log's bytes before `offset` (its first 4 KiB and the 256 bytes up to the offset),
// to tell a log that only grew from one written anew.
struct Fingerprint {
  uint64_t head = 0, edge = 0;
  bool operator==(const Fingerprint&) const = default;
};
std::optional<Fingerprint> fingerprint(const std::filesystem::path& path, uint64_t offset);

// One log as the cache and the index know it.
struct CachedFile {
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  uint64_t size = 0;  // the status when last read
  Fingerprint print;  // of the bytes before base.state.offset
  FileData base;      // its whole lines
  // With a last line that has no newline yet (being written, or torn): the figures with it.
  // Never stored: the line is read again each time the engine starts.
  std::optional<FileData> with_tail;
  bool tail_unread = false;  // loaded from the index while such a line was there

  const FileData& data() const { return with_tail ? *with_tail : base; }

  // Set by the computations.
  // The entries before merging, kept only while one of the buckets straddles the present (the
  // session is going on): such a bucket cannot be split between now and later.
  std::optional<std::vector<Entry>> unmerged;
  // The messages another file counts already (indexes into data().messages), and the buckets
  // without them; set by the last computation whose files were these.
  std::vector<uint32_t> counted_elsewhere;
  // How many messages data() held then: a log whose last line without a newline is read again
  // after a start, and gives another count, had them worked out on other messages.
  uint32_t shared_among = 0;
  std::optional<std::vector<Entry>> own;
};

inline constexpr uint64_t kMaxIndexBytes = 1ull << 30;

// The index file of `engine` ("claude" or "codex") in `profile`.
std::string index_path(std::string_view profile, std::string_view engine);
struct Index {
  std::map<std::string, CachedFile> files;
  // The logs the files' counted_elsewhere were worked out among (see refresh_logs), so that a
  // start on unchanged logs need not work them out again.
  uint64_t shared_for = 0;
};

// The index's bytes.
std::string encode_index(std::string_view engine, const std::map<std::string, CachedFile>& files, uint64_t shared_for);
// The logs of an index, or nullopt when the bytes are not a whole index of `engine` from this
// version of the engine.
std::optional<Index> decode_index(std::string_view engine, std::string_view bytes);

// Writes indexes on a thread of its own, so that a request after the one that read something
// new does not wait for the disk. A newer index of an agent replaces one not yet written; the
// destructor finishes what is pending.
class IndexWriter {
 public:
  explicit IndexWriter(std::string profile);
  ~IndexWriter();
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;

  void write(std::string engine, std::string bytes);
  // Returns once everything handed over so far is written (or failed).
  void wait_idle();

 private:
  void run();

  std::string profile_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> pending_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};
// Nothing when the file is missing, unreadable, torn or foreign.
std::optional<Index> load_index(std::string_view profile, std::string_view engine);

}  // namespace tavik::usage
