#include "services/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <cstdio>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "core/validate.hpp"

namespace tavik::safe_file {

namespace {

constexpr mode_t kNewFileMode = 0600;
constexpr mode_t kNewDirMode = 0700;
constexpr mode_t kPermissionBits = 0777;
constexpr size_t kReadChunk = 64 * 1024;
constexpr std::string_view kTempPrefix = ".tavik-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr size_t kUuidChars = 36;
// How long a writer waits for another one (of this or another engine) to finish in the same
// folder: far more than two flushes of a small file take.
constexpr auto kLockWait = std::chrono::seconds(10);
constexpr auto kLockFirstRetry = std::chrono::milliseconds(1);
constexpr auto kLockLongestRetry = std::chrono::milliseconds(20);

std::unexpected<Error> errno_error() { return fail(Error::io_errno(errno)); }

// Closes a descriptor on every way out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result; the destructor then has nothing left to do.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The path's components with empty and "." ones dropped; the path must be absolute.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    const auto part = path.substr(start, i - start);
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

// The parent directory of an absolute path, or nullopt for "/" itself.
std::optional<std::string> parent_of(std::string_view path) {
  const auto parts = components(path);
  if (parts.empty()) return std::nullopt;
  std::string parent = "/";
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parent.size() > 1) parent += '/';
    parent += parts[i];
  }
  return parent;
}

Result<void> create_directories(const std::string& dir) {
  std::string prefix;
  for (auto part : components(dir)) {
    prefix += '/';
    prefix += part;
    if (::mkdir(prefix.c_str(), kNewDirMode) == 0) continue;
    if (errno != EEXIST) return errno_error();
    struct stat st;
    if (::stat(prefix.c_str(), &st) != 0) return errno_error();
    if (!S_ISDIR(st.st_mode)) return fail(Error::io_errno(ENOTDIR));
  }
  return {};
}

Result<std::string> uuid_v4() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    got += static_cast<size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < sizeof bytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (n == 0) return fail(Error::io_errno(EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Stands in for the full-synchronisation file control: fsync is the strongest flush Linux has.
int full_sync(int fd) {
  for (;;) {
    const int rc = ::fsync(fd);
    if (rc == 0 || errno != EINTR) return rc;
  }
}

Result<void> check_expectation(std::string_view path, const Expectation& expected) {
  auto current = read(path, kExpectationReadLimit);
  if (!current) {
    if (is_not_found(current.error())) {
      if (!expected.bytes) return {};
      return fail_message(std::string(kChangedOnDisk));
    }
    return fail(current.error());
  }
  if (expected.bytes && *expected.bytes == *current) return {};
  return fail_message(std::string(kChangedOnDisk));
}

// Every writer holds the folder's lock from before it creates its temporary file until that
// name is gone, so a temporary file found by the holder is one whose writer died (killed, or the
// machine stopped) and can go. The lock also makes the expectation check and the rename one
// step for every engine writing there: of two writers expecting the same contents, the second
// finds the first one's and is refused instead of silently replacing it.
class FolderLock {
 public:
  static Result<FolderLock> take(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // a linked settings folder is common
    if (fd < 0) return errno_error();
    FolderLock lock(fd);
    // flock has no time limit of its own; a writer never waits long, but a lock held by some
    // other program must not stall the worker for good.
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    auto retry = kLockFirstRetry;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return errno_error();
      if (std::chrono::steady_clock::now() >= deadline) return fail_message(std::string(kFolderBusy));
      std::this_thread::sleep_for(retry);
      retry = std::min(retry * 2, kLockLongestRetry);
    }
    return lock;
  }
  FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
  }
  int fd() const { return fd_; }

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

bool is_temp_name(std::string_view name) {
  return name.size() == kTempPrefix.size() + kUuidChars + kTempSuffix.size() && name.starts_with(kTempPrefix) &&
         name.ends_with(kTempSuffix);
}

// Removes the temporary files that writers which died left in the locked folder.
void remove_stale_temps(const FolderLock& lock) {
  const int fd = ::dup(lock.fd());
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir))
    if (is_temp_name(entry->d_name)) stale.emplace_back(entry->d_name);
  ::closedir(dir);
  for (const auto& name : stale) ::unlinkat(lock.fd(), name.c_str(), 0);
}

