// The skill store: every directory holding a "SKILL.md" below the agents' skills folders (Codex
// system, user and administrator folders, the shared ~/.agents folder, Claude's folder, and the
// .claude/.agents/.codex skills folders of each project and its ancestors up to the repository
// root). `list` gives them in a locale-aware ("en-US") order by engine, source and name; `read`
// gives a file with its revision (SHA-256 of the text); `write` saves only over the revision the
// caller read and only while the directory and file are still the ones found (device/inode);
// `remove` deletes a skill directory, or only the link when the skill was reached through one.
// No state or cache: every operation discovers afresh, a read, write or delete only the one
// skill it names. Discovery never fails, it skips; it takes at most kMaxSkillsPerRoot skills from
// one folder and kMaxSkillsListed in all, and reads only the start of each SKILL.md that the name
// and description can come from. Project folders above the project stop at the user's home (or a
// repository's root), and a project skills folder that another user owns is not taken.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tavik {

inline constexpr size_t kMaxSkillBytes = 1'000'000;
inline constexpr size_t kMaxSkillsPerRoot = 1'000;
inline constexpr size_t kMaxSkillsListed = 2'000;
inline constexpr std::string_view kSkillTooLarge = "Skill file is too large";
inline constexpr std::string_view kSkillRevisionRequired = "A current skill revision is required";
inline constexpr std::string_view kInvalidSkillPath = "Invalid skill path";
inline constexpr std::string_view kSkillCannotBeEdited = "This skill cannot be edited";
inline constexpr std::string_view kSkillCannotBeDeleted = "This skill cannot be deleted";

struct Skill {
  std::string engine;
  std::string source;
  std::string name;
  std::string description;
  std::string path;       // the skill directory
  std::string file_path;  // its SKILL.md
  std::string root_path;  // the skills directory it was found in
  double updated_at = 0;  // SKILL.md modification time in milliseconds
  bool read_only = false;
};

struct SkillText {
  std::string text;
  std::string revision;
  double updated_at = 0;
};

class SkillStore {
 public:
  // Relative home overrides are taken from the current directory. "Unsafe absolute file path"
  // when `home` is not a safe absolute path; project directories that cannot be normalised are dropped.
  static Result<SkillStore> create(std::string home, const std::vector<std::string>& project_dirs,
                                   std::optional<std::string> codex_home,
                                   std::optional<std::string> claude_home);

  // With a project, only its own project skills (and every global one) are listed. `left_out`,
  // when given, is set to the number of folder entries a cap kept discovery from looking at.
  std::vector<Skill> list(const std::optional<std::string>& project, size_t* left_out = nullptr) const;
  Result<SkillText> read(std::string_view path) const;
  Result<void> write(std::string_view path, std::string_view text, std::string_view expected_revision) const;
  Result<void> remove(std::string_view path) const;

  struct Found {
    Skill skill;
    dev_t dir_dev = 0;
    ino_t dir_ino = 0;
    dev_t file_dev = 0;
    ino_t file_ino = 0;
    bool dir_is_link = false;
  };
  std::vector<Found> discover(const std::optional<std::string>& project, size_t* left_out = nullptr) const;

  // A place where skills live.
  struct Root {
    std::string skills_dir;
    std::string base_dir;
    std::string_view engine;
    std::string_view source;
    bool read_only = false;
    bool project = false;
  };

 private:
  SkillStore() = default;
  std::vector<Root> roots(const std::optional<std::string>& project) const;
  Result<Found> resolve(std::string_view path, bool for_writing) const;

  std::string home_;
  std::string codex_home_;
  std::string claude_home_;
  std::vector<std::string> project_dirs_;
};

namespace skills {
// The value of `key` in the text's front matter, trimmed and without one pair of surrounding quotes.
std::optional<std::string> frontmatter(std::string_view text, std::string_view key);
// Lexical normalisation of an absolute path ("." and ".." resolved, no file system access).
std::optional<std::string> normalize_path(std::string_view path);
// The path and its parents up to the first one holding ".git" or `stop_at` (a normalised path:
// the user's home), whichever comes first; up to "/" without `stop_at`. With `stop_at`, a path
// that reaches "/" without meeting either gives itself alone.
std::vector<std::string> ancestors(std::string_view path, std::string_view stop_at = {});
bool valid_revision(std::string_view revision);
// The object the host shows for a skill.
Json to_json(const Skill& skill);
// The entry that ends a listing that a cap cut short: shaped as a skill (read-only, source
// "capped", no paths) so that a host shows it as one more row, and saying what was left out.
Json capped_entry(size_t left_out);
}  // namespace skills

}  // namespace tavik
