#include "services/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <thread>

#include "support/temp_dir.hpp"

namespace tavik::safe_file {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::TempDir;

mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::string message_of(const Result<void>& r) { return r ? "" : r.error().display(); }

// Every file in `dir` other than the ones named: leftovers of a temporary write show up here.
std::vector<std::string> entries(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(NoSymlinks, AcceptsMissingTailsAndSystemLinksRefusesUserLinks) {
  TempDir tmp;
  stdfs::create_directories(tmp.path() / "real/dir");
  stdfs::create_directory_symlink(tmp.path() / "real", tmp.path() / "linked");
  stdfs::create_symlink(tmp.path() / "real/dir", tmp.path() / "real/last");

  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {tmp.str() + "/real/dir/not/yet/there.json", ""},
      {tmp.str() + "/./real//dir/", ""},
      {"/bin/tavik-missing-tool", ""},  // through a root-owned link directly below "/"
      {tmp.str() + "/linked/dir/file.json", std::string(kSymlinkOnPath)},
      {tmp.str() + "/linked/missing/file.json", std::string(kSymlinkOnPath)},
      {tmp.str() + "/real/last", std::string(kSymlinkOnPath)},
      {"relative/path", std::string(kUnsafePath)},
      {tmp.str() + "/real/../real/dir", std::string(kUnsafePath)},
  };
  for (const auto& c : cases) {
    if (c.path.starts_with("/bin/") && !stdfs::is_symlink("/bin")) continue;  // merged /usr only
    EXPECT_EQ(message_of(no_symlinks(c.path)), c.error) << c.path;
  }
}

TEST(Read, EnforcesTheLimitAndRegularFiles) {
  TempDir tmp;
  const auto exact = tmp.write("exact", std::string(10, 'x'));
  const auto over = tmp.write("over", std::string(11, 'x'));
  const auto empty = tmp.write("empty", "");
  stdfs::create_directory(tmp.path() / "dir");
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(read(exact.string(), 10).value(), std::string(10, 'x'));
  EXPECT_EQ(read(empty.string(), 10).value(), "");
  for (const auto& name : {"over", "dir", "fifo"}) {
    auto r = read((tmp.path() / name).string(), 10);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().display(), kNotBoundedFile) << name;
  }
  auto missing = read((tmp.path() / "missing").string(), 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));
  EXPECT_EQ(read("not/absolute", 10).error().display(), kUnsafePath);
}

TEST(Atomic, CreatesMissingDirectoriesPrivatelyAndKeepsExistingBits) {
  TempDir tmp;
  const auto target = tmp.path() / "a/b/c/new.json";
  ASSERT_TRUE(atomic(target.string(), "{}\n"));
  EXPECT_EQ(read_file(target), "{}\n");
  EXPECT_EQ(mode_of(target), 0600u);
  for (const auto& dir : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(tmp.path() / dir), 0700u) << dir;

  const auto shared = tmp.write("shared.json", "old");
  stdfs::permissions(shared, stdfs::perms(0644));
  ASSERT_TRUE(atomic(shared.string(), "new", Expectation::holding("old")));
  EXPECT_EQ(read_file(shared), "new");
  EXPECT_EQ(mode_of(shared), 0644u);
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"a", "shared.json"}));
}

TEST(Atomic, RefusesAStaleExpectationAndLeavesTheTargetUntouched) {
  TempDir tmp;
  const auto present = tmp.write("present", "abcdef");
  const auto absent = tmp.path() / "absent";
  struct Case {
    stdfs::path path;
    Expectation expected;
    bool accepted;
  };
  const Case cases[] = {
      {present, Expectation::missing(), false},
      {present, Expectation::holding("abcdeF"), false},  // one byte differs
      {present, Expectation::holding("abcde"), false},   // a prefix is not equal
      {absent, Expectation::holding("abcdef"), false},
      {absent, Expectation::missing(), true},
      {present, Expectation::holding("abcdef"), true},
  };
  for (const auto& c : cases) {
    const bool existed = stdfs::exists(c.path);
    const std::string before = read_file(c.path);
    auto r = atomic(c.path.string(), "replaced", c.expected);
    if (c.accepted) {
      EXPECT_TRUE(r) << c.path << ": " << message_of(r);
      EXPECT_EQ(read_file(c.path), "replaced");
    } else {
      EXPECT_EQ(message_of(r), kChangedOnDisk) << c.path;
      EXPECT_EQ(stdfs::exists(c.path), existed);
      EXPECT_EQ(read_file(c.path), before);
    }
    // Reset for the next case.
    tmp.write("present", "abcdef");
    stdfs::remove(absent);
  }
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"present"}));
}

