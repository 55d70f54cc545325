/*
 * Checks ServiceHost's handling of services.configure and the canonical_anchor helper. Each
 * configure call replaces all settings at once: project directories are deduplicated in first-seen
 * order, and a home that is null or absent is cleared. A call with bad input fails with a message
 * and leaves the earlier settings in place. dispatch returns an empty optional for a method it
 * does not serve and a result otherwise. canonical_anchor resolves links through the part of a
 * path that exists and appends the rest.
 */
#include "engine/services.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;

TEST(ServicesConfigure, ReplacesSettingsAndDropsDuplicates) {
  ServiceHost host("/home/u", "/p");
  auto r = host.dispatch("services.configure",
                         Json{{"projectDirs", {"/a", "/b", "/a"}}, {"codexHome", "/c"}, {"claudeHome", nullptr}});
  // The outer check is that the method is served, the inner that the call succeeded.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(to_compact(**r), R"({"ok":true})");
  EXPECT_EQ(host.project_dirs(), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(host.codex_home(), "/c");
  EXPECT_EQ(host.claude_home(), std::nullopt);

  // An absent home clears the earlier setting.
  ASSERT_TRUE(*host.dispatch("services.configure", Json{{"projectDirs", Json::array()}}));
  EXPECT_EQ(host.codex_home(), std::nullopt);
  EXPECT_TRUE(host.project_dirs().empty());
}

TEST(ServicesConfigure, RefusesBadInputWithoutChangingAnything) {
  ServiceHost host("/home/u", "/p");
  ASSERT_TRUE(*host.dispatch("services.configure", Json{{"projectDirs", {"/keep"}}}));
  Json too_many = Json::array();
  // 501 entries are refused; dropping one gives the 500 accepted at the end.
  for (int i = 0; i < 501; ++i) too_many.push_back("/d" + std::to_string(i));
  Json exactly = too_many;
  exactly.erase(exactly.size() - 1);
  struct Case {
    Json params;
    const char* message;
  };
  // A non-array, too many entries, a non-string entry, a path with .., a relative home and a
  // non-string home each fail with the message beside them.
  const Case cases[] = {
      {Json{{"projectDirs", "/a"}}, "Expected projectDirs array"},
      {Json::object(), "Expected projectDirs array"},
      {Json{{"projectDirs", too_many}}, "Too many project directories"},
      {Json{{"projectDirs", {"/a", 3}}}, "Expected absolute path"},
      {Json{{"projectDirs", {"/a/../b"}}}, "Unsafe absolute file path"},
      {Json{{"projectDirs", Json::array()}, {"codexHome", "relative"}}, "Unsafe absolute file path"},
      {Json{{"projectDirs", Json::array()}, {"claudeHome", false}}, "Expected absolute path"},
  };
  for (const auto& c : cases) {
    auto r = host.dispatch("services.configure", c.params);
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r) << to_compact(c.params);
    EXPECT_EQ(r->error().display(), c.message);
  }
  EXPECT_EQ(host.project_dirs(), (std::vector<std::string>{"/keep"}));
  EXPECT_TRUE(*host.dispatch("services.configure", Json{{"projectDirs", exactly}}));
  EXPECT_EQ(host.project_dirs().size(), 500u);
}

TEST(ServicesRouter, UnknownMethodsAreNotFound) {
  ServiceHost host("/h", "/p");
  EXPECT_FALSE(host.dispatch("services.unknown", Json::object()));
  EXPECT_FALSE(host.dispatch("engine.ping", Json::object()));
  // Method names match case-sensitively, and engine methods are not served here.
  EXPECT_FALSE(host.dispatch("Services.configure", Json::object()));
}

TEST(CanonicalAnchor, ResolvesLinksAndKeepsMissingTail) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  using service_params::canonical_anchor;
  EXPECT_EQ(canonical_anchor((dir.path() / "link").string()).value(), dir.path() / "real");
  EXPECT_EQ(canonical_anchor((dir.path() / "link/missing/deeper").string()).value(),
            dir.path() / "real/missing/deeper");
  // The . part and the trailing slash drop out of the result.
  EXPECT_EQ(canonical_anchor((dir.path() / "link/./x/").string()).value(), dir.path() / "real/x");
  EXPECT_EQ(canonical_anchor("relative").error().display(), "Unsafe service root");
  EXPECT_EQ(canonical_anchor("/a/../b").error().display(), "Unsafe service root");
  // A regular file in the middle cannot be resolved through.
  dir.write("file", "x");
  // A regular file partway down the path gives Missing service root, not Unsafe service root.
  EXPECT_EQ(canonical_anchor((dir.path() / "file/below").string()).error().display(), "Missing service root");
}

}  // namespace
}  // namespace tavik
