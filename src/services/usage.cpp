// The statistics: the chosen logs' entries, through the per-host parse cache, folded into four
// windows, 30 days and 24 hours with their rankings by model tier, project and session.
#include "services/usage.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/calendar.hpp"
#include "core/validate.hpp"
#include "platform/files.hpp"

namespace tavik::usage {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kCutoffMs = 2'851'200'000;  // 33 days: older logs are never opened
constexpr int kWindowDays = 30;
constexpr int kHours = 24;
constexpr size_t kRankCut = 12;  // byProject and bySession
constexpr uint64_t kAgyTailBytes = 16'777'216;
constexpr const char* kAgyLogs[] = {"gemini-usage.jsonl", "antigravity-usage.jsonl"};

double n(const Json* v) {
  if (!v || !v->is_number()) return 0;
  double d = v->get<double>();
  if (!std::isfinite(d)) return 0;
  return d < 0 ? 0 : d;
}

// ---- Calendar ----

std::string civil_text(int64_t days) {
  const CivilDate c = civil_from_days(days);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.y), c.m, c.d);
  return buf;
}

struct LocalTime {
  int64_t day;  // local calendar date as days since 1970-01-01
  int hour;
};

std::optional<LocalTime> local_time(int64_t ms) {
  int64_t secs = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  if (secs < std::numeric_limits<time_t>::min() || secs > std::numeric_limits<time_t>::max())
    return std::nullopt;
  time_t t = static_cast<time_t>(secs);
  struct tm tm;
  if (!localtime_r(&t, &tm)) return std::nullopt;
  return LocalTime{days_from_civil(static_cast<int64_t>(tm.tm_year) + 1900,
                                   static_cast<unsigned>(tm.tm_mon + 1),
                                   static_cast<unsigned>(tm.tm_mday)),
                   tm.tm_hour};
}

// ---- Accumulators ----

struct Sums {
  double input = 0, output = 0, cache_write_5m = 0, cache_write_1h = 0, cache_read = 0,
         reasoning = 0, cost = 0;
  int64_t messages = 0;

  void add(const Entry& e, double c) {
    input += e.input;
    output += e.output;
    cache_write_5m += e.cache_write_5m;
    cache_write_1h += e.cache_write_1h;
    cache_read += e.cache_read;
    reasoning += e.reasoning;
    messages += e.messages;
    cost += c;
  }
  double tokens() const {
    return input + output + cache_write_5m + cache_write_1h + cache_read + reasoning;
  }
};

// The session ids, project labels and tiers of one computation as small numbers, in the order
// first met: the groupings then index arrays instead of hashing strings for every entry. The
// names stay where they are (the cache's sessions and entries), so only views are kept.
class Names {
 public:
  uint32_t of(std::string_view name) {
    auto [it, fresh] = index_.try_emplace(name, static_cast<uint32_t>(names_.size()));
    if (fresh) names_.push_back(name);
    return it->second;
  }
  std::string_view operator[](uint32_t id) const { return names_[id]; }
  size_t size() const { return names_.size(); }

 private:
  std::unordered_map<std::string_view, uint32_t> index_;
  std::vector<std::string_view> names_;
};

// Distinct session numbers. A file is one session and its entries are folded one after another,
// so most additions repeat the last one and never reach the set.
class Distinct {
 public:
  void add(uint32_t id) {
    if (id == last_) return;
    last_ = id;
    ids_.insert(id);
  }
  size_t size() const { return ids_.size(); }

 private:
  uint32_t last_ = UINT32_MAX;
  std::unordered_set<uint32_t> ids_;
};

// One entry as it is folded: its figures and cost, and the numbers of its keys.
struct Folded {
  const Entry& entry;
  const Session& session;
  double cost;
  uint32_t session_id, project_id, tier_id;
};

struct Rank {
  uint32_t key = 0;
  const Session* last = nullptr;  // the session of the last entry folded in: its title and project
  Distinct sessions;
  Sums sums;
  int64_t last_stamp = 0;
};