// Steps from creating the temporary file to the rename; the caller removes the temporary name.
Result<void> write_and_swap(const std::string& path, const FolderLock& folder,
                            const std::string& temp, std::string_view data, mode_t mode,
                            const std::optional<Expectation>& expected) {
  const int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (raw < 0) return errno_error();
  Fd file(raw);
  if (auto written = write_all(file.get(), data); !written) return written;
  if (full_sync(file.get()) != 0) return errno_error();
  if (file.close() != 0) return errno_error();

  if (auto clean = no_symlinks(path); !clean) return clean;
  if (expected)
    if (auto ok = check_expectation(path, *expected); !ok) return ok;
  if (::rename(temp.c_str(), path.c_str()) != 0) return errno_error();

  // The rename is durable only once the directory is flushed; a failure here cannot undo it.
  full_sync(folder.fd());
  return {};
}

}  // namespace

bool is_not_found(const Error& error) {
  return error.kind() == ErrorKind::Io && error.io_code() == std::errc::no_such_file_or_directory;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

Result<void> no_symlinks(std::string_view path) {
  if (!safe_absolute_path(path)) return fail_message(std::string(kUnsafePath));
  std::string prefix = "/";
  const auto parts = components(path);
  for (size_t i = 0; i <= parts.size(); ++i) {
    if (i > 0) {
      if (prefix.size() > 1) prefix += '/';
      prefix += parts[i - 1];
    }
    struct stat st;
    if (::lstat(prefix.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return errno_error();
    }
    if (!S_ISLNK(st.st_mode)) continue;
    // System links such as /bin -> usr/bin are part of the machine, not of the user's tree.
    const bool below_root = i == 1;
    if (below_root && st.st_uid == 0) continue;
    return fail_message(std::string(kSymlinkOnPath));
  }
  return {};
}

Result<std::string> read(std::string_view path, uint64_t limit) {
  if (!safe_absolute_path(path)) return fail_message(std::string(kUnsafePath));
  const std::string p(path);
  // Non-blocking so that a FIFO planted at the path cannot stall the worker in open().
  const int raw = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return errno_error();
  Fd file(raw);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return errno_error();
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit)
    return fail_message(std::string(kNotBoundedFile));

  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  const uint64_t cap = limit + 1;
  char buffer[kReadChunk];
  while (out.size() < cap) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, cap - out.size()));
    const ssize_t n = ::read(file.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  if (out.size() > limit) return fail_message(std::string(kGrewPastLimit));
  return out;
}

Result<void> atomic(std::string_view path_view, std::string_view data,
                    const std::optional<Expectation>& expected) {
  if (auto clean = no_symlinks(path_view); !clean) return clean;
  const std::string path(path_view);
  const auto parent = parent_of(path);
  if (!parent) return fail_message(std::string(kMissingParent));
  if (auto clean = no_symlinks(*parent); !clean) return clean;
  if (auto made = create_directories(*parent); !made) return made;
  if (auto clean = no_symlinks(*parent); !clean) return clean;

  auto folder = FolderLock::take(*parent);
  if (!folder) return fail(folder.error());
  remove_stale_temps(*folder);

  auto uuid = uuid_v4();
  if (!uuid) return fail(uuid.error());
  const std::string temp = (parent->size() > 1 ? *parent : std::string()) + "/" + std::string(kTempPrefix) +
                           *uuid + std::string(kTempSuffix);

  mode_t mode = kNewFileMode;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & kPermissionBits;

  auto result = write_and_swap(path, *folder, temp, data, mode, expected);
  ::unlink(temp.c_str());  // fails harmlessly once the rename has taken the name
  return result;
}

std::string digest(std::string_view bytes) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), hash, &length, EVP_sha256(), nullptr) != 1) {
    // Only an allocation failure inside OpenSSL can get here; nothing sensible can go on.
    std::fputs("SHA-256 digest failed\n", stderr);
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[hash[i] >> 4];
    out += kHex[hash[i] & 0x0f];
  }
  return out;
}

}  // namespace tavik::safe_file
