#include "services/skills.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "services/fs.hpp"
#include "support/temp_dir.hpp"

namespace tavik {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::TempDir;

std::string skill_md(std::string_view name, std::string_view description = "d") {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n---\nbody\n";
}

struct Home {
  TempDir tmp;
  stdfs::path home = tmp.path() / "home";
  stdfs::path claude_skills = home / ".claude/skills";
  stdfs::path codex_skills = home / ".codex/skills";

  Home() { stdfs::create_directories(home); }
  stdfs::path add(const stdfs::path& skills_dir, std::string_view dir, std::string_view text) const {
    const auto file = skills_dir / dir / "SKILL.md";
    tmp.write(stdfs::relative(file, tmp.path()).string(), text);
    return file.parent_path();
  }
  SkillStore store(std::vector<std::string> projects = {}) const {
    auto s = SkillStore::create(home.string(), projects, std::nullopt, std::nullopt);
    EXPECT_TRUE(s);
    return std::move(*s);
  }
};

std::vector<std::string> listing(const std::vector<Skill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.source + ":" + s.name);
  return out;
}

std::string error_of(const Result<void>& r) { return r ? "" : r.error().display(); }

TEST(SkillFrontmatter, ReadsNameAndDescription) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"---\nname: plain\n---\n", "plain"},
      {"---  \nname:   \"quoted name\"  \n---", "quoted name"},
      {"---\nname: 'single'\n---", "single"},
      {"---\nname: \"\"\n---", std::nullopt},        // only quotes: no name
      {"---\nname: \"half\n---", "\"half"},          // unmatched quotes stay
      {"---\r\nname: crlf\r\n---", "crlf"},
      {"---\ntitle: x\nname: second\n---", "second"},
      {"text\n---\nname: late\n---", std::nullopt},  // the block must open the file
      {"---\nother: 1\n---\nname: outside\n", std::nullopt},
      {"---\nname: caf\xc3\xa9\xe2\x80\xa8more\n---", "caf\xc3\xa9"},  // U+2028 ends the line
  };
  for (const auto& c : cases) EXPECT_EQ(skills::frontmatter(c.text, "name"), c.name) << c.text;
}

TEST(SkillList, FindsGlobalAndProjectSkillsInCollatedOrder) {
  Home h;
  h.add(h.claude_skills, "b", skill_md("Beta"));
  h.add(h.claude_skills, "a", skill_md("alpha"));
  h.add(h.claude_skills, "c", "---\nname: \"\"\n---\n# Heading text  \nbody");  // falls back to the folder name
  h.add(h.codex_skills / ".system", "sys", skill_md("system"));
  h.add(h.codex_skills, "mine", skill_md("mine"));
  h.add(h.home / ".agents/skills", "shared", skill_md("shared"));
  stdfs::create_directories(h.claude_skills / "nofile");  // no SKILL.md: no skill
  const auto project = h.tmp.path() / "work/app";
  stdfs::create_directories(project / ".git");
  h.add(project / ".claude/skills", "p", skill_md("proj"));

  auto skills = h.store({project.string()}).list(std::nullopt);
  EXPECT_EQ(listing(skills), (std::vector<std::string>{"claude:alpha", "claude:Beta", "claude:c",
                                                       "claude-project:proj", "agents:shared", "codex:mine",
                                                       "codex-system:system"}));
  const auto& c = skills[2];
  EXPECT_EQ(c.description, "Heading text");
  EXPECT_EQ(c.path, (h.claude_skills / "c").string());
  EXPECT_EQ(c.file_path, (h.claude_skills / "c/SKILL.md").string());
  EXPECT_EQ(c.root_path, h.claude_skills.string());
  EXPECT_GT(c.updated_at, 1e12);
  EXPECT_TRUE(skills[6].read_only);
  EXPECT_FALSE(skills[0].read_only);
  EXPECT_EQ(skills::to_json(skills[0]).begin().key(), "engine");
}

TEST(SkillList, SkipsLinksOutOfTheAgentFolderLinkedFilesAndOversizedFiles) {
  Home h;
  const auto outside = h.tmp.path() / "outside";
  h.add(outside, "x", skill_md("outside"));
  // The Claude skills folder is a link out of the Claude home: not Claude's folder.
  stdfs::create_directories(h.home / ".claude");
  stdfs::create_directory_symlink(outside, h.claude_skills);
  // A linked SKILL.md, and one past the size limit.
  h.add(h.codex_skills, "big", "---\nname: big\n---\n" + std::string(kMaxSkillBytes, 'x'));
  stdfs::create_directories(h.codex_skills / "linkedfile");
  stdfs::create_symlink(outside / "x/SKILL.md", h.codex_skills / "linkedfile/SKILL.md");
  // A skill folder that is a link inside a proper skills folder is listed.
  stdfs::create_directory_symlink(outside / "x", h.codex_skills / "linkeddir");

  EXPECT_EQ(listing(h.store().list(std::nullopt)), (std::vector<std::string>{"codex:outside"}));
}

