// The usage index and logs read in pieces: a home whose logs are written in chunks cut anywhere
// (inside a line, between the records of one streamed message) gives after each chunk what a
// fresh reading gives; a log that shrank or was written anew is read whole; the index written
// and read back gives the same figures, and a torn, altered or foreign index is not trusted.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>

#include "core/json.hpp"
#include "services/usage.hpp"
#include "services/usage_index.hpp"
#include "services/usage_report.hpp"
#include "support/temp_dir.hpp"
#include "support/usage_home.hpp"

namespace tavik::usage {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr int64_t kDayMs = 86'400'000;

// Two results are equal: the same shape and texts, numbers equal up to the rounding of sums
// taken in another order.
void expect_same(const Json& got, const Json& want, const std::string& where = "") {
  if (got.is_number() && want.is_number()) {
    const double a = got.get<double>(), b = want.get<double>();
    EXPECT_NEAR(a, b, 1e-9 * (1 + std::fabs(b))) << where;
    return;
  }
  ASSERT_EQ(got.type(), want.type()) << where << ": " << to_compact(got).substr(0, 300) << " vs " << to_compact(want).substr(0, 300);
  if (got.is_object()) {
    ASSERT_EQ(got.size(), want.size()) << where;
    for (auto it = want.begin(); it != want.end(); ++it) {
      if (it.key() == "generatedAt") continue;
      ASSERT_TRUE(got.contains(it.key())) << where << "." << it.key();
      expect_same(got[it.key()], it.value(), where + "." + it.key());
    }
  } else if (got.is_array()) {
    ASSERT_EQ(got.size(), want.size()) << where;
    for (size_t i = 0; i < got.size(); ++i) expect_same(got[i], want[i], where + "[" + std::to_string(i) + "]");
  } else {
    EXPECT_EQ(got, want) << where;
  }
}

struct Home {
  TempDir dir;
  fs::path home = dir.path() / "home";
  std::string profile = (dir.path() / "profile").string();
  history::HistoryRoots roots;
  test::UsageHome generated;
  int64_t now;

  explicit Home(int days = 40) {
    test::UsageHomeShape shape;
    shape.now_ms = now = 1'765'000'000'000;
    shape.seed = 5;
    shape.days = days;
    generated = test::generate_usage_home(home, shape);
    fs::create_directories(profile);
    roots = *history::HistoryRoots::from_home(home.string());
  }

