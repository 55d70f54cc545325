// The usage index through the real engine binary: an engine killed with SIGKILL at random points
// while it writes the index leaves one that the next start trusts only when whole, and the next
// start's figures equal a fresh reading; after a restart an appended log is read from its old end
// only (the engine's own read count, /proc/PID/io); two engines sharing a profile lose nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "core/clock.hpp"
#include "services/usage_index.hpp"
#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"
#include "support/usage_home.hpp"

namespace tavik::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The active block's projection runs to its end from the moment asked: two readings a minute
// apart differ there, whatever the index.
void expect_same(const Json& got, const Json& want, const std::string& where = "") {
  if (where.ends_with(".projection")) return;
  if (got.is_number() && want.is_number()) {
    EXPECT_NEAR(got.get<double>(), want.get<double>(), 1e-9 * (1 + std::fabs(want.get<double>()))) << where;
    return;
  }
  ASSERT_EQ(got.type(), want.type()) << where;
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
  fs::path profile = dir.path() / "profile";
  fs::path index = profile / "usage-index/claude.idx";
  UsageHome generated;
  int appended = 0;

  explicit Home(int days) {
    UsageHomeShape shape;
    shape.now_ms = static_cast<int64_t>(now_ms());
    shape.seed = 17;
    shape.days = days;
    shape.codex = false;
    generated = generate_usage_home(home, shape);
    fs::create_directories(profile);
  }

  EngineProcess start(const fs::path& on_profile) const {
    fs::create_directories(on_profile);
    return EngineProcess({"--home", home.string(), "--profile", on_profile.string()}, {{"TZ", "UTC"}});
  }

  // A new message at the end of one of the logs, as a session going on writes it.
  uint64_t append(size_t log, int bytes_of_text = 200) {
    const fs::path& file = generated.claude_files[log % generated.claude_files.size()];
    ++appended;
    const Json record = {{"type", "assistant"},
                         {"cwd", "/Users/dev/work/appended"},
                         {"timestamp", iso_of(static_cast<int64_t>(now_ms()) - 60'000)},
                         {"requestId", "req_appended_" + std::to_string(appended)},
                         {"message",
                          {{"id", "msg_appended_" + std::to_string(appended)},
                           {"model", "claude-opus-4-5-20251101"},
                           {"content", {{{"type", "text"}, {"text", std::string(static_cast<size_t>(bytes_of_text), 'x')}}}},
                           {"usage", {{"input_tokens", 1000 + appended}, {"output_tokens", 77}}}}}};
    std::string line = to_compact(record) + "\n";
    // A log left with a torn last line: the new record starts on a line of its own.
    if (const std::string body = read_file(file); !body.empty() && body.back() != '\n') line.insert(0, "\n");
    std::ofstream(file, std::ios::app | std::ios::binary) << line;
    return line.size();
  }
};

Json request(EngineProcess& engine, uint64_t id, const char* method, const Json& params) {
  EXPECT_TRUE(engine.request(id, method, params));
  auto reply = engine.read_reply(id, std::chrono::seconds(120));
  EXPECT_TRUE(reply && reply->contains("result")) << (reply ? to_compact(*reply) : "no reply");
  return reply ? (*reply)["result"] : Json();
}

// The figures a host sees: every day of every log, and the statistics.
Json figures(EngineProcess& engine) {
  Json out = Json::object();
  out["report"] = request(engine, 101, "usage.report", {{"timezone", "UTC"}, {"breakdown", true}});
  out["blocks"] = request(engine, 102, "usage.report", {{"timezone", "UTC"}, {"groupBy", "block"}});
  Json stats = request(engine, 103, "usage.stats", Json::object());
  stats.erase("generatedAt");
  out["stats"] = std::move(stats);
  return out;
}

Json fresh_figures(const Home& h) {
  const fs::path scratch = h.dir.path() / "fresh-profile";
  fs::remove_all(scratch);
  auto engine = h.start(scratch);
  return figures(engine);
}

struct IndexFile {
  ino_t inode = 0;
  int64_t size = -1;
  bool operator==(const IndexFile&) const = default;
};
IndexFile index_file(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_size};
}

size_t leftovers(const fs::path& folder) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().starts_with(".tavik-")) ++n;
  return n;
}