TEST(SkillList, ProjectFilterAndSharedPathsAreListedOnce) {
  Home h;
  const auto a = h.tmp.path() / "a";
  const auto b = h.tmp.path() / "b";
  stdfs::create_directories(a / ".git");
  stdfs::create_directories(b / ".git");
  h.add(a / ".claude/skills", "sa", skill_md("in-a"));
  h.add(b / ".agents/skills", "sb", skill_md("in-b"));
  // A project inside the home without a repository between reaches the home's own folders.
  const auto inner = h.home / "inner";
  stdfs::create_directories(inner);
  h.add(h.claude_skills, "g", skill_md("global"));

  auto store = h.store({a.string(), b.string(), inner.string()});
  EXPECT_EQ(listing(store.list(std::nullopt)),
            (std::vector<std::string>{"claude:global", "claude-project:in-a", "codex-project:in-b"}));
  EXPECT_EQ(listing(store.list(a.string())), (std::vector<std::string>{"claude:global", "claude-project:in-a"}));
  EXPECT_EQ(listing(store.list((b / "src/deeper").string())),
            (std::vector<std::string>{"claude:global", "codex-project:in-b"}));
}

TEST(SkillEdit, ReadThenSaveWithTheCurrentRevisionOnly) {
  Home h;
  const auto dir = h.add(h.claude_skills, "s", skill_md("s"));
  const auto file = dir / "SKILL.md";
  stdfs::permissions(file, stdfs::perms(0644));
  auto store = h.store();

  auto first = store.read(dir.string());
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->text, skill_md("s"));
  EXPECT_EQ(first->revision, safe_file::digest(skill_md("s")));

  ASSERT_EQ(error_of(store.write(dir.string(), "v2", first->revision)), "");
  EXPECT_EQ(read_file(file), "v2");
  EXPECT_EQ(stdfs::status(file).permissions(), stdfs::perms(0644));

  // Saving again with the revision of the first read would overwrite someone else's change.
  EXPECT_EQ(error_of(store.write(dir.string(), "v3", first->revision)),
            "This skill changed on disk. Reload it before saving.");
  EXPECT_EQ(read_file(file), "v2");

  std::string upper = safe_file::digest("v2");
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::pair<std::string, std::string> refused[] = {
      {upper, "A current skill revision is required"},
      {"abc", "A current skill revision is required"},
  };
  for (const auto& [revision, message] : refused)
    EXPECT_EQ(error_of(store.write(dir.string(), "v4", revision)), message);
  EXPECT_EQ(error_of(store.write(dir.string(), std::string(kMaxSkillBytes + 1, 'x'), safe_file::digest("v2"))),
            "Skill file is too large");
  EXPECT_EQ(error_of(store.write((h.claude_skills / "none").string(), "v4", safe_file::digest("v2"))),
            "This skill cannot be edited");
  EXPECT_EQ(store.read((h.claude_skills / "none").string()).error().display(), "Invalid skill path");
  EXPECT_EQ(read_file(file), "v2");
}

TEST(SkillEdit, ReadOnlyRootsCanBeReadButNotChanged) {
  Home h;
  const auto dir = h.add(h.codex_skills / ".system", "sys", skill_md("sys"));
  auto store = h.store();
  auto text = store.read(dir.string());
  ASSERT_TRUE(text);
  EXPECT_EQ(error_of(store.write(dir.string(), "x", text->revision)), "This skill cannot be edited");
  EXPECT_EQ(error_of(store.remove(dir.string())), "This skill cannot be deleted");
  EXPECT_EQ(read_file(dir / "SKILL.md"), skill_md("sys"));
}

TEST(SkillEdit, LinkedSkillIsSavedInPlaceAndDeletedAsALinkOnly) {
  Home h;
  const auto real = h.add(h.tmp.path() / "library", "tool", skill_md("tool"));
  const auto link = h.claude_skills / "tool";
  stdfs::create_directories(h.claude_skills);
  stdfs::create_directory_symlink(real, link);
  auto store = h.store();

  auto text = store.read(link.string());
  ASSERT_TRUE(text);
  ASSERT_EQ(error_of(store.write(link.string(), "edited", text->revision)), "");
  EXPECT_EQ(read_file(real / "SKILL.md"), "edited");
  EXPECT_TRUE(stdfs::is_symlink(link));

  ASSERT_EQ(error_of(store.remove(link.string())), "");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(link)));
  EXPECT_EQ(read_file(real / "SKILL.md"), "edited");

  const auto plain = h.add(h.claude_skills, "plain", skill_md("plain"));
  h.tmp.write(stdfs::relative(plain / "scripts/run.sh", h.tmp.path()).string(), "#!/bin/sh\n");
  ASSERT_EQ(error_of(store.remove(plain.string())), "");
  EXPECT_FALSE(stdfs::exists(plain));
  EXPECT_TRUE(stdfs::exists(h.claude_skills));
}

