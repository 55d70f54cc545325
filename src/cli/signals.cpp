/*
 * Turns SIGINT, SIGTERM and SIGHUP into bytes on a pipe: the handler writes each signal's number,
 * fd() gives the read end to poll loops, and take() drains it without blocking. install() must run
 * first, and creates the pipe only once.
 */
#include "cli/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tavik::cli::signals {

namespace {

int pipe_fds[2] = {-1, -1};

void on_signal(int number) {
  // The handler restores errno because the write may change it under the code the signal
  // interrupted.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  // The pipe is non-blocking: a burst of signals that fills it loses only repeats.
  (void)!::write(pipe_fds[1], &byte, 1);
  errno = saved;
}

}  // namespace

void install() {
  if (pipe_fds[0] >= 0) return;
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fputs("tavik: cannot create the signal pipe\n", stderr);
    std::abort();
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int fd() { return pipe_fds[0]; }

std::vector<int> take() {
  std::vector<int> got;
  unsigned char buf[64];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) {
      for (ssize_t i = 0; i < n; ++i) got.push_back(buf[i]);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return got;
}

}  // namespace tavik::cli::signals
