// commands.list through the real engine binary: the reply carries the merged command list for
// the engine's home and the given project; bad parameters are a service error.
#include <gtest/gtest.h>

#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"

namespace tavik::test {
namespace {

TEST(CommandsList, ListsHomeAndProjectCommands) {
  TempDir dir;
  dir.write("home/.claude/commands/ship.md", "# Ship it\n");
  dir.write("home/.claude/commands/review.md", "Global review\n");
  dir.write("project/.claude/commands/review.md", "Project review\n");
  auto engine = EngineProcess::with_temp_home(dir);

  ASSERT_TRUE(engine.request(1, "commands.list", Json{{"cwd", (dir.path() / "project").string()}}));
  auto reply = engine.read_reply(1);
  ASSERT_TRUE(reply);
  EXPECT_EQ(to_compact(*reply),
            R"({"id":1,"result":[)"
            R"({"name":"compact","description":"Compact the conversation to free up context","scope":"builtin"},)"
            R"({"name":"context","description":"Token & context-window usage breakdown","scope":"builtin"},)"
            R"({"name":"goal","description":"Set a goal Claude checks before stopping","scope":"builtin"},)"
            R"j({"name":"usage","description":"Plan usage & cost (aka /cost, /stats)","scope":"builtin"},)j"
            R"({"name":"review","description":"Project review","scope":"project"},)"
            R"({"name":"ship","description":"Ship it","scope":"global"}]})");

  // Without a cwd (absent or null) only the home folder is scanned.
  ASSERT_TRUE(engine.request(2, "commands.list", Json{{"cwd", nullptr}}));
  reply = engine.read_reply(2);
  ASSERT_TRUE(reply);
  ASSERT_EQ((*reply)["result"].size(), 6u);
  EXPECT_EQ((*reply)["result"][4]["scope"], "global");

  // Refused on purpose: the requests below break the protocol schema.
  ASSERT_TRUE(engine.request_unchecked(3, "commands.list", Json{{"cwd", "relative/path"}}));
  reply = engine.read_reply(3);
  ASSERT_TRUE(reply);
  EXPECT_EQ(to_compact(*reply), R"({"id":3,"error":{"code":"service_error","message":"Service operation failed"}})");

  ASSERT_TRUE(engine.request_unchecked(4, "commands.list", Json{{"cwd", 5}}));
  reply = engine.read_reply(4);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error"]["code"], "service_error");
}

// The slash commands of a session are those of the home the engine serves (--home), as
// commands.list gives them, also when the engine's own HOME is another folder.
TEST(CommandsList, ASessionsSlashCommandsComeFromTheEnginesHome) {
  TempDir dir;
  dir.write("home/.claude/commands/ship.md", "# Ship it\n");
  dir.write("elsewhere/.claude/commands/other.md", "Not this home\n");
  dir.write("project/.claude/commands/review.md", "Project review\n");
  auto engine = EngineProcess::with_temp_home(dir, {{"HOME", (dir.path() / "elsewhere").string()}});
  const std::string project = (dir.path() / "project").string();

  ASSERT_TRUE(engine.request(1, "commands.list", Json{{"cwd", project}}));
  auto listed = engine.read_reply(1);
  ASSERT_TRUE(listed);
  ASSERT_TRUE(engine.request(2, "agent.slashCommands",
                             Json{{"executable", fixture_binary("fake_claude")}, {"cwd", project}}));
  auto offered = engine.read_reply(2);
  ASSERT_TRUE(offered);
  EXPECT_EQ((*offered)["result"], (*listed)["result"]);
  EXPECT_NE(to_compact(*offered).find(R"("name":"ship")"), std::string::npos) << to_compact(*offered);
  EXPECT_EQ(to_compact(*offered).find("other"), std::string::npos);
}

}  // namespace
}  // namespace tavik::test