// Folders above a project count only up to its repository's root or the home folder: a project
// outside the home with no repository above it has its own folder alone. A skills folder that
// another user made in a shared checkout is not the project's, nor can it be edited or deleted.
TEST(SkillList, APlantedParentIsNotAProjectFolder) {
  Home h;
  const auto shared = h.tmp.path() / "shared";  // a checkout others can write into
  const auto project = shared / "someone/app";
  stdfs::create_directories(shared / ".git");
  stdfs::create_directories(project);
  const auto planted = h.add(shared / ".claude/skills", "helper", skill_md("planted"));
  const auto other_users = h.add(shared / "someone/.agents/skills", "theirs", skill_md("theirs"));
  for (const auto& dir : {shared / ".claude", shared / ".claude/skills", shared / "someone/.agents",
                          shared / "someone/.agents/skills"})
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0) << dir;
  h.add(project / ".claude/skills", "mine", skill_md("mine-in-shared"));
  // No repository above: the folders around the project are nobody's project.
  const auto loose = h.tmp.path() / "loose/app";
  stdfs::create_directories(loose);
  h.add(h.tmp.path() / "loose/.claude/skills", "near", skill_md("near"));
  // Above the home: the walk from a project inside the home never gets there.
  h.add(h.tmp.path() / ".claude/skills", "above", skill_md("above-home"));
  const auto inside = h.home / "code/app";
  stdfs::create_directories(inside);
  h.add(inside / ".claude/skills", "own", skill_md("own"));

  auto store = h.store({project.string(), loose.string(), inside.string()});
  EXPECT_EQ(listing(store.list(std::nullopt)),
            (std::vector<std::string>{"claude-project:mine-in-shared", "claude-project:own"}));
  EXPECT_EQ(listing(store.list(loose.string())), std::vector<std::string>{});
  EXPECT_FALSE(store.read(planted.string()));
  EXPECT_EQ(error_of(store.write(planted.string(), "x", safe_file::digest(skill_md("planted")))),
            "This skill cannot be edited");
  EXPECT_EQ(error_of(store.remove(other_users.string())), "This skill cannot be deleted");
  EXPECT_EQ(read_file(planted / "SKILL.md"), skill_md("planted"));
  EXPECT_TRUE(stdfs::exists(other_users / "SKILL.md"));
}

// Bytes this process has read so far (read system calls of every kind).
uint64_t bytes_read() {
  const std::string io = read_file("/proc/self/io");
  const size_t at = io.find("rchar: ");
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// A folder of linked skills, all one large skill: a listing takes at most kMaxSkillsPerRoot of a
// folder and kMaxSkillsListed in all and says how many entries it left, reads only the start of
// each file, and a read of one skill looks at that skill alone.
TEST(SkillList, ALinkFarmIsCappedAndReadsOnlyWhatItShows) {
  Home h;
  std::string big = skill_md("big", "large");
  big += std::string(kMaxSkillBytes - big.size(), 'x');
  const auto real = h.add(h.tmp.path() / "library", "big", big);
  stdfs::create_directories(h.claude_skills);
  stdfs::create_directories(h.codex_skills);
  stdfs::create_directories(h.home / ".agents/skills");
  for (size_t i = 0; i < kMaxSkillsPerRoot + 5; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "s%05zu", i);
    stdfs::create_directory_symlink(real, h.claude_skills / name);
    stdfs::create_directory_symlink(real, h.codex_skills / name);
  }
  const auto last = h.add(h.home / ".agents/skills", "zz", skill_md("last"));
  auto store = h.store();

  const uint64_t before = bytes_read();
  size_t left_out = 0;
  const auto listed = store.list(std::nullopt, &left_out);
  const uint64_t listing_read = bytes_read() - before;
  ASSERT_EQ(listed.size(), kMaxSkillsListed);
  EXPECT_EQ(listed.front().description, "large");
  // Codex's folder gave its first 1,000, Claude's as many: nothing was left for ~/.agents.
  EXPECT_EQ(left_out, 5u + 5u + 1u);
  const Json marker = skills::capped_entry(left_out);
  EXPECT_EQ(to_compact(marker),
            R"({"engine":"","source":"capped","name":"More skills not listed","description":"Only the first 1000 skills of a folder and 2000 in all are listed; 11 more folder entries were not looked at.","path":"","filePath":"","rootPath":"","readOnly":true,"updatedAt":null})");

  const uint64_t before_read = bytes_read();
  auto text = store.read(last.string());
  const uint64_t one_read = bytes_read() - before_read;
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(text->text, skill_md("last"));
  if (before == 0) GTEST_SKIP() << "this kernel keeps no read counts";
  // The start of each listed file, never the whole megabyte.
  EXPECT_LE(listing_read, kMaxSkillsListed * 200'000) << listing_read;
  EXPECT_LE(one_read, 64u * 1024) << one_read;
}

}  // namespace
}  // namespace tavik
