/*
 * Implements TempDir with mkdtemp and recursive removal, plus a whole-file reader and the polling
 * wait that the test helpers build their waits on.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace tavik::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavik-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so `pattern` then holds the created path. Without the
  // folder no test could run, so failure aborts.
  if (!::mkdtemp(pattern.data())) std::abort();
  // Canonical, so that tests comparing resolved paths agree with what the engine resolves.
  path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable first so that tests of permission bits cannot block the cleanup.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Removing entries needs write and search permission on their parent, so only directories get
    // owner rwx added. Symlinks are skipped so that targets outside the tree are left alone, and
    // every error goes to `ec` instead of throwing.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view contents) const {
  auto full = path_ / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  return full;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The condition is tested before the deadline check, so a zero timeout still tries once; tries are
// 5 ms apart.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace tavik::test
