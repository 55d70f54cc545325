// The file primitives every workspace store writes and reads through. `atomic` replaces a file
// as a whole (temporary file, fsync, rename, directory fsync) and can refuse when the current
// contents are not what the caller last saw; writers of one folder, in any process, take turns
// on a lock of the folder, which makes the check and the rename one step and lets each writer
// clear the temporary files of writers that died; `read` accepts only a regular file of bounded size;
// `no_symlinks` refuses a path that passes through a symbolic link (a root-owned link directly
// below "/" excepted); `digest` is the SHA-256 revision string of some bytes. Stateless, no locks.
// Errors are a message error with one of the texts below, or the operating system's I/O error
// unchanged (test it with is_not_found where a missing file is normal).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavik::safe_file {

inline constexpr std::string_view kUnsafePath = "Unsafe absolute file path";
inline constexpr std::string_view kSymlinkOnPath = "Managed path contains a symbolic link";
inline constexpr std::string_view kMissingParent = "Missing parent directory";
inline constexpr std::string_view kNotBoundedFile = "Expected a bounded regular file";
inline constexpr std::string_view kGrewPastLimit = "File grew beyond byte limit";
inline constexpr std::string_view kChangedOnDisk = "File changed on disk; reload and try again";
inline constexpr std::string_view kFolderBusy = "Another save in this folder did not finish in time; try again";

// The limit `atomic` uses to read the current file when checking an expectation.
inline constexpr uint64_t kExpectationReadLimit = 16 * 1024 * 1024;

// What the caller believes the target holds right now.
struct Expectation {
  std::optional<std::string> bytes;  // nullopt: the file must not exist

  static Expectation missing() { return {}; }
  static Expectation holding(std::string_view contents) { return {std::string(contents)}; }
};

Result<void> no_symlinks(std::string_view path);

// The whole file, at most `limit` bytes. Does not look for links itself.
Result<std::string> read(std::string_view path, uint64_t limit);

// Replaces `path` with `data`. Missing parent directories are created with 0700; a new file gets
// 0600, an existing one keeps its permission bits. Until the rename the old contents stay intact;
// temporary files of earlier writers that died in the same folder are removed first.
Result<void> atomic(std::string_view path, std::string_view data,
                    const std::optional<Expectation>& expected = std::nullopt);

// 64 lowercase hexadecimal digits.
std::string digest(std::string_view bytes);

// True for the I/O error of a path that does not exist.
bool is_not_found(const Error& error);

// `dir` + "/" + `name`, without doubling a trailing separator of `dir`.
std::string join(std::string_view dir, std::string_view name);
// True when two absolute paths have the same components (repeated separators and "." ignored);
// the file system is not consulted.
bool same_path(std::string_view a, std::string_view b);

}  // namespace tavik::safe_file
