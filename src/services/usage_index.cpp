// The usage index: logs read in pieces, and their figures kept in one file per agent.
#include "services/usage_index.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

#include "core/thread.hpp"
#include "core/validate.hpp"
#include "platform/files.hpp"
#include "services/fs.hpp"

namespace tavik::usage {

namespace fs = std::filesystem;

namespace {

// Buckets are 900,000 ms (fifteen minutes) wide: every stamp from 900,000 to 1,799,999 falls in
// slot 1.
constexpr int64_t kBucketMs = 900'000;  // as the merge of usage_log
// The fingerprint hashes at most this many leading bytes, and the same number sizes the stack
// buffer in `hash_of`, so neither hashed range may exceed it.
constexpr uint64_t kHeadBytes = 4096;
// The second hash of a fingerprint covers at most this many bytes just before the read offset.
constexpr uint64_t kEdgeBytes = 256;
// Every index file starts with these eight bytes, and `decode_index` rejects any file that does
// not.
constexpr char kMagic[8] = {'T', 'V', 'K', 'U', 'S', 'A', 'G', 'E'};
// Any change to what is stored, or to how a log's figures are worked out, takes a new version:
// an index of another version is read again from the logs.
constexpr uint32_t kIndexVersion = 2;
// Indexes live at <profile>/usage-index/<engine>.idx.
constexpr const char* kIndexFolder = "usage-index";
// 8 magic + 4 version + 4 engine code + 8 payload size + 8 checksum = 32 bytes; `encode_index`
// patches the last 16 once the payload is built.
constexpr size_t kHeaderBytes = sizeof kMagic + 4 + 4 + 8 + 8;
// `Reader::str` accepts no string longer than 1,048,576 bytes, so a corrupt length prefix fails
// the decode instead of allocating.
constexpr uint32_t kMaxString = 1u << 20;

// Messages are copied to and from the index as raw bytes, so a change to CountedMessage's size
// stops the build here.
static_assert(std::is_trivially_copyable_v<CountedMessage> && sizeof(CountedMessage) == 80,
              "the index stores counted messages as they are in memory");

// Rounds toward negative infinity: floor_div(-1, 900000) gives 0 - 1 = -1, since the remainder is
// nonzero and the signs differ, while plain division gives 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Takes the full 128-bit product and folds it by XORing its high and low halves.
uint64_t mix(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// A 64-bit checksum of some bytes, four independent lanes of 8 bytes at a time: fast enough that
// checking a whole index costs less than reading it.
uint64_t checksum(std::string_view bytes) {
  // Lane i mixes with k[(i + 1) % 4], so lanes fed the same words still end in different states.
  constexpr uint64_t k[4] = {0xa0761d6478bd642full, 0xe7037ed1a0b428dbull, 0x8ebc6af09c88c6e3ull, 0x589965cc75374cc3ull};
  // Seeding lane 0 with the length makes inputs of different lengths start apart.
  uint64_t h[4] = {k[0] ^ bytes.size(), k[1], k[2], k[3]};
  const char* p = bytes.data();
  size_t n = bytes.size();
  // Whole 32-byte blocks feed one 8-byte word to each lane; memcpy avoids unaligned loads.
  while (n >= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    h[0] = mix(h[0] ^ w[0], k[1]);
    h[1] = mix(h[1] ^ w[1], k[2]);
    h[2] = mix(h[2] ^ w[2], k[3]);
    h[3] = mix(h[3] ^ w[3], k[0]);
    p += 32;
    n -= 32;
  }
  // The remaining 0 to 31 bytes go to the lanes in turn, in chunks of up to 8. With 13 left, lane
  // 0 takes 8 and lane 1 takes 5, zero-padded and tagged with 5 << 56, so a short chunk hashes
  // differently from a full word ending in zeros.
  for (int lane = 0; n > 0; lane = (lane + 1) % 4) {
    uint64_t w = 0;
    const size_t take = std::min<size_t>(n, 8);
    std::memcpy(&w, p, take);
    h[lane] = mix(h[lane] ^ w ^ (take << 56), k[(lane + 1) % 4]);
    p += take;
    n -= take;
  }
  // Folds the four lanes into one value.
  return mix(h[0] ^ mix(h[1], k[2]), h[2] ^ mix(h[3], k[0]));
}

// Stored in the header: "codex" is 2 and every other name is 1, so an index written for one of
// them is refused when loaded as the other.
uint32_t engine_code(std::string_view engine) { return engine == "codex" ? 2 : 1; }

// Sums every figure; `stamp` keeps the later of the two and `earliest` the earlier.
void add_figures(Entry& bucket, const Entry& e) {
  bucket.input += e.input;
  bucket.output += e.output;
  bucket.cache_write_5m += e.cache_write_5m;
  bucket.cache_write_1h += e.cache_write_1h;
  bucket.cache_read += e.cache_read;
  bucket.reasoning += e.reasoning;
  bucket.cost += e.cost;
  bucket.messages += e.messages;
  bucket.stamp = std::max(bucket.stamp, e.stamp);
  bucket.earliest = std::min(bucket.earliest, e.earliest);
}

// Subtracts one counted message's figures and one message from its bucket; `stamp` and `earliest`
// are left as they were.
void take_out(Entry& bucket, const CountedMessage& m) {
  bucket.input -= m.input;
  bucket.output -= m.output;
  bucket.cache_write_5m -= m.cache_write_5m;
  bucket.cache_write_1h -= m.cache_write_1h;
  bucket.cache_read -= m.cache_read;
  bucket.reasoning -= m.reasoning;
  bucket.cost -= m.cost;
  bucket.messages -= 1;
}

// Records exactly what an entry added to its bucket, so a later `take_out` can subtract the same
// amounts.
void set_figures(CountedMessage& m, const Entry& e) {
  m.input = e.input;
  m.output = e.output;
  m.cache_write_5m = e.cache_write_5m;
  m.cache_write_1h = e.cache_write_1h;
  m.cache_read = e.cache_read;
  m.reasoning = e.reasoning;
  m.cost = e.cost;
}

// Built on first use, also for data decoded from an index. Buckets are keyed by slot, and one slot
// can hold several buckets, one per model and tier. Messages are grouped by their first key word.
FileData::Lookups& lookups_of(FileData& data) {
  if (data.lookups) return *data.lookups;
  auto& l = data.lookups.emplace();
  l.buckets.reserve(data.buckets.size());
  for (uint32_t i = 0; i < data.buckets.size(); ++i)
    l.buckets.emplace(floor_div(data.buckets[i].stamp, kBucketMs), i);
  l.messages.reserve(data.messages.size());
  for (uint32_t i = 0; i < data.messages.size(); ++i) l.messages[data.messages[i].key[0]].push_back(i);
  return l;
}

// The bucket `e` goes into, added when it is the first of its slot and model.
uint32_t bucket_for(FileData& data, FileData::Lookups& l, const Entry& e) {
  // A stamp of 1,800,000 ms gives slot 2.
  const int64_t slot = floor_div(e.stamp, kBucketMs);
  auto [first, last] = l.buckets.equal_range(slot);
  for (auto it = first; it != last; ++it) {
    const Entry& b = data.buckets[it->second];
    // A matching slot with another model or tier does not merge, so the search falls through to a
    // new bucket.
    if (b.model == e.model && b.tier == e.tier) {
      add_figures(data.buckets[it->second], e);
      return it->second;
    }
  }
  // A new bucket copies the entry whole, its message count included, and its number is its
  // position in `data.buckets`.
  const auto at = static_cast<uint32_t>(data.buckets.size());
  data.buckets.push_back(e);
  l.buckets.emplace(slot, at);
  return at;
}

// ---- Encoding ----

class Writer {
 public:
  // Appends the value's bytes in host order; `Reader::get` reads them back the same way.
  template <class T>
  void put(T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  // A 32-bit length followed by the bytes, mirrored by `Reader::str`.
  void str(std::string_view s) {
    put(static_cast<uint32_t>(s.size()));
    out.append(s);
  }
  std::string out;
};

class Reader {
 public:
  // Each read checks the bytes left before copying, and `at_` only advances by checked amounts, so
  // `in_.size() - at_` never wraps.
  explicit Reader(std::string_view in) : in_(in) {}
  template <class T>
  bool get(T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (in_.size() - at_ < sizeof value) return false;
    std::memcpy(&value, in_.data() + at_, sizeof value);
    at_ += sizeof value;
    return true;
  }
  // Only 0 or 1 is accepted, so any other byte fails the decode.
  bool flag(bool& value) {
    uint8_t b = 0;
    if (!get(b) || b > 1) return false;
    value = b == 1;
    return true;
  }
  bool str(std::string& s) {
    uint32_t n = 0;
    // The length must be readable, at most kMaxString, and fully present.
    if (!get(n) || n > kMaxString || in_.size() - at_ < n) return false;
    s.assign(in_.data() + at_, n);
    at_ += n;
    return true;
  }
  // Whether `count` items of at least `each` bytes can still follow.
  bool room(uint64_t count, uint64_t each) const { return count <= (in_.size() - at_) / each; }
  // memcpy is skipped for zero bytes, where `to` may be the data pointer of an empty vector.
  bool raw(void* to, size_t n) {
    if (in_.size() - at_ < n) return false;
    if (n > 0) std::memcpy(to, in_.data() + at_, n);
    at_ += n;
    return true;
  }
  // The decode requires the payload to be consumed exactly, so trailing bytes make it fail.
  bool done() const { return at_ == in_.size(); }

 private:
  std::string_view in_;
  size_t at_ = 0;
};

// The field order here must match `get_state` exactly; bools are written as one byte.
void put_state(Writer& w, const ParseState& s) {
  w.put(s.offset);
  w.put(s.entries);
  w.put(s.end_stamp);
  w.str(s.cwd);
  w.str(s.project_label);
  w.str(s.title);
  w.put(static_cast<uint8_t>(s.have_title));
  w.str(s.user_title);
  w.put(static_cast<uint8_t>(s.seen_user));
  w.str(s.model);
  w.str(s.previous_total);
  w.put(static_cast<uint8_t>(s.have_previous_total));
}

// Stops at the first field that fails.
bool get_state(Reader& r, ParseState& s) {
  return r.get(s.offset) && r.get(s.entries) && r.get(s.end_stamp) && r.str(s.cwd) && r.str(s.project_label) &&
         r.str(s.title) && r.flag(s.have_title) && r.str(s.user_title) && r.flag(s.seen_user) && r.str(s.model) &&
         r.str(s.previous_total) && r.flag(s.have_previous_total);
}

}  // namespace

// Merges a newly parsed piece of a log into its cached figures. An entry whose message (both key
// words) was seen in an earlier record moves that message's figures out of its old bucket and into
// the new entry's bucket. Any other entry adds to its bucket, and it is also recorded if it has a
// message.
void fold(FileData& data, const ParsedFile& piece) {
  FileData::Lookups& l = lookups_of(data);
  // The message of each of the piece's entries, if it has one.
  std::vector<int32_t> message_of(piece.entries.size(), -1);
  // A message naming an entry beyond the piece is ignored; if two messages name the same entry,
  // the later one wins.
  for (size_t i = 0; i < piece.messages.size(); ++i)
    if (piece.messages[i].entry < message_of.size()) message_of[piece.messages[i].entry] = static_cast<int32_t>(i);
  for (size_t i = 0; i < piece.entries.size(); ++i) {
    const Entry& e = piece.entries[i];
    const Message* m = message_of[i] >= 0 ? &piece.messages[static_cast<size_t>(message_of[i])] : nullptr;
    if (m) {
      // A later record of a message read before: it replaces what the earlier one added.
      auto found = l.messages.find(m->key[0]);
      if (found != l.messages.end()) {
        bool replaced = false;
        for (uint32_t at : found->second) {
          CountedMessage& known = data.messages[at];
          // A matching first key word only makes a candidate; the second word must match as well.
          if (known.key[1] != m->key[1]) continue;
          // This takes out before `bucket_for` runs, while `known.bucket` still names the old
          // bucket; the replacement may land in another slot or model.
          take_out(data.buckets[known.bucket], known);
          known.bucket = bucket_for(data, l, e);
          set_figures(known, e);
          replaced = true;
          break;
        }
        // A replacing record adds no bucket figures and does not advance `state.entries`, so that
        // count covers only entries that added something.
        if (replaced) continue;
      }
    }
    const uint32_t bucket = bucket_for(data, l, e);
    if (m) {
      CountedMessage counted;
      counted.key[0] = m->key[0];
      counted.key[1] = m->key[1];
      // This is the entry's position across every piece folded so far, not within this piece;
      // `decode_index` requires it to stay below `state.entries`.
      counted.entry = data.state.entries;
      counted.bucket = bucket;
      set_figures(counted, e);
      // Registered before the push_back, so the number equals the new element's position.
      l.messages[counted.key[0]].push_back(static_cast<uint32_t>(data.messages.size()));
      data.messages.push_back(counted);
    }
    ++data.state.entries;
  }
  // The session of the latest piece replaces the earlier one.
  data.session = piece.session;
}

// Identifies a log's content up to `offset` by two hashes. For offset 10,000 the head covers bytes
// 0–4,095 and the edge 9,744–9,999; for offset 100 both cover bytes 0–99. It gives nullopt if the
// file cannot be opened or is now shorter.
std::optional<Fingerprint> fingerprint(const fs::path& path, uint64_t offset) {
  auto file = files::open_regular(path.string());
  if (!file) return std::nullopt;
  auto hash_of = [&](uint64_t from, uint64_t length) -> std::optional<uint64_t> {
    char buf[kHeadBytes];
    size_t got = 0;
    while (got < length) {
      // pread reads at an absolute position without moving a shared offset; EINTR retries, and 0
      // means the file ended early.
      const ssize_t n = ::pread(file->fd(), buf + got, length - got, static_cast<off_t>(from + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;  // shorter than it was
      got += static_cast<size_t>(n);
    }
    return checksum(std::string_view(buf, got));
  };
  const uint64_t head_length = std::min(offset, kHeadBytes);
  const uint64_t edge_length = std::min(offset, kEdgeBytes);
  auto head = hash_of(0, head_length);
  // edge_length never exceeds offset, so the start cannot wrap.
  auto edge = hash_of(offset - edge_length, edge_length);
  if (!head || !edge) return std::nullopt;
  return Fingerprint{*head, *edge};
}

std::string index_path(std::string_view profile, std::string_view engine) {
  return safe_file::join(safe_file::join(profile, kIndexFolder), std::string(engine) + ".idx");
}

// Builds the body first, because the table of model and tier names is complete only after every
// bucket has been walked. It then writes the header, the names and the body.
std::string encode_index(std::string_view engine, const std::map<std::string, CachedFile>& files, uint64_t shared_for) {
  // The models of all buckets once, each bucket naming its model and tier by number.
  std::unordered_map<std::string_view, uint32_t> numbers;
  // A name's number is its position here, assigned on first use.
  std::vector<std::string_view> names;
  // The views point into the files' own strings, which outlive the encode.
  auto number = [&](std::string_view name) {
    auto [it, fresh] = numbers.try_emplace(name, static_cast<uint32_t>(names.size()));
    if (fresh) names.push_back(name);
    return it->second;
  };
  Writer body;
  size_t message_bytes = 0;
  // This is only a size estimate for the reserve.
  for (const auto& [path, cf] : files) message_bytes += cf.base.messages.size() * sizeof(CountedMessage) + 256;
  body.out.reserve(message_bytes + files.size() * 512);
  // The decoder reads the names table first and then these, matching the order in which `out` is
  // assembled below.
  body.put(shared_for);
  body.put(static_cast<uint32_t>(files.size()));
  for (const auto& [path, cf] : files) {
    const FileData& d = cf.base;
    body.str(path);
    body.put(cf.mtime_sec);
    body.put(cf.mtime_nsec);
    body.put(cf.size);
    body.put(cf.print.head);
    body.put(cf.print.edge);
    put_state(body, d.state);
    body.str(d.session.id);
    body.str(d.session.title);
    body.str(d.session.project);
    body.str(d.session.cwd);
    body.put(d.session.end_stamp);
    body.put(static_cast<uint32_t>(d.buckets.size()));
    for (const Entry& b : d.buckets) {
      body.put(b.stamp);
      body.put(b.earliest);
      body.put(number(b.model));
      body.put(number(b.tier));
      // The seven figures in a fixed order, mirrored by the decoder's loop.
      for (double v : {b.input, b.output, b.cache_write_5m, b.cache_write_1h, b.cache_read, b.reasoning, b.cost}) body.put(v);
      body.put(b.messages);
    }
    body.put(static_cast<uint32_t>(d.messages.size()));
    body.out.append(reinterpret_cast<const char*>(d.messages.data()), d.messages.size() * sizeof(CountedMessage));
    // Each index in `counted_elsewhere` must stay below `shared_among`, which the decoder checks.
    body.put(cf.shared_among);
    body.put(static_cast<uint32_t>(cf.counted_elsewhere.size()));
    body.out.append(reinterpret_cast<const char*>(cf.counted_elsewhere.data()), cf.counted_elsewhere.size() * sizeof(uint32_t));
  }
  // The payload: the names, then the files; the header before it checks it.
  Writer out;
  out.out.reserve(kHeaderBytes + body.out.size() + names.size() * 32 + 4);
  out.out.append(kMagic, sizeof kMagic);
  out.put(kIndexVersion);
  out.put(engine_code(engine));
  // Placeholders at bytes 16–31.
  out.put(uint64_t{0});  // the payload's size and checksum, set below
  out.put(uint64_t{0});
  out.put(static_cast<uint32_t>(names.size()));
  for (std::string_view name : names) out.str(name);
  out.out.append(body.out);
  // The payload is everything after the 32-byte header: the names and then the body.
  const std::string_view payload = std::string_view(out.out).substr(kHeaderBytes);
  const uint64_t size = payload.size(), sum = checksum(payload);
  // Writes the size into bytes 16–23 and the checksum into bytes 24–31.
  std::memcpy(out.out.data() + kHeaderBytes - 16, &size, 8);
  std::memcpy(out.out.data() + kHeaderBytes - 8, &sum, 8);
  return std::move(out.out);
}

// Any failed check returns nullopt, never a partial index.
std::optional<Index> decode_index(std::string_view engine, std::string_view bytes) {
  if (bytes.size() < kHeaderBytes || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  // A reader over the 24 header bytes that follow the magic.
  Reader header(bytes.substr(sizeof kMagic, kHeaderBytes - sizeof kMagic));
  uint32_t version = 0, code = 0;
  uint64_t size = 0, sum = 0;
  if (!header.get(version) || !header.get(code) || !header.get(size) || !header.get(sum)) return std::nullopt;
  // The size must match exactly, so a cut or extended file is refused before the checksum is even
  // computed.
  if (version != kIndexVersion || code != engine_code(engine) || size != bytes.size() - kHeaderBytes) return std::nullopt;
  const std::string_view payload = bytes.substr(kHeaderBytes);
  // The whole payload is verified before any of it is parsed.
  if (checksum(payload) != sum) return std::nullopt;

  Reader r(payload);
  uint32_t name_count = 0;
  // Each name needs at least its 4-byte length prefix, so 1,000,000 names need 4,000,000 bytes
  // left; a huge count fails here instead of allocating.
  if (!r.get(name_count) || !r.room(name_count, 4)) return std::nullopt;
  std::vector<std::string> names(name_count);
  for (auto& name : names)
    if (!r.str(name)) return std::nullopt;
  Index index;
  uint32_t file_count = 0;
  // 64 and 80 below are lower bounds for a file record and a bucket record.
  if (!r.get(index.shared_for) || !r.get(file_count) || !r.room(file_count, 64)) return std::nullopt;
  std::map<std::string, CachedFile>& files = index.files;
  for (uint32_t f = 0; f < file_count; ++f) {
    std::string path;
    CachedFile cf;
    FileData& d = cf.base;
    // Paths must pass `safe_absolute_path` and appear only once.
    if (!r.str(path) || !safe_absolute_path(path) || files.contains(path)) return std::nullopt;
    if (!r.get(cf.mtime_sec) || !r.get(cf.mtime_nsec) || !r.get(cf.size) || !r.get(cf.print.head) ||
        !r.get(cf.print.edge) || !get_state(r, d.state))
      return std::nullopt;
    if (!r.str(d.session.id) || !r.str(d.session.title) || !r.str(d.session.project) || !r.str(d.session.cwd) ||
        !r.get(d.session.end_stamp))
      return std::nullopt;
    uint32_t bucket_count = 0;
    if (!r.get(bucket_count) || !r.room(bucket_count, 80)) return std::nullopt;
    d.buckets.resize(bucket_count);
    for (Entry& b : d.buckets) {
      uint32_t model = 0, tier = 0;
      // Model and tier numbers must index the names table.
      if (!r.get(b.stamp) || !r.get(b.earliest) || !r.get(model) || !r.get(tier) || model >= names.size() ||
          tier >= names.size())
        return std::nullopt;
      b.model = names[model];
      b.tier = names[tier];
      for (double* v : {&b.input, &b.output, &b.cache_write_5m, &b.cache_write_1h, &b.cache_read, &b.reasoning, &b.cost})
        if (!r.get(*v)) return std::nullopt;
      if (!r.get(b.messages)) return std::nullopt;
    }
    uint32_t message_count = 0;
    if (!r.get(message_count) || !r.room(message_count, sizeof(CountedMessage))) return std::nullopt;
    d.messages.resize(message_count);
    if (!r.raw(d.messages.data(), message_count * sizeof(CountedMessage))) return std::nullopt;
    // Each message's bucket must exist and its entry number must lie below `state.entries`, so a
    // later `take_out` stays in range.
    for (const CountedMessage& m : d.messages)
      if (m.bucket >= bucket_count || m.entry >= d.state.entries) return std::nullopt;
    uint32_t shared_count = 0;
    if (!r.get(cf.shared_among) || !r.get(shared_count) || !r.room(shared_count, sizeof(uint32_t))) return std::nullopt;
    cf.counted_elsewhere.resize(shared_count);
    if (!r.raw(cf.counted_elsewhere.data(), shared_count * sizeof(uint32_t))) return std::nullopt;
    for (uint32_t i : cf.counted_elsewhere)
      if (i >= cf.shared_among) return std::nullopt;
    // A log recorded as longer than its parsed offset still has a tail to read.
    cf.tail_unread = cf.size > d.state.offset;
    files.emplace(std::move(path), std::move(cf));
  }
  if (!r.done()) return std::nullopt;
  return index;
}

// The thread holds `mutex_` except while writing a file.
IndexWriter::IndexWriter(std::string profile) : profile_(std::move(profile)) {
  thread_ = start_thread([this] { run(); });
}

// `run` returns only once nothing is pending, so destruction waits for queued writes.
IndexWriter::~IndexWriter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

// Newer bytes for an engine replace any still pending, so only the latest is written.
void IndexWriter::write(std::string engine, std::string bytes) {
  {
    std::lock_guard lock(mutex_);
    pending_[std::move(engine)] = std::move(bytes);
  }
  changed_.notify_all();
}

// `busy_` covers the write in progress after its entry has left `pending_`.
void IndexWriter::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return pending_.empty() && !busy_; });
}

void IndexWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, nothing left
    // extract keeps the bytes while removing the entry; a `write` for the same engine during the
    // file write queues again.
    auto next = pending_.extract(pending_.begin());
    busy_ = true;
    // The lock is released during the disk write, so `write` and `wait_idle` callers do not block
    // on it.
    lock.unlock();
    // A failed write leaves the old index; the next change writes it again.
    (void)safe_file::atomic(index_path(profile_, next.key()), next.mapped());
    lock.lock();
    busy_ = false;
    // Wakes `wait_idle` and any other waiters.
    changed_.notify_all();
  }
}

std::optional<Index> load_index(std::string_view profile, std::string_view engine) {
  // Read, not mapped: a file cut short under a mapping (by anything but our own writers, which
  // replace it whole) would end the engine with SIGBUS; a short read is just an index to rebuild.
  // One read of the whole file costs a fraction of decoding it.
  auto file = files::open_regular(index_path(profile, engine));
  // A missing, empty or oversized file counts as no index.
  if (!file || file->size() == 0 || file->size() > kMaxIndexBytes) return std::nullopt;
  std::string bytes(static_cast<size_t>(file->size()), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(file->fd(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  // The engine is checked against the header's code.
  return decode_index(engine, bytes);
}

}  // namespace tavik::usage
