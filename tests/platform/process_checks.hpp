// Checks on the process table for tests that start children: whether a pid is still alive, and a
// test environment that fails the run when a child of the test binary is left over (running or
// unreaped) once every test is done.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tavik::test {

struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
};

// The state letter and parent of a process, when it exists.
inline std::optional<ProcStat> proc_stat(pid_t pid) {
  // Read with read(2): a process that ends while its file is read makes the read fail (ESRCH),
  // which a stream buffer would throw.
  std::string text;
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  ProcStat st;
  rest >> st.state >> st.ppid;
  return st;
}

// Alive means present and not a zombie waiting for its parent.
inline bool process_alive(pid_t pid) {
  auto st = proc_stat(pid);
  return st && st->state != 'Z' && st->state != 'X';
}

// Children of this process, running or not yet reaped.
inline std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (auto st = proc_stat(pid); st && st->ppid == ::getpid()) out.push_back(pid);
  }
  return out;
}

class NoChildLeftEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    // Waiters reap on a 10 ms poll; give them time on a loaded machine.
    const bool clean = wait_until([] { return own_children().empty(); }, std::chrono::seconds(15));
    EXPECT_TRUE(clean) << own_children().size() << " child process(es) left running or unreaped";
  }
};

inline ::testing::Environment* const kNoChildLeft =
    ::testing::AddGlobalTestEnvironment(new NoChildLeftEnvironment);

}  // namespace tavik::test