// Ranks of one grouping in first-seen order (a rank's position is its first-seen rank).
class Grouping {
 public:
  Rank& at(uint32_t key) {
    if (key >= slot_.size()) slot_.resize(key + 1, kNone);
    if (slot_[key] == kNone) {
      slot_[key] = static_cast<uint32_t>(ranks_.size());
      ranks_.emplace_back().key = key;
    }
    return ranks_[slot_[key]];
  }
  const std::vector<Rank>& ranks() const { return ranks_; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> slot_;
  std::vector<Rank> ranks_;
};

Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

double sort_key(double v) { return std::isfinite(v) && v > 0 ? v : 0; }

// A day's or an hour's point: the sums and the distinct sessions.
class Point {
 public:
  void add(const Folded& f) {
    sums_.add(f.entry, f.cost);
    sessions_.add(f.session_id);
  }

  Json json() const {
    Json p = Json::object();
    p["cost"] = finite_or_null(sums_.cost);
    p["input"] = finite_or_null(sums_.input);
    p["output"] = finite_or_null(sums_.output);
    p["cacheWrite"] = finite_or_null(sums_.cache_write_5m + sums_.cache_write_1h);
    p["cacheRead"] = finite_or_null(sums_.cache_read);
    p["reasoning"] = finite_or_null(sums_.reasoning);
    p["msgs"] = sums_.messages;
    p["sessions"] = sessions_.size();
    return p;
  }

 private:
  Sums sums_;
  Distinct sessions_;
};

// A window: its point and its rankings by model tier, project and session.
class Acc {
 public:
  void add(const Folded& f) {
    point_.add(f);
    fold(by_model_.at(f.tier_id), f, true);
    fold(by_project_.at(f.project_id), f, true);
    fold(by_session_.at(f.session_id), f, false);
  }

  Json window(bool codex, const Names& sessions, const Names& projects, const Names& tiers) const {
    Json w = point_.json();
    w["byModel"] = ranking(by_model_, Kind::Model, codex, tiers);
    w["byProject"] = ranking(by_project_, Kind::Project, codex, projects);
    w["bySession"] = ranking(by_session_, Kind::Session, codex, sessions);
    return w;
  }

 private:
  enum class Kind { Model, Project, Session };

  static void fold(Rank& r, const Folded& f, bool count_sessions) {
    r.sums.add(f.entry, f.cost);
    if (count_sessions) r.sessions.add(f.session_id);  // a session's own rank shows no count
    r.last = &f.session;
    if (f.session.end_stamp > r.last_stamp) r.last_stamp = f.session.end_stamp;
  }

  static Json ranking(const Grouping& g, Kind kind, bool codex, const Names& names) {
    std::vector<const Rank*> rows;
    rows.reserve(g.ranks().size());
    for (const Rank& rank : g.ranks()) rows.push_back(&rank);  // first-seen order
    const bool by_tokens = codex || kind != Kind::Model;
    std::stable_sort(rows.begin(), rows.end(), [&](const Rank* a, const Rank* b) {
      if (!codex) {
        double ca = sort_key(a->sums.cost), cb = sort_key(b->sums.cost);
        if (ca != cb) return ca > cb;
      }
      if (by_tokens) {
        double ta = sort_key(a->sums.tokens()), tb = sort_key(b->sums.tokens());
        if (ta != tb) return ta > tb;
      }
      return false;  // equal: the first seen stays first
    });
    if (kind != Kind::Model && rows.size() > kRankCut) rows.resize(kRankCut);
    Json out = Json::array();
    for (const Rank* r : rows) {
      const std::string key(names[r->key]);
      Json o = Json::object();
      o["tokens"] = finite_or_null(r->sums.tokens());
      o["cost"] = finite_or_null(r->sums.cost);
      if (kind != Kind::Session) o["sessions"] = r->sessions.size();
      o["msgs"] = r->sums.messages;
      switch (kind) {
        case Kind::Model:
          o["tier"] = key;
          break;
        case Kind::Project:
          o["key"] = key;
          o["label"] = key;
          break;
        case Kind::Session:
          o["id"] = key;
          o["title"] = r->last->title;
          o["project"] = r->last->project;
          o["lastTs"] = r->last_stamp;
          break;
      }
      out.push_back(std::move(o));
    }
    return out;
  }