TEST(Atomic, NeverWritesThroughALink) {
  TempDir tmp;
  const auto outside = tmp.write("outside/victim.json", "precious");
  stdfs::create_symlink(outside, tmp.path() / "config.json");
  stdfs::create_directory_symlink(tmp.path() / "outside", tmp.path() / "linkdir");

  EXPECT_EQ(message_of(atomic((tmp.path() / "config.json").string(), "evil")), kSymlinkOnPath);
  EXPECT_EQ(message_of(atomic((tmp.path() / "linkdir/victim.json").string(), "evil")), kSymlinkOnPath);
  EXPECT_EQ(message_of(atomic((tmp.path() / "linkdir/sub/new.json").string(), "evil")), kSymlinkOnPath);
  EXPECT_EQ(read_file(outside), "precious");
  EXPECT_TRUE(stdfs::is_symlink(tmp.path() / "config.json"));
  EXPECT_FALSE(stdfs::exists(tmp.path() / "outside/sub"));
  EXPECT_EQ(message_of(atomic("/", "x")), kMissingParent);
}

TEST(Atomic, ClearsTheTemporaryFilesOfWritersThatDied) {
  TempDir tmp;
  // What a writer killed between creating its temporary file and the rename leaves behind.
  tmp.write(".tavik-0f6b1c2e-7d3a-4c5b-9e8f-123456789abc.tmp", "half a sett");
  tmp.write(".tavik-3a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d.tmp", "");
  tmp.write(".tavik-notes.tmp", "not one of ours");  // not a name atomic makes: kept
  tmp.write("settings.json", "old");
  ASSERT_TRUE(atomic((tmp.path() / "settings.json").string(), "new", Expectation::holding("old")));
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{".tavik-notes.tmp", "settings.json"}));
  EXPECT_EQ(read_file(tmp.path() / "settings.json"), "new");
}

// Two writers (two engines, or two workers of one) that read the same contents and save at the
// same moment: the check and the rename are one step, so one lands and the other is refused;
// neither write is lost without a word.
TEST(Atomic, OfTwoWritersExpectingTheSameContentsOneLandsAndOneIsRefused) {
  TempDir tmp;
  const auto path = tmp.path() / "skill.md";
  constexpr int kRounds = 100;
  auto text = [](int who, int round) { return "writer " + std::to_string(who) + " in round " + std::to_string(round); };
  std::barrier step(2);
  std::atomic<bool> landed[2];
  tmp.write("skill.md", "round 0");
  auto writer = [&](int who) {
    for (int round = 0; round < kRounds; ++round) {
      step.arrive_and_wait();  // both start from a file holding "round N"
      auto r = atomic(path.string(), text(who, round), Expectation::holding("round " + std::to_string(round)));
      landed[who] = r.has_value();
      if (!r) {
        EXPECT_EQ(r.error().display(), kChangedOnDisk);
      }
      step.arrive_and_wait();  // both done
      if (who == 0) {
        EXPECT_NE(landed[0].load(), landed[1].load()) << "round " << round;
        if (landed[0] != landed[1]) {
          EXPECT_EQ(read_file(path), text(landed[0] ? 0 : 1, round));
        }
        tmp.write("skill.md", "round " + std::to_string(round + 1));
      }
      step.arrive_and_wait();  // checked and reset
    }
  };
  std::thread first(writer, 0), second(writer, 1);
  first.join();
  second.join();
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"skill.md"}));
}

TEST(Digest, IsLowercaseSha256) {
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_NE(digest("abd"), digest("abc"));
}

}  // namespace
}  // namespace tavik::safe_file