TEST(UsageIndexE2e, KilledWhileWritingTheIndexTheNextStartStillEqualsAFreshReading) {
  Home h(60);
  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // How long the index takes to land after a reply that read something new.
  std::chrono::microseconds write_time{0};
  {
    auto engine = h.start(h.profile);
    request(engine, 1, "usage.report", Json::object());
    const auto replied = Clock::now();
    ASSERT_TRUE(wait_until([&] { return index_file(h.index).size > 0; }, std::chrono::seconds(60)));
    write_time = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - replied);
  }
  std::cout << "index " << index_file(h.index).size << " bytes, written " << write_time.count() << " us after the reply\n";

  const int cycles = engine_sanitized() ? 6 : 24;
  std::map<std::string, int> outcomes;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    h.append(random());
    const IndexFile before = index_file(h.index);
    {
      auto engine = h.start(h.profile);
      ASSERT_TRUE(engine.request(1, "usage.report", {{"timezone", "UTC"}}));
      ASSERT_TRUE(engine.read_reply(1, std::chrono::seconds(120)));
      // From right after the reply, before the write begins, to after it is done (half the
      // kills within the first few milliseconds, where a small index is written).
      const int64_t span = cycle % 2 == 0 ? 4000 : 2 * write_time.count();
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, span)(random)));
      engine.signal(SIGKILL);
      ASSERT_TRUE(engine.wait_exit(std::chrono::seconds(30)));
    }
    const IndexFile after = index_file(h.index);
    // Never a torn index: the old one, the new one or none yet.
    if (after.size >= 0) {
      EXPECT_TRUE(usage::decode_index("claude", read_file(h.index)));
    }
    ++outcomes[leftovers(h.index.parent_path()) > 0 ? "cut inside the write" : after == before ? "old index" : "new index"];
    // The next start: an index that is whole is taken, the logs give the rest.
    auto engine = h.start(h.profile);
    expect_same(figures(engine), fresh_figures(h));
    if (::testing::Test::HasFailure()) break;
  }
  std::cout << "killed writes: " << cycles;
  for (const auto& [what, n] : outcomes) std::cout << "; " << what << " " << n;
  std::cout << "\n";
}

uint64_t bytes_read(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// After a restart only what was appended is read: the engine's reads (all of them, the index
// file's included) come to a small part of the logs.
TEST(UsageIndexE2e, AfterARestartAnAppendedLogIsReadFromItsOldEndOnly) {
  if (!fs::exists("/proc/self/io")) GTEST_SKIP() << "no /proc/PID/io";
  Home h(60);
  const uint64_t logs = h.generated.claude_bytes;
  {
    auto engine = h.start(h.profile);
    const uint64_t start = bytes_read(engine.pid());
    request(engine, 1, "usage.report", Json::object());
    EXPECT_GE(bytes_read(engine.pid()) - start, logs) << "the first reading reads every log";
    ASSERT_TRUE(wait_until([&] { return index_file(h.index).size > 0; }, std::chrono::seconds(60)));
    engine.close_input();
    ASSERT_TRUE(engine.wait_exit());
  }
  const uint64_t index_bytes = static_cast<uint64_t>(index_file(h.index).size);
  uint64_t appended = 0;
  for (int i = 0; i < 40; ++i) appended += h.append(static_cast<size_t>(i) * 7, 2000);

  auto engine = h.start(h.profile);
  request(engine, 1, "engine.hello", Json::object());
  uint64_t start = bytes_read(engine.pid());
  const Json stats = request(engine, 2, "usage.stats", Json::object());
  const uint64_t restart_read = bytes_read(engine.pid()) - start;
  // The index, the appended bytes, the first 4 KiB of each grown log and the lines still
  // without their newline: far below the logs.
  std::cout << "logs " << logs << " bytes, index " << index_bytes << ", appended " << appended << "; read after restart "
            << restart_read << "\n";
  EXPECT_LT(restart_read, index_bytes + appended + 40 * 8192 + 256 * 1024);
  EXPECT_LT(restart_read, logs / 4);
  EXPECT_GE(stats["windows"]["today"]["msgs"].get<int64_t>(), 40);

  // The same engine again: only what was appended since.
  appended = h.append(3, 50'000) + h.append(5, 50'000);
  start = bytes_read(engine.pid());
  request(engine, 3, "usage.stats", Json::object());
  const uint64_t again = bytes_read(engine.pid()) - start;
  EXPECT_LT(again, appended + 2 * 8192 + 64 * 1024);
  expect_same(figures(engine), fresh_figures(h));
}

// Two engines on one profile, each appending readers and writers of the same index at the same
// moments: the index stays whole and the figures right.
TEST(UsageIndexE2e, TwoEnginesSharingAProfileLoseNothing) {
  Home h(30);
  auto a = h.start(h.profile);
  auto b = h.start(h.profile);
  uint64_t id = 1;
  for (int round = 0; round < 8; ++round, ++id) {
    SCOPED_TRACE("round " + std::to_string(round));
    h.append(static_cast<size_t>(round) * 3);
    ASSERT_TRUE(a.request(id, "usage.report", Json::object()));
    ASSERT_TRUE(b.request(id, "usage.stats", Json::object()));
    ASSERT_TRUE(a.read_reply(id, std::chrono::seconds(120)));
    ASSERT_TRUE(b.read_reply(id, std::chrono::seconds(120)));
  }
  a.close_input();
  b.close_input();
  ASSERT_TRUE(a.wait_exit(std::chrono::seconds(60)));
  ASSERT_TRUE(b.wait_exit(std::chrono::seconds(60)));
  EXPECT_EQ(leftovers(h.index.parent_path()), 0u);
  EXPECT_TRUE(usage::decode_index("claude", read_file(h.index)));
  auto c = h.start(h.profile);
  expect_same(figures(c), fresh_figures(h));
}

}  // namespace
}  // namespace tavik::test