  Point point_;
  Grouping by_model_, by_project_, by_session_;
};

// One file's entries as the aggregation sees them.
struct FileView {
  const Session* session;
  const std::vector<Entry>* entries;
};

Json aggregate(const std::vector<FileView>& files, std::string_view engine, int64_t now,
               int64_t today, size_t file_count) {
  const bool codex = engine == "codex";
  // Local calendar time changes only on whole quarter hours: one look-up per 15 minutes of UTC
  // serves every bucket in it.
  std::unordered_map<int64_t, std::optional<LocalTime>> local_times;
  auto local_time_of = [&](int64_t ms) {
    const int64_t slot = ms / 900'000 - (ms % 900'000 < 0 ? 1 : 0);
    auto [it, fresh] = local_times.try_emplace(slot);
    if (fresh) it->second = local_time(ms);
    return it->second;
  };
  Names sessions, projects, tiers;
  Acc today_acc, d3, d7, d30;
  std::vector<Point> days(kWindowDays), hours(kHours);
  for (const auto& f : files) {
    const uint32_t session_id = sessions.of(f.session->id);
    const uint32_t project_id = projects.of(f.session->project);
    std::string_view last_tier;
    uint32_t tier_id = 0;
    for (const Entry& e : *f.entries) {
      auto lt = local_time_of(e.stamp);
      if (!lt) continue;
      int64_t d = today - lt->day;
      if (d < 0 || d >= kWindowDays) continue;
      if (last_tier.data() == nullptr || e.tier != last_tier) {
        last_tier = e.tier;
        tier_id = tiers.of(e.tier);
      }
      const Folded folded{e, *f.session, codex ? 0.0 : e.cost, session_id, project_id, tier_id};
      if (d == 0) today_acc.add(folded);
      if (d <= 2) d3.add(folded);
      if (d <= 6) d7.add(folded);
      d30.add(folded);
      days[static_cast<size_t>(kWindowDays - 1 - d)].add(folded);
      if (d == 0 && e.stamp <= now) hours[static_cast<size_t>(lt->hour)].add(folded);
    }
  }
  Json result = Json::object();
  result["engine"] = std::string(engine);
  result["generatedAt"] = now;
  result["fileCount"] = file_count;
  Json windows = Json::object();
  windows["today"] = today_acc.window(codex, sessions, projects, tiers);
  windows["d3"] = d3.window(codex, sessions, projects, tiers);
  windows["d7"] = d7.window(codex, sessions, projects, tiers);
  windows["d30"] = d30.window(codex, sessions, projects, tiers);
  result["windows"] = std::move(windows);
  Json daily = Json::array();
  for (int i = 0; i < kWindowDays; ++i) {
    Json p = days[static_cast<size_t>(i)].json();
    p["date"] = civil_text(today - (kWindowDays - 1 - i));
    daily.push_back(std::move(p));
  }
  result["daily"] = std::move(daily);
  Json hourly = Json::array();
  for (int h = 0; h < kHours; ++h) {
    Json p = hours[static_cast<size_t>(h)].json();
    p["hour"] = h;
    char label[8];
    std::snprintf(label, sizeof label, "%02d", h);
    p["label"] = label;
    hourly.push_back(std::move(p));
  }
  result["hourly"] = std::move(hourly);
  return result;
}

// ---- File selection ----

// Every log of the agent with the status the walk read, in the walk's order.
std::vector<history::FoundFile> all_logs(const history::HistoryRoots& roots, std::string_view engine) {
  std::vector<history::FoundFile> out;
  auto take = [&](std::vector<history::FoundFile> found) {
    for (auto& f : found) out.push_back(std::move(f));
  };
  if (engine == "codex") {
    take(history::collect(roots.codex, true, true));
  } else {
    for (const auto& dir : history::projects(roots.claude)) {
      if (history::is_title_run_folder(dir.filename().string())) continue;
      take(history::collect(dir, false, false));
      take(history::collect_subagents(dir));
    }
  }
  return out;
}

