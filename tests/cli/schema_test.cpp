// `tavik schema`: the protocol schema built into the program, printed byte for byte from any
// folder, with nothing but the program itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "cli/cli_process.hpp"

namespace tavik::test {
namespace {

TEST(TavikSchema, PrintsTheProtocolSchemaFromAnyFolder) {
  std::ifstream in(TAVIK_PROTOCOL_SCHEMA, std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  ASSERT_FALSE(file.str().empty());

  TempDir elsewhere;
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(elsewhere.str().c_str()), 0);
  // No engine is started for it: a missing engine and home change nothing.
  const CliRun r = run_cli({"schema", "--engine", "/nonexistent/tavik-engine"}, {{"HOME", "/nonexistent-home"}});
  ASSERT_EQ(::chdir(previous), 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, file.str());
  const auto parsed = Json::parse(r.out, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  EXPECT_EQ(parsed["$schema"], "https://json-schema.org/draft/2020-12/schema");

  const CliRun help = run_cli({"schema", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: tavik schema\n")) << help.out;
  const CliRun extra = run_cli({"schema", "now"});
  EXPECT_EQ(extra.status, 2);
  EXPECT_EQ(extra.err, "tavik schema: unexpected argument 'now'\nRun 'tavik schema --help' for usage.\n");
}

}  // namespace
}  // namespace tavik::test
