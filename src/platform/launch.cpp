#include "platform/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "core/thread.hpp"
#include "platform/orphans.hpp"

namespace tavik {

namespace {

// Set before the first fork, so that an exit racing it still sweeps.
std::atomic<bool> launched{false};

// Between fork and exec only async-signal-safe calls: the child is a copy of one thread of a
// process whose other threads may hold any lock.
[[noreturn]] void child_fail(int report, int err) {
  ssize_t n;
  do {
    n = ::write(report, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

void close_from(int first, int last_excluded_or_max, long open_max) {
  if (first > last_excluded_or_max) return;
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last_excluded_or_max), 0) == 0)
    return;
  const long end = last_excluded_or_max == INT_MAX ? open_max : last_excluded_or_max + 1L;
  for (long fd = first; fd < end; ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void run_child(const LaunchPlan& plan, pid_t engine, int report, long open_max) {
  if (::prctl(PR_SET_PDEATHSIG, plan.death_signal, 0, 0, 0) != 0) child_fail(report, errno);
  // The engine may have died after the fork and before the request above: the child then already
  // belongs to another parent and must not start at all.
  if (::getppid() != engine) ::_exit(127);
  if (plan.new_session ? ::setsid() < 0 : ::setpgid(0, 0) != 0) child_fail(report, errno);

  // Streams in order, as spawn file actions would: an opened terminal becomes standard input
  // first, and the later streams may name it.
  for (int stream = 0; stream < 3; ++stream) {
    const LaunchStream& s = plan.streams[stream];
    int fd = -1;
    bool opened = false;
    switch (s.kind) {
      case LaunchStream::Kind::Descriptor: fd = s.fd; break;
      case LaunchStream::Kind::Open:
        fd = ::open(s.path, s.flags);
        if (fd < 0) child_fail(report, errno);
        opened = true;
        break;
      case LaunchStream::Kind::SameAsInput: fd = 0; break;
    }
    if (fd == stream) {
      // Already in place (a descriptor of ours is close-on-exec): keep it across the exec.
      if (::fcntl(fd, F_SETFD, 0) != 0) child_fail(report, errno);
      continue;
    }
    if (::dup2(fd, stream) < 0) child_fail(report, errno);
    if (opened) ::close(fd);
  }
  // Descriptors that someone else opened without close-on-exec (the host's, a library's) must not
  // reach the program either; the report pipe stays until the exec closes it.
  close_from(3, report - 1, open_max);
  close_from(report + 1, INT_MAX, open_max);

  if (plan.cwd && ::chdir(plan.cwd) != 0) child_fail(report, errno);

  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::execve(plan.program, plan.argv, plan.envp);
  child_fail(report, errno);
}

Result<pid_t> launch_here(const LaunchPlan& plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(Error::io_errno(errno));
  const pid_t engine = ::getpid();
  long open_max = ::sysconf(_SC_OPEN_MAX);
  if (open_max <= 0 || open_max > 1 << 20) open_max = 1 << 16;

  pid_t pid = -1;
  {
    // The engine waits for this child itself: the reaper of orphans must leave it alone.
    orphans::Spawning spawning;
    launched.store(true, std::memory_order_release);
    pid = ::fork();
    if (pid > 0) spawning.spawned(pid);
  }
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(Error::io_errno(err));
  }
  if (pid == 0) {
    ::close(report[0]);
    run_child(plan, engine, report[1], open_max);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(Error::io_errno(err));
  }
  return pid;
}

// The one thread that creates children. It lives until the process ends and takes no signals, so
// neither its end nor a signal handler can reach a child it is starting.
class Launcher {
 public:
  static Launcher& instance() {
    // Never destroyed: a job thread may still be launching while the process exits.
    static Launcher* launcher = new Launcher();
    return *launcher;
  }

  Result<pid_t> run(const LaunchPlan& plan) {
    Job job{&plan, std::nullopt};
    std::unique_lock lock(mutex_);
    queue_.push_back(&job);
    work_cv_.notify_one();
    done_cv_.wait(lock, [&] { return job.result.has_value(); });
    return std::move(*job.result);
  }

 private:
  struct Job {
    const LaunchPlan* plan;
    std::optional<Result<pid_t>> result;
  };

  Launcher() {
    start_thread([this] {
      sigset_t all;
      ::sigfillset(&all);
      ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
      loop();
    }).detach();
  }

  [[noreturn]] void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_cv_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      auto result = launch_here(*job->plan);
      lock.lock();
      job->result = std::move(result);
      done_cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Job*> queue_;
};

}  // namespace

Result<pid_t> launch(const LaunchPlan& plan) { return Launcher::instance().run(plan); }

void start_launcher() { Launcher::instance(); }

bool launched_any() { return launched.load(std::memory_order_acquire); }

}  // namespace tavik