// A set of message keys: an open-addressing table sized once for all the messages of a call,
// kept small (16 bytes a slot, three quarters full at most): its pages are fresh memory on the
// first call of an engine, and each costs a fault.
class KeySet {
 public:
  explicit KeySet(size_t expected) {
    size_t size = 16;
    while (size < expected + expected / 3 + 1) size *= 2;
    slots_.assign(size, Slot{});
  }
  // False when the key was already there.
  bool insert(const uint64_t key[2]) {
    // (0, 0) marks an empty slot; a key that is (0, 0) is kept aside.
    if (key[0] == 0 && key[1] == 0) return !std::exchange(zero_, true);
    const size_t mask = slots_.size() - 1;
    for (size_t i = key[0] & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.key[0] == 0 && s.key[1] == 0) {
        s = {{key[0], key[1]}};
        return true;
      }
      if (s.key[0] == key[0] && s.key[1] == key[1]) return false;
    }
  }

 private:
  struct Slot {
    uint64_t key[2] = {0, 0};
  };
  std::vector<Slot> slots_;
  bool zero_ = false;
};

// The buckets without the messages counted elsewhere; a bucket left with no message is gone.
std::vector<Entry> without_shared(const CachedFile& cf) {
  const FileData& data = cf.data();
  std::vector<Entry> own = data.buckets;
  for (uint32_t i : cf.counted_elsewhere) {
    const CountedMessage& m = data.messages[i];
    Entry& e = own[m.bucket];
    e.input -= m.input;
    e.output -= m.output;
    e.cache_write_5m -= m.cache_write_5m;
    e.cache_write_1h -= m.cache_write_1h;
    e.cache_read -= m.cache_read;
    e.reasoning -= m.reasoning;
    e.cost -= m.cost;
    e.messages -= 1;
  }
  std::erase_if(own, [](const Entry& e) { return e.messages <= 0; });
  return own;
}

// Which messages each file holds that another file counts already. A message is counted in the
// file that was written to first: a resumed session's new file copies its earlier messages, and
// the older file keeps them. `files` in path order.
void find_shared_messages(const std::vector<CachedFile*>& files) {
  std::vector<CachedFile*> order;
  size_t total = 0;
  for (CachedFile* cf : files) {
    cf->counted_elsewhere.clear();
    cf->own.reset();
    cf->shared_among = static_cast<uint32_t>(cf->data().messages.size());
    if (cf->data().messages.empty()) continue;
    order.push_back(cf);
    total += cf->data().messages.size();
  }
  std::stable_sort(order.begin(), order.end(), [](const CachedFile* a, const CachedFile* b) {
    if (a->mtime_sec != b->mtime_sec) return a->mtime_sec < b->mtime_sec;
    return a->mtime_nsec < b->mtime_nsec;  // equal times: path order
  });
  KeySet seen(total);
  for (CachedFile* cf : order) {
    const FileData& data = cf->data();
    for (uint32_t i = 0; i < data.messages.size(); ++i)
      if (!seen.insert(data.messages[i].key)) cf->counted_elsewhere.push_back(i);
    if (cf->counted_elsewhere.empty()) continue;
    cf->own = without_shared(*cf);
  }
}

// A file's buckets as a computation counts them: without the messages another file counts, and
// without buckets that a later record of a message read in another piece emptied.
const std::vector<Entry>* counted_buckets(CachedFile& cf) {
  if (cf.own) return &*cf.own;
  const std::vector<Entry>& buckets = cf.data().buckets;
  if (std::none_of(buckets.begin(), buckets.end(), [](const Entry& e) { return e.messages <= 0; })) return &buckets;
  std::vector<Entry> own = buckets;
  std::erase_if(own, [](const Entry& e) { return e.messages <= 0; });
  cf.own = std::move(own);
  return &*cf.own;
}

