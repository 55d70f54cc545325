#include "platform/orphans.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>
#include <vector>

#include "core/thread.hpp"

namespace tavik::orphans {

namespace {

// A program that keeps starting new ones between two sweeps is caught by the next; after this many
// sweeps it is left to the engine's exit.
constexpr int kKillRounds = 8;

struct Registry {
  std::mutex mutex;
  // Children the engine started and waits for itself, while they are its children.
  std::unordered_set<pid_t> spawned;
  bool reaping = false;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: the reaper thread outlives main
  return *r;
}

template <class F>
void for_each_process(F&& visit) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    visit(static_cast<pid_t>(std::atol(entry->d_name)), entry->d_name);
  }
  ::closedir(proc);
}

// The whole of a small /proc file; empty when it cannot be read.
std::string read_proc(const char* pid, const char* file) {
  const std::string path = std::string("/proc/") + pid + "/" + file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Parent and state letter from the stat file ("pid (name) state ppid ..."; the name may hold
// anything, so the fields are read after its last ')').
bool parent_and_state(const char* pid, pid_t& parent, char& state) {
  const std::string text = read_proc(pid, "stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  long ppid = 0;
  if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) return false;
  parent = static_cast<pid_t>(ppid);
  return true;
}

// Whether the environment of `pid` holds `entry` exactly, or, when `prefix`, an entry that
// begins with it.
bool carries(const char* pid, std::string_view entry, bool prefix) {
  const std::string env = read_proc(pid, "environ");
  size_t start = 0;
  while (start < env.size()) {
    size_t end = env.find('\0', start);
    if (end == std::string::npos) end = env.size();
    const std::string_view item(env.data() + start, end - start);
    if (prefix ? item.starts_with(entry) : item == entry) return true;
    start = end + 1;
  }
  return false;
}

void kill_carriers(std::string_view entry, bool prefix) {
  const pid_t self = ::getpid();
  for (int round = 0; round < kKillRounds; ++round) {
    size_t killed = 0;
    for_each_process([&](pid_t pid, const char* name) {
      if (pid == self || !carries(name, entry, prefix)) return;
      // Killed ones are zombies at once, whose environment reads empty: no second kill.
      if (::kill(pid, SIGKILL) == 0) ++killed;
    });
    if (killed == 0) return;
  }
}

// Reaps the children that exited and that nobody else waits for: the adopted ones.
void reap_adopted() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const pid_t self = ::getpid();
  std::unordered_set<pid_t> children;
  std::vector<pid_t> exited;
  for_each_process([&](pid_t pid, const char* name) {
    pid_t parent = 0;
    char state = 0;
    if (!parent_and_state(name, parent, state) || parent != self) return;
    children.insert(pid);
    if (state == 'Z') exited.push_back(pid);
  });
  // A recorded child that is no longer ours was reaped by its owner.
  std::erase_if(r.spawned, [&](pid_t pid) { return !children.contains(pid); });
  for (pid_t pid : exited) {
    if (r.spawned.contains(pid)) continue;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

std::string origin(uint64_t tag) { return std::to_string(::getpid()) + "-" + std::to_string(tag); }

void adopt() {
  sigset_t child_signal;
  ::sigemptyset(&child_signal);
  ::sigaddset(&child_signal, SIGCHLD);
  ::pthread_sigmask(SIG_BLOCK, &child_signal, nullptr);
#ifdef __linux__
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
#endif
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.reaping) return;
    r.reaping = true;
  }
  // SIGCHLD is not queued: one wake-up may stand for many exits, so each pass looks at them all.
  start_thread([child_signal] {
    for (;;) {
      int signal_number = 0;
      if (::sigwait(&child_signal, &signal_number) == 0) reap_adopted();
    }
  }).detach();
}

void kill_origin(std::string_view origin) {
  std::string entry(kOriginVariable);
  entry.push_back('=');
  entry.append(origin);
  kill_carriers(entry, false);
}

void kill_every_origin() {
  std::string prefix(kOriginVariable);
  prefix.push_back('=');
  prefix.append(std::to_string(::getpid()));
  prefix.push_back('-');
  kill_carriers(prefix, true);
}

Spawning::Spawning() : lock_(registry().mutex) {}

Spawning::~Spawning() = default;

void Spawning::spawned(pid_t pid) {
  if (pid > 0 && registry().reaping) registry().spawned.insert(pid);
}

}  // namespace tavik::orphans
