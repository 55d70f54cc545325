// The skills.* methods through the real engine binary: list, read, save with the current
// revision, a stale save refused, and deleting a linked skill removes only the link.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"

namespace tavik::test {
namespace {

namespace stdfs = std::filesystem;

// `checked` false sends a request that breaks the protocol schema on purpose.
Json call(EngineProcess& engine, uint64_t id, std::string_view method, const Json& params = Json::object(),
          bool checked = true) {
  // Both branches check that the send went through; `checked` only picks between `request` and
  // `request_unchecked`.
  EXPECT_TRUE(checked ? engine.request(id, method, params) : engine.request_unchecked(id, method, params));
  // A missing reply records a failure that names the method, then yields a default Json, so the
  // caller still gets a value to compare.
  auto reply = engine.read_reply(id);
  EXPECT_TRUE(reply) << method;
  return reply ? (*reply)["result"] : Json();
}

TEST(SkillsE2e, ListReadEditSaveAndStaleSaveRefused) {
  TempDir dir;
  // The front matter quotes the name but not the description; the listing below expects "Review"
  // and "Reviews a change", both without quotes.
  const auto file = dir.write("home/.claude/skills/review/SKILL.md",
                              "---\nname: \"Review\"\ndescription: Reviews a change\n---\n# Review\n");
  dir.write("project/.git/HEAD", "ref: main\n");
  // This project skill has no front matter, yet the listing expects "Builds the project" as its
  // description, taken from the heading line.
  dir.write("project/.agents/skills/build/SKILL.md", "# Builds the project\n");
  auto engine = EngineProcess::with_temp_home(dir);
  const std::string skill = (dir.path() / "home/.claude/skills/review").string();
  const std::string project = (dir.path() / "project").string();

  Json listed = call(engine, 1, "skills.list", {{"cwd", project}});
  // Two entries are expected: the home skill first, then the project skill.
  ASSERT_EQ(listed.size(), 2u) << to_compact(listed);
  EXPECT_EQ(listed[0]["name"], "Review");
  EXPECT_EQ(listed[0]["description"], "Reviews a change");
  EXPECT_EQ(listed[0]["path"], skill);
  EXPECT_EQ(listed[0]["filePath"], file.string());
  EXPECT_EQ(listed[0]["readOnly"], false);
  EXPECT_TRUE(listed[0]["updatedAt"].is_number());
  // The keys are collected in iteration order, so the check below also fixes the order of the
  // fields, not only their presence.
  std::vector<std::string> keys;
  for (auto it = listed[0].begin(); it != listed[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"engine", "source", "name", "description", "path", "filePath",
                                            "rootPath", "readOnly", "updatedAt"}));
  EXPECT_EQ(listed[1]["source"], "codex-project");
  EXPECT_EQ(listed[1]["description"], "Builds the project");
  EXPECT_EQ(call(engine, 2, "skills.list").size(), 1u);  // no cwd: no project skills

  Json first = call(engine, 3, "skills.read", {{"path", skill}});
  ASSERT_EQ(first["ok"], true) << to_compact(first);
  EXPECT_EQ(first["text"], read_file(file));
  // The revision comes from the read and must be sent back with each save.
  const std::string revision = first["revision"];
  EXPECT_EQ(revision.size(), 64u);

  // A save with the revision just read succeeds. The next save reuses that revision, which is now
  // out of date, so it is refused and the file keeps the first save's text.
  EXPECT_EQ(to_compact(call(engine, 4, "skills.write", {{"path", skill}, {"text", "edited\n"}, {"expectedRevision", revision}})),
            R"({"ok":true})");
  EXPECT_EQ(read_file(file), "edited\n");
  EXPECT_EQ(to_compact(call(engine, 5, "skills.write", {{"path", skill}, {"text", "again\n"}, {"expectedRevision", revision}})),
            R"({"ok":false,"error":"This skill changed on disk. Reload it before saving."})");
  EXPECT_EQ(read_file(file), "edited\n");

  // An upper-cased copy of the revision has the same letters in another case; it is refused below,
  // so the revision match depends on case.
  std::string upper = revision;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each case is sent unchecked with its expected error message, so the engine's own checks are
  // exercised.
  const std::pair<Json, std::string> refused[] = {
      {{{"path", skill}, {"text", "x"}, {"expectedRevision", upper}}, "A current skill revision is required"},
      {{{"path", skill}, {"text", 5}, {"expectedRevision", revision}}, "Invalid skill text"},
      {{{"path", "relative"}, {"text", "x"}, {"expectedRevision", revision}}, "This skill cannot be edited"},
      {{{"path", skill}, {"text", std::string(1'000'001, 'x')}, {"expectedRevision", revision}}, "Skill file is too large"},
  };
  // Ids start at 10, clear of the ids 1 to 5 used above.
  uint64_t id = 10;
  for (const auto& [params, message] : refused)
    EXPECT_EQ(call(engine, id++, "skills.write", params, false)["error"], message);
  EXPECT_EQ(call(engine, id++, "skills.read", {{"path", 7}}, false)["error"], "Invalid skill path");
  // None of the refused calls touched the file.
  EXPECT_EQ(read_file(file), "edited\n");
}

TEST(SkillsE2e, DeletingALinkedSkillRemovesOnlyTheLink) {
  TempDir dir;
  const auto real = dir.write("library/helper/SKILL.md", "---\nname: helper\n---\n");
  stdfs::create_directories(dir.path() / "home/.codex/skills");
  const auto link = dir.path() / "home/.codex/skills/helper";
  // The skill in home/.codex/skills is a directory symlink to a folder under library.
  stdfs::create_directory_symlink(real.parent_path(), link);
  auto engine = EngineProcess::with_temp_home(dir);

  // The listing follows the link and finds the one skill.
  ASSERT_EQ(call(engine, 1, "skills.list").size(), 1u);
  EXPECT_EQ(to_compact(call(engine, 2, "skills.delete", {{"path", link.string()}})), R"({"ok":true})");
  // `symlink_status` looks at the link itself, so this passes only when the link is gone, whatever
  // happens to its target.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(link)));
  // The target's SKILL.md is left exactly as written.
  EXPECT_EQ(read_file(real), "---\nname: helper\n---\n");
  EXPECT_EQ(call(engine, 3, "skills.list").size(), 0u);
  // Once the link is gone there is nothing left to delete, so the second delete is refused.
  EXPECT_EQ(to_compact(call(engine, 4, "skills.delete", {{"path", link.string()}})),
            R"({"ok":false,"error":"This skill cannot be deleted"})");
}

}  // namespace
}  // namespace tavik::test