// The unmerged entries of a file without the messages another file counts.
std::vector<Entry> own_unmerged(const CachedFile& cf) {
  if (cf.counted_elsewhere.empty()) return *cf.unmerged;
  std::vector<bool> drop(cf.unmerged->size(), false);
  for (uint32_t i : cf.counted_elsewhere)
    if (cf.data().messages[i].entry < drop.size()) drop[cf.data().messages[i].entry] = true;
  std::vector<Entry> out;
  for (size_t i = 0; i < cf.unmerged->size(); ++i)
    if (!drop[i]) out.push_back((*cf.unmerged)[i]);
  return out;
}

bool straddles_now(const std::vector<Entry>& entries, int64_t now) {
  for (const auto& e : entries)
    if (e.earliest <= now && now < e.stamp) return true;
  return false;
}

// Reads what is new in one log: from where the last reading stopped when the log only grew
// since, else from its start; then, when its last line has no newline yet, that line on top.
// True when the log's whole lines gave something new.
bool update_log(CachedFile& cf, bool known, const history::FoundFile& found, std::string_view engine, LogReader& reader) {
  const bool unchanged = known && cf.mtime_sec == found.mtime_sec && cf.mtime_nsec == found.mtime_nsec && cf.size == found.size;
  if (!unchanged) {
    // A log only grows while its session goes on: one that shrank or whose bytes before the
    // old end differ was written anew, and is read whole.
    const bool grew = known && found.size > cf.size && found.size >= cf.base.state.offset &&
                      fingerprint(found.path, cf.base.state.offset) == cf.print;
    FileData next = grew ? std::move(cf.base) : FileData();
    if (const ParsedFile* piece = reader.read(found.path, engine, next.state, true)) {
      fold(next, *piece);
    } else {
      next = FileData();  // unreadable or too large: nothing counts
    }
    cf.base = std::move(next);
    cf.print = fingerprint(found.path, cf.base.state.offset).value_or(Fingerprint{});
    cf.mtime_sec = found.mtime_sec;
    cf.mtime_nsec = found.mtime_nsec;
    cf.size = found.size;
    cf.with_tail.reset();
    cf.unmerged.reset();
  }
  if (!unchanged || cf.tail_unread) {
    cf.tail_unread = false;
    cf.with_tail.reset();
    if (found.size > cf.base.state.offset) {
      FileData whole = cf.base;
      if (const ParsedFile* piece = reader.read(found.path, engine, whole.state, false)) {
        fold(whole, *piece);
        cf.with_tail = std::move(whole);
      }
    }
    cf.unmerged.reset();
  }
  return !unchanged;
}

Result<Json> antigravity_stats(std::string_view profile, int64_t now, int64_t today) {
  const int64_t cutoff = now - kCutoffMs;
  std::vector<ParsedFile> records;
  std::unordered_set<std::string> session_ids;
  for (const char* name : kAgyLogs) {
    auto tail = files::read_jsonl_tail((fs::path(profile) / name).string(),
                                       std::numeric_limits<size_t>::max(), kAgyTailBytes);
    if (!tail) continue;
    for (const Json& r : tail->records) {
      const Json* ts = member(r, "ts");
      if (!ts || !ts->is_number_integer()) continue;
      int64_t stamp = ts->is_number_unsigned()
                          ? static_cast<int64_t>(std::min<uint64_t>(ts->get<uint64_t>(), INT64_MAX))
                          : ts->get<int64_t>();
      if (stamp < cutoff) continue;
      ParsedFile one;
      auto sid = member_string(r, "sessionId");
      one.session.id = sid ? std::string(*sid) : kUnknownProject;
      auto title = member_string(r, "title");
      one.session.title = title ? std::string(*title) : std::string();
      auto proj = member_string(r, "project");
      one.session.project = composed(proj ? *proj : std::string_view(kUnknownProject));
      one.session.end_stamp = stamp;
      auto model = member_string(r, "model");
      Entry e;
      e.stamp = e.earliest = stamp;
      e.tier = model ? tier(*model) : std::string("gemini");
      e.input = n(member(r, "input"));
      e.output = n(member(r, "output"));
      // Antigravity names its models by its own labels, not by the providers' ids: its turns
      // keep their family's rates.
      const Rates& rates = tier_rates(e.tier);
      e.cost = (e.input * rates.input + e.output * rates.output) / 1'000'000.0;
      session_ids.insert(one.session.id);
      one.entries.push_back(std::move(e));
      records.push_back(std::move(one));
    }
  }
  std::vector<FileView> views;
  views.reserve(records.size());
  for (const auto& r : records) views.push_back({&r.session, &r.entries});
  return aggregate(views, "antigravity", now, today, session_ids.size());
}

}  // namespace

