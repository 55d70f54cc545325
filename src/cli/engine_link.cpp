/*
 * Starts the engine with posix_spawn and talks to it through two pipes: each request is written as
 * one JSON line to its standard input, and its output is read in chunks into a buffer that is cut
 * at newlines into parsed frames. wait_reply drains the queued frames first, hands those that are
 * not the awaited reply to a callback, and polls the engine's output together with the signal
 * descriptor so that a signal ends the wait. close shuts the engine's input, reaps it within a
 * deadline while draining its output, and kills its process group when it has not exited. A failed
 * write, the end of the output, an overlong unfinished line or close all set ended_.
 */
#include "cli/engine_link.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cli/signals.hpp"
#include "cli/term.hpp"

extern char** environ;

namespace tavik::cli {

namespace {

// Each read_available grows the buffer by this much, reads at most this much into it, then shrinks
// it back to what arrived.
constexpr size_t kReadChunk = 256 * 1024;
// No frame the engine sends comes near this; a line without end beyond it is not the protocol.
constexpr size_t kMaxLine = 512u << 20;

// Follows the shell's convention: an exit code as it is, a killing signal as 128 plus its number
// (SIGKILL, 9, gives 137), anything else 1.
int status_of(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return 1;
}

}  // namespace

std::expected<std::unique_ptr<EngineLink>, std::string> EngineLink::start(const EngineOptions& options) {
  // Checked before any pipe exists, so the usual failure gets a message that names --engine and
  // leaks nothing.
  if (::access(options.executable.c_str(), X_OK) != 0)
    return std::unexpected("cannot run the engine at " + options.executable + ": " + std::strerror(errno) +
                           " (pass --engine PATH)");
  // The child reads requests from in[0] and writes to outp[1]. O_CLOEXEC keeps every pipe end out
  // of the engine except the dup2 copies at descriptors 0 and 1, which do not carry the flag.
  int in[2], outp[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::string("cannot create a pipe: ") + std::strerror(errno));
  // The first pipe is closed here so that a failure of the second leaks no descriptors.
  if (::pipe2(outp, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(std::string("cannot create a pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outp[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigemptyset(&none);
  // These signals go back to their default action in the child and its mask is emptied, so ignored
  // or blocked signals set in this program are not inherited.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  // A session of its own, without the terminal, as under the desktop application: the terminal's
  // Ctrl-C reaches only this program, and nothing the engine starts (the login shell it asks for
  // the environment, the agents) can be stopped for touching a terminal it does not own.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);

  // argv needs non-const char*, so these local copies give writable storage that outlives the
  // posix_spawn call.
  std::string exe = options.executable, home_flag = "--home", home = options.home, profile_flag = "--profile",
              profile = options.profile;
  char* argv[] = {exe.data(), home_flag.data(), home.data(), profile_flag.data(), profile.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(outp[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(outp[0]);
    return std::unexpected("cannot start the engine at " + options.executable + ": " + std::strerror(spawned));
  }
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<EngineLink> link(new EngineLink());
  link->pid_ = pid;
  link->in_fd_ = in[1];
  link->out_fd_ = outp[0];
  return link;
}

// The destructor gives the engine 5 seconds rather than close's default of 10.
EngineLink::~EngineLink() { close(std::chrono::seconds(5)); }

namespace {

Json request_frame(uint64_t id, std::string_view method, Json params) {
  Json request = Json::object();
  request["id"] = id;
  request["method"] = method;
  request["params"] = std::move(params);
  return request;
}

}  // namespace

// Built with next_id_, the id send will use next, so the size matches exactly what send would
// write; the +1 is the newline.
size_t EngineLink::request_bytes(std::string_view method, const Json& params) const {
  return request_frame(next_id_, method, params).dump(-1, ' ', false, Json::error_handler_t::replace).size() + 1;
}

uint64_t EngineLink::send(std::string_view method, Json params) {
  const uint64_t id = next_id_++;
  // The replace handler substitutes invalid UTF-8 instead of throwing.
  std::string line = request_frame(id, method, std::move(params)).dump(-1, ' ', false, Json::error_handler_t::replace);
  line += '\n';
  // The id is returned even when the write fails; the failure shows only through ended().
  if (in_fd_ < 0 || !write_all(in_fd_, line)) ended_ = true;
  return id;
}

bool EngineLink::read_available() {
  if (out_fd_ < 0) return false;
  const size_t old = buffer_.size();
  buffer_.resize(old + kReadChunk);
  ssize_t n;
  do {
    n = ::read(out_fd_, buffer_.data() + old, kReadChunk);
  } while (n < 0 && errno == EINTR);
  // A failed read or end of file clamps n to 0, so the buffer returns to its old size.
  buffer_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  parse_lines();
  // After parse_lines only an unfinished line is left; once it passes kMaxLine the link ends.
  if (buffer_.size() > kMaxLine) ended_ = true;
  return !ended_;
}

// Splits every complete line off the buffer and parses it without exceptions; a line that does not
// parse, an empty one included, is dropped. scanned_ remembers how much has already been searched,
// so a long partial line is not rescanned on each chunk: for "{a}\n{b" the first frame is parsed,
// "{b" stays and scanned_ becomes 2.
void EngineLink::parse_lines() {
  size_t start = 0;
  size_t from = scanned_;
  for (size_t nl; (nl = buffer_.find('\n', from)) != std::string::npos; from = start) {
    Json frame = Json::parse(std::string_view(buffer_.data() + start, nl - start), nullptr, false);
    if (!frame.is_discarded()) frames_.push_back(std::move(frame));
    start = nl + 1;
  }
  if (start > 0) buffer_.erase(0, start);
  scanned_ = buffer_.size();
}

std::expected<Json, WaitError> EngineLink::wait_reply(uint64_t id, const std::function<void(Json&)>& other) {
  for (;;) {
    // Frames already queued are handled before blocking, so a reply read earlier returns without a
    // poll.
    while (!frames_.empty()) {
      Json frame = std::move(frames_.front());
      frames_.pop_front();
      if (is_reply(frame, id)) return frame;
      if (other) other(frame);
    }
    // The end is checked only after the queue is empty, so frames read before it are still
    // delivered.
    if (ended_) return std::unexpected(WaitError::EngineEnded);
    struct pollfd fds[2] = {{out_fd_, POLLIN, 0}, {signals::fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(WaitError::EngineEnded);
    }
    // A pending signal wins over output waiting at the same time: the wait returns Interrupted and
    // the reply stays unread.
    if (fds[1].revents & POLLIN) {
      if (!signals::take().empty()) return std::unexpected(WaitError::Interrupted);
    }
    // Hang-up and error also lead to a read, so that read_available sees the end and sets ended_.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) read_available();
  }
}

int EngineLink::close(std::chrono::milliseconds limit) {
  // Later calls just return the status recorded by the first one.
  if (closed_) return exit_status_;
  closed_ = true;
  // Closing the engine's input is what asks it to shut down.
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool reaped = false;
  int raw = 0;
  while (!reaped) {
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    // An error other than EINTR stops the loop unreaped with raw reset to 0.
    if (done == pid_ || (done < 0 && errno != EINTR)) {
      reaped = done == pid_;
      if (!reaped) raw = 0;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (out_fd_ >= 0) {
      // Keep reading, so the engine never blocks on a full pipe while it shuts down.
      struct pollfd pfd = {out_fd_, POLLIN, 0};
      // Waits at most 20 ms at a time, so waitpid is checked again soon.
      const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long>(left.count(), 20)));
      if (ready > 0) {
        char sink[64 * 1024];
        const ssize_t n = ::read(out_fd_, sink, sizeof sink);
        // At end of file or an error the output is closed, and the loop then sleeps 5 ms between
        // checks instead.
        if (n == 0 || (n < 0 && errno != EINTR)) {
          ::close(out_fd_);
          out_fd_ = -1;
        }
      }
    } else {
      ::usleep(5'000);
    }
  }
  // With POSIX_SPAWN_SETSID the engine leads its own group, so -pid_ reaches what it started; the
  // blocking waitpid then reaps it.
  if (!reaped && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
  ended_ = true;
  exit_status_ = status_of(raw);
  return exit_status_;
}

// Only an unsigned integer id can match; a negative or fractional id never does.
bool is_reply(const Json& frame, uint64_t id) {
  if (!frame.is_object()) return false;
  auto it = frame.find("id");
  return it != frame.end() && it->is_number_unsigned() && it->get<uint64_t>() == id;
}

const Json* event_of(const Json& frame) {
  if (!frame.is_object()) return nullptr;
  auto it = frame.find("event");
  return it != frame.end() && it->is_object() ? &*it : nullptr;
}

std::string text_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace tavik::cli