  // What a report and the statistics give through `cache`.
  Json figures(UsageCache& cache, const char* engine = "claude") const {
    Json out = Json::object();
    for (const char* group : {"day", "session", "block"}) {
      ReportRequest r;
      r.engine = engine;
      r.group_by = group;
      r.timezone = "UTC";
      r.breakdown = true;
      auto report = compute_usage_report(cache, roots, profile, r, now);
      EXPECT_TRUE(report);
      out[group] = report ? *report : Json();
    }
    auto stats = compute_usage_stats_cached(cache, roots, profile, engine, now);
    EXPECT_TRUE(stats);
    if (stats) {
      stats->erase("generatedAt");
      out["stats"] = *stats;
    }
    return out;
  }
  Json fresh(const char* engine = "claude") const {
    UsageCache cache;
    cache.of(engine).loaded = true;  // no index
    return figures(cache, engine);
  }
};

void set_mtime(const fs::path& path, int64_t ms) {
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(ms / 1000);
  tv[0].tv_usec = tv[1].tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  ::utimes(path.c_str(), tv);
}

// Every log written again in chunks cut at random bytes, the cache asked after each round: the
// figures always equal a fresh reading's, and only the appended bytes were read.
TEST(UsageIndex, LogsReadInPiecesGiveWhatAWholeReadingGives) {
  for (const char* engine : {"claude", "codex"}) {
    SCOPED_TRACE(engine);
    Home h;
    const auto& files = std::string_view(engine) == "claude" ? h.generated.claude_files : h.generated.codex_files;
    std::map<fs::path, std::string> contents;
    std::map<fs::path, int64_t> mtimes;
    for (const auto& f : files) {
      contents[f] = test::read_file(f);
      mtimes[f] = static_cast<int64_t>(history::mtime(f));
    }
    std::mt19937_64 rng(11);
    std::map<fs::path, size_t> written;
    for (const auto& [f, body] : contents) {
      std::ofstream(f, std::ios::trunc).close();
      written[f] = 0;
    }
    UsageCache incremental;
    incremental.of(engine).loaded = true;
    constexpr int kRounds = 5;
    for (int round = 1; round <= kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      for (const auto& [f, body] : contents) {
        // Up to an arbitrary byte: often inside a line, sometimes between a message's records.
        const size_t to = round == kRounds ? body.size() : std::max(written[f], static_cast<size_t>(rng() % (body.size() + 1)));
        std::ofstream(f, std::ios::app | std::ios::binary) << body.substr(written[f], to - written[f]);
        written[f] = to;
        set_mtime(f, mtimes[f] - (kRounds - round) * 1000);
      }
      expect_same(h.figures(incremental, engine), h.fresh(engine));
    }
  }
}

// Another log's lines with message ids of their own, so that they count again.
std::string renamed(const fs::path& log, const std::string& tag) {
  std::string body = test::read_file(log);
  for (size_t at = 0; (at = body.find("\"msg_01", at)) != std::string::npos; at += 4) body.replace(at + 5, 2, tag);
  return body;
}

// A log that shrank, or whose beginning or last read line changed, is read whole.
TEST(UsageIndex, ALogWrittenAnewIsReadWhole) {
  Home h(10);
  UsageCache cache;
  cache.claude.loaded = true;
  h.figures(cache);
  std::vector<fs::path> logs = h.generated.claude_files;
  std::sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) { return fs::file_size(a) > fs::file_size(b); });
  ASSERT_GE(logs.size(), 3u);
  const fs::path& log = logs[0];
  const std::string edge_line = R"({"type":"assistant","timestamp":")" + test::iso_of(h.now - 7200'000) +
                                R"(","message":{"id":"msg_edge","model":"claude-sonnet-4-5","usage":{"input_tokens":5,"output_tokens":1000}}})" "\n";
  struct Change {
    const char* what;
    std::function<std::string(const std::string&)> rewrite;
  };
  const Change changes[] = {
      {"grown by a line", [&](const std::string& s) { return s + edge_line; }},
      {"its last line changed as it grew",
       [&](const std::string& s) {
         std::string t = s;
         t[t.rfind("1000")] = '9';
         return t + renamed(logs[1], "a1");
       }},
      {"written anew, longer",
       [&](const std::string& s) {
         std::string t;
         while (t.size() <= s.size()) t += renamed(logs[2], "b" + std::to_string(t.size() % 10));
         return t;
       }},
      {"shrank", [](const std::string& s) { return s.substr(0, s.find('\n', s.size() / 2) + 1); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    const auto mtime = fs::last_write_time(log);
    const std::string rewritten = c.rewrite(test::read_file(log));
    std::ofstream(log, std::ios::trunc | std::ios::binary) << rewritten;
    fs::last_write_time(log, mtime + std::chrono::seconds(1));
    expect_same(h.figures(cache), h.fresh());
  }
}

TEST(UsageIndex, WrittenAndReadBackGivesTheSameFigures) {
  Home h;
  UsageCache first;
  const Json want = h.figures(first);
  h.figures(first, "codex");
  EXPECT_TRUE(first.claude.dirty);
  save_usage_index(first, h.profile, true);
  EXPECT_FALSE(first.claude.dirty);
  ASSERT_TRUE(fs::exists(index_path(h.profile, "claude")));
  ASSERT_TRUE(fs::exists(index_path(h.profile, "codex")));

  // Read back, nothing is parsed again: the logs could be unreadable now.
  auto loaded = load_index(h.profile, "claude");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->files.size(), first.claude.files.size());
  // With which messages each log counts that another counts already (resumed sessions copy
  // their earlier logs), as the last computation, the statistics, worked them out.
  EXPECT_EQ(loaded->shared_for, first.claude.shared_for);
  EXPECT_NE(loaded->shared_for, 0u);
  size_t shared = 0;
  for (const auto& [path, cf] : loaded->files) {
    const CachedFile& mine = first.claude.files.at(path);
    EXPECT_EQ(cf.base.state, mine.base.state) << path;
    EXPECT_EQ(cf.base.buckets.size(), mine.base.buckets.size()) << path;
    EXPECT_EQ(cf.base.messages.size(), mine.base.messages.size()) << path;
    EXPECT_EQ(cf.print, mine.print);
    EXPECT_EQ(cf.counted_elsewhere, mine.counted_elsewhere) << path;
    shared += cf.counted_elsewhere.size();
  }
  EXPECT_GT(shared, 0u);
  // The statistics first, on the logs they were worked out among: taken as stored, not counted
  // twice.
  UsageCache reused;
  auto stats = compute_usage_stats_cached(reused, h.roots, h.profile, "claude", h.now);
  ASSERT_TRUE(stats);
  stats->erase("generatedAt");
  expect_same(*stats, want["stats"]);
  UsageCache second;
  expect_same(h.figures(second), want);
  EXPECT_FALSE(second.claude.dirty);

  // A log grown since the index was written is read on from its old end.
  const fs::path& log = h.generated.claude_files.back();
  const std::string body = test::read_file(log);
  const auto mtime = fs::last_write_time(log);
  std::ofstream(log, std::ios::app | std::ios::binary) << body.substr(0, body.find('\n') + 1);
  fs::last_write_time(log, mtime + std::chrono::seconds(1));
  UsageCache third;
  expect_same(h.figures(third), h.fresh());
  EXPECT_TRUE(third.claude.dirty);
}

TEST(UsageIndex, ATornAlteredOrForeignIndexIsNotTrusted) {
  Home h(10);
  UsageCache cache;
  h.figures(cache);
  h.figures(cache, "codex");
  save_usage_index(cache, h.profile, true);
  const std::string path = index_path(h.profile, "claude");
  const std::string good = test::read_file(path);
  const std::string codex = test::read_file(index_path(h.profile, "codex"));
  ASSERT_TRUE(decode_index("claude", good));
  EXPECT_FALSE(decode_index("codex", good));  // another agent's
  EXPECT_FALSE(decode_index("claude", codex));
  EXPECT_FALSE(decode_index("claude", ""));
  EXPECT_FALSE(decode_index("claude", "not an index at all, but long enough to hold a header"));
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) {
    std::string bad = good;
    if (i % 2 == 0) bad.resize(rng() % good.size());  // torn
    else bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);  // altered
    EXPECT_FALSE(decode_index("claude", bad)) << i;
  }
  // A torn index on disk: the figures are read from the logs again, and the index rewritten.
  std::ofstream(path, std::ios::trunc | std::ios::binary) << good.substr(0, good.size() / 2);
  UsageCache after;
  const Json want = h.fresh();
  expect_same(h.figures(after), want);
  EXPECT_TRUE(after.claude.dirty);
  save_usage_index(after, h.profile, true);
  EXPECT_TRUE(decode_index("claude", test::read_file(path)));
}

}  // namespace
}  // namespace tavik::usage