std::vector<SelectedLog> refresh_logs(UsageCache& cache, const history::HistoryRoots& roots, std::string_view profile,
                                      std::string_view engine,
                                      const std::function<bool(const history::FoundFile&)>& select) {
  UsageCache::Agent& agent = cache.of(engine);
  if (!agent.loaded) {
    agent.loaded = true;
    if (auto index = load_index(profile, engine)) {
      agent.files = std::move(index->files);
      agent.shared_for = index->shared_for;
    }
  }
  std::vector<history::FoundFile> found = all_logs(roots, engine);

  // Logs no longer on disk leave the cache.
  {
    std::unordered_set<std::string_view> present;
    present.reserve(found.size());
    for (const auto& f : found) present.insert(f.path.native());
    const size_t before = agent.files.size();
    std::erase_if(agent.files, [&](const auto& item) { return !present.contains(item.first); });
    if (agent.files.size() != before) agent.dirty = true;
  }

  std::vector<size_t> chosen;  // indexes into `found`
  std::vector<CachedFile*> files;
  std::vector<size_t> to_read;  // indexes into `chosen`
  std::vector<char> known;
  std::unordered_set<const CachedFile*> taken;
  for (size_t i = 0; i < found.size(); ++i) {
    const history::FoundFile& f = found[i];
    if (f.size > kMaxLogBytes || !select(f)) continue;
    auto [it, fresh] = agent.files.try_emplace(f.path.string());
    if (!taken.insert(&it->second).second) continue;  // one log met twice
    CachedFile& cf = it->second;
    const bool unchanged = !fresh && cf.mtime_sec == f.mtime_sec && cf.mtime_nsec == f.mtime_nsec && cf.size == f.size;
    if (!unchanged || cf.tail_unread) {
      to_read.push_back(chosen.size());
      known.push_back(!fresh);
    }
    chosen.push_back(i);
    files.push_back(&cf);
  }
  if (!to_read.empty()) {
    std::vector<char> changed(to_read.size(), 0);
    for_each_log(to_read.size(), parse_workers(to_read.size()), [&](LogReader& reader, size_t j) {
      const size_t c = to_read[j];
      changed[j] = update_log(*files[c], known[j] != 0, found[chosen[c]], engine, reader);
    });
    if (std::find(changed.begin(), changed.end(), 1) != changed.end()) agent.dirty = true;
  }

  // Claude messages are counted once whichever files hold them; Codex rollouts share none.
  for (CachedFile* cf : files) {
    if (engine == "claude") continue;
    cf->counted_elsewhere.clear();
    cf->shared_among = 0;
    cf->own.reset();
  }
  if (engine == "claude") {
    // The logs chosen, each as its status shows it: the same selection of the same logs counts
    // the same messages in the same logs, in this engine or in the one that wrote the index.
    uint64_t selection = 0xcbf29ce484222325ull;
    auto add = [&](uint64_t v) { selection = (selection ^ v) * 0x100000001b3ull; };
    for (size_t c : chosen) {
      const history::FoundFile& f = found[c];
      add(std::hash<std::string_view>{}(f.path.native()));
      add(static_cast<uint64_t>(f.mtime_sec));
      add(static_cast<uint64_t>(f.mtime_nsec));
      add(f.size);
    }
    selection |= 1;  // never 0, which stands for none
    const bool same_messages = std::all_of(files.begin(), files.end(), [](const CachedFile* cf) {
      return cf->shared_among == cf->data().messages.size();
    });
    if (selection != agent.shared_for || !same_messages) {
      std::vector<CachedFile*> by_path = files;
      std::vector<size_t> order(chosen.size());
      for (size_t k = 0; k < order.size(); ++k) order[k] = k;
      std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return found[chosen[a]].path < found[chosen[b]].path; });
      for (size_t k = 0; k < order.size(); ++k) by_path[k] = files[order[k]];
      find_shared_messages(by_path);
      agent.shared_for = selection;
    } else {
      for (CachedFile* cf : files)
        if (!cf->own && !cf->counted_elsewhere.empty()) cf->own = without_shared(*cf);
    }
  }

  std::vector<SelectedLog> out;
  out.reserve(chosen.size());
  for (size_t c = 0; c < chosen.size(); ++c) {
    const history::FoundFile& f = found[chosen[c]];
    CachedFile& cf = *files[c];
    // A sub-agent's entries belong to the session that started it: its title and project are
    // the session's when the session's own log is known.
    const Session* session = &cf.data().session;
    if (engine == "claude") {
      if (auto parent = history::subagent_parent(f.path)) {
        auto it = agent.files.find((f.path.parent_path().parent_path().parent_path() / (*parent + ".jsonl")).string());
        if (it != agent.files.end()) session = &it->second.data().session;
      }
    }
    out.push_back({f, &cf, session, counted_buckets(cf)});
  }
  return out;
}

