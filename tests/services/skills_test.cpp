#include "services/skills.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace tavik