void save_usage_index(UsageCache& cache, std::string_view profile, bool wait) {
  if (!safe_absolute_path(profile)) return;
  for (const char* engine : {"claude", "codex"}) {
    UsageCache::Agent& agent = cache.of(engine);
    if (!agent.dirty) continue;
    if (!cache.writer) cache.writer = std::make_unique<IndexWriter>(std::string(profile));
    cache.writer->write(engine, encode_index(engine, agent.files, agent.shared_for));
    agent.dirty = false;
  }
  if (wait && cache.writer) cache.writer->wait_idle();
}

Result<Json> compute_usage_stats_cached(UsageCache& cache, const history::HistoryRoots& roots,
                                        std::string_view profile, std::string_view engine,
                                        int64_t now) {
  if (!safe_absolute_path(profile)) return fail_message("Unsafe absolute file path");
  auto today = local_time(now);
  if (!today) return fail_message("Invalid timestamp");
  if (engine == "antigravity") return antigravity_stats(profile, now, today->day);
  if (engine != "claude" && engine != "codex") return fail_message("Invalid provider");

  // Logs untouched for longer than the cut-off hold nothing of the last 30 days.
  const int64_t cutoff = now - kCutoffMs;
  std::vector<SelectedLog> logs = refresh_logs(cache, roots, profile, engine, [&](const history::FoundFile& f) {
    return f.mtime_sec * 1000 + f.mtime_nsec / 1'000'000 >= cutoff;
  });

  // A bucket that straddles now is counted from the entries it merged; a file whose bucket came
  // to straddle now only since it was parsed (a stamp ahead of the clock) is read again for them.
  std::vector<FileView> views;
  std::vector<std::vector<Entry>> unmerged_views;  // stable storage for the straddling files
  unmerged_views.reserve(logs.size());
  views.reserve(logs.size());
  for (const SelectedLog& log : logs) {
    CachedFile& cf = *log.file;
    if (!straddles_now(cf.data().buckets, now)) {
      cf.unmerged.reset();
      views.push_back({log.session, log.buckets});
      continue;
    }
    if (!cf.unmerged) cf.unmerged = std::move(parse_file(log.found.path, engine).entries);
    if (cf.counted_elsewhere.empty()) {
      views.push_back({log.session, &*cf.unmerged});
    } else {
      unmerged_views.push_back(own_unmerged(cf));
      views.push_back({log.session, &unmerged_views.back()});
    }
  }
  return aggregate(views, engine, now, today->day, logs.size());
}

}  // namespace tavik::usage
