#include "engine/protocol.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/thread.hpp"
#include "engine/frame.hpp"
#include "engine/host.hpp"
#include "engine/services.hpp"
#include "engine/terminal.hpp"
#include "platform/launch.hpp"
#include "platform/orphans.hpp"

namespace tavik {

namespace {

constexpr size_t kInputCapacity = 32;
constexpr size_t kOutputCapacity = 256;
constexpr size_t kServiceQueueCapacity = 16;
constexpr size_t kServiceReplyCapacity = 32;
constexpr size_t kHistoryQueueCapacity = 64;
constexpr size_t kTerminalQueueCapacity = 16;
constexpr auto kEmitDeadline = std::chrono::seconds(5);
// A full output queue is waited on, not polled; the wait is cut into slices only because the
// shutdown flag can be raised without a wake-up of this wait.
constexpr auto kEmitSlice = std::chrono::milliseconds(20);
// A safety net only: every source of work wakes the loop.
constexpr auto kIdleWait = std::chrono::milliseconds(1000);
constexpr auto kWriterPoll = std::chrono::milliseconds(2);
// How long the workers may take, once input has ended, to answer what they had accepted.
constexpr auto kDrainDeadline = std::chrono::seconds(3);
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kWriteBatch = 128 * 1024;
// One write() at most: a host that reads steadily, however slowly, finishes each of them well
// within kOutputStallLimit, so only a host that stopped reading meets that limit.
constexpr size_t kWriteChunk = 64 * 1024;

constexpr std::string_view kServiceBusy = "Service queue is full";
constexpr std::string_view kServiceError = "service_error";
constexpr std::string_view kServiceStopped = "Service worker has stopped";
constexpr std::string_view kTerminalBusy = "Terminal queue is full";
constexpr std::string_view kTerminalError = "terminal_error";
constexpr std::string_view kTerminalStopped = "Terminal worker has stopped";

// For tests only: how many milliseconds one second of `idleSeconds` (and of the app-server lease
// after the last panel sleeps) lasts, 1 to 1000; unset or anything else keeps the second. It
// changes nothing but how soon idle agents are put to sleep, which loses nothing.
constexpr const char* kIdleSecondVariable = "TAVIK_TEST_IDLE_SECOND_MS";
constexpr unsigned kMaxIdleSecondMs = 1000;

std::chrono::nanoseconds idle_second() {
  const char* text = std::getenv(kIdleSecondVariable);
  unsigned ms = 0;
  if (text && *text) {
    const std::string_view s(text);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
    if (ec != std::errc() || end != s.data() + s.size()) ms = 0;
  }
  if (ms == 0 || ms > kMaxIdleSecondMs) return std::chrono::seconds(1);
  return std::chrono::milliseconds(ms);
}

struct Input {
  enum class Kind { Frame, End, Error };
  Kind kind = Kind::End;
  std::string line;
  std::error_code error;
};

using Flag = std::shared_ptr<std::atomic<bool>>;

// Cuts standard input into lines; never joined (it may sit in read() until the process ends).
void run_reader(Sender<Input> out) {
  frame::LineReader reader;
  std::vector<char> chunk(kReadChunk);
  auto send_error = [&](std::errc code) {
    Input input;
    input.kind = Input::Kind::Error;
    input.error = std::make_error_code(code);
    (void)out.send(std::move(input));
  };
  auto send_line = [&](std::string&& line) -> bool {
    Input input;
    input.kind = Input::Kind::Frame;
    input.line = std::move(line);
    return static_cast<bool>(out.send(std::move(input)));
  };
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF) {  // standard input is not open: treat as end of input
        if (!reader.mid_line()) (void)out.send(Input{});
        else send_error(std::errc::io_error);
        return;
      }
      Input input;
      input.kind = Input::Kind::Error;
      input.error = std::error_code(errno, std::system_category());
      (void)out.send(std::move(input));
      return;
    }
    if (n == 0) {
      if (!reader.mid_line()) (void)out.send(Input{});
      else send_error(std::errc::io_error);  // incomplete frame: input ended inside a line
      return;
    }
    switch (reader.feed(std::string_view(chunk.data(), static_cast<size_t>(n)), send_line)) {
      case frame::LineReader::Status::More: break;
      case frame::LineReader::Status::TooLong: send_error(std::errc::invalid_argument); return;
      case frame::LineReader::Status::Stopped: return;
    }
  }
}

// Appends `frame` to `out` as one compact line.
void append_line(const Json& frame, std::string& out) {
  // Terminal output is most of what the engine prints, and the general serializer's work per
  // character would be most of its cost.
  if (!append_terminal_data_frame(frame, out)) out += to_compact(frame);
  out.push_back('\n');
}

bool write_all(std::string_view bytes, WriteWatch& watch) {
  while (!bytes.empty()) {
    watch.begin();
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), std::min(bytes.size(), kWriteChunk));
    watch.end();
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Prints each frame as one compact line; sets the shutdown flag when it ends. Frames that are
// already waiting when the writer wakes go out together, in one write of about kWriteBatch
// bytes at most: under a stream of output that is one system call, and one wake-up of the host,
// for several frames.
void run_writer(Receiver<Json> in, Flag shutdown, std::shared_ptr<std::atomic<bool>> finished,
                std::shared_ptr<Wakeup> wakeup, std::shared_ptr<WriteWatch> watch) {
  std::string lines;
  for (;;) {
    auto frame = in.recv();
    if (!frame) break;
    lines.clear();
    append_line(*frame, lines);
    while (lines.size() < kWriteBatch) {
      auto next = in.try_recv();
      if (!next) break;
      append_line(*next, lines);
    }
    if (!write_all(lines, *watch)) break;
  }
  shutdown->store(true);
  finished->store(true);
  wakeup->notify();  // the loop sleeps until something happens; this is something
}

// Owns the terminal worker: dropping it sets the shutdown flag, wakes the worker (which sleeps
// until something happens) and joins it.
class TerminalShutdown {
 public:
  TerminalShutdown(Flag flag, std::shared_ptr<Wakeup> wakeup, std::thread worker)
      : flag_(std::move(flag)), wakeup_(std::move(wakeup)), worker_(std::move(worker)) {}
  ~TerminalShutdown() {
    flag_->store(true);
    wakeup_->notify();
    if (worker_.joinable()) worker_.join();
  }

 private:
  Flag flag_;
  std::shared_ptr<Wakeup> wakeup_;
  std::thread worker_;
};

}  // namespace

Result<void> emit(Sender<Json>& out, const std::atomic<bool>& shutdown, Json frame, const WriteWatch* watch) {
  const auto deadline = std::chrono::steady_clock::now() + kEmitDeadline;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    const auto wait = std::clamp<std::chrono::steady_clock::duration>(left, std::chrono::steady_clock::duration::zero(),
                                                                      kEmitSlice);
    auto sent = out.send_timeout(std::move(frame), wait);
    if (sent) return {};
    if (sent.error().kind == SendErrorKind::Disconnected)
      return fail(Error::io(std::make_error_code(std::errc::broken_pipe)));
    frame = std::move(sent.error().value);
    if (shutdown.load(std::memory_order_acquire))
      return fail(Error::io(std::make_error_code(std::errc::broken_pipe)));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || (watch && watch->stalled(now)))
      return fail(Error::io(std::make_error_code(std::errc::timed_out)));
  }
}

std::optional<Json> offer(WorkerQueue& queue, frame::Request request) {
  const uint64_t id = request.id;
  auto sent = queue.sender.try_send(std::move(request));
  if (sent) return std::nullopt;
  // A full queue may have room a moment later; a disconnected one never will.
  if (sent.error().kind == SendErrorKind::Disconnected)
    return frame::error(id, queue.error_code, queue.stopped_message);
  return frame::error(id, "busy", queue.busy_message);
}

Result<void> serve(std::string home, std::string profile) {
  // SIGTERM and SIGINT end the engine as end of input does. They are blocked here, before any
  // thread starts, so that every thread inherits the block, and one thread takes them with
  // sigwait: the shutdown then runs as ordinary code on the main thread, nothing of it in a
  // signal handler. Children are spawned with an empty mask and default dispositions.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Before any other thread too: the engine reaps the descendants its agents orphan.
  orphans::adopt();
  start_launcher();

  // The loop sleeps on this between iterations; input, service replies, the end of a worker and
  // a stop signal all wake it, so a reply is forwarded at once rather than after the rest of a
  // 10 ms wait.
  auto wakeup = std::make_shared<Wakeup>();
  auto stop_requested = std::make_shared<std::atomic<bool>>(false);
  // Detached like the reader: after a shutdown for other reasons it stays in sigwait.
  start_thread([stop_signals, stop_requested, wakeup] {
    int signal_number = 0;
    if (sigwait(&stop_signals, &signal_number) != 0) return;  // only for a malformed set
    stop_requested->store(true);
    wakeup->notify();
  }).detach();

  auto [input_tx, input_rx] = make_channel<Input>(kInputCapacity, wakeup);
  auto [output_tx, output_rx] = make_channel<Json>(kOutputCapacity);
  Flag shutdown = std::make_shared<std::atomic<bool>>(false);
  auto writer_finished = std::make_shared<std::atomic<bool>>(false);
  auto watch = std::make_shared<WriteWatch>();

  std::thread writer = start_thread([rx = std::move(output_rx), shutdown, writer_finished, wakeup, watch]() mutable {
    run_writer(std::move(rx), shutdown, writer_finished, wakeup, watch);
  });
  start_thread([tx = std::move(input_tx)]() mutable { run_reader(std::move(tx)); }).detach();

  auto [service_tx, service_rx] = make_channel<frame::Request>(kServiceQueueCapacity);
  auto [reply_tx, reply_rx] = make_channel<Json>(kServiceReplyCapacity, wakeup);
  auto [history_tx, history_rx] = make_channel<frame::Request>(kHistoryQueueCapacity);
  // services.configure reaches the general worker; transcripts on the history worker follow it.
  auto agent_homes = std::make_shared<AgentHomes>();
  spawn_service_worker(std::move(history_rx), reply_tx, home, profile, agent_homes).detach();
  spawn_service_worker(std::move(service_rx), std::move(reply_tx), home, profile, agent_homes).detach();
  WorkerQueue service_queue{std::move(service_tx), kServiceBusy, kServiceError, kServiceStopped};
  WorkerQueue history_queue{std::move(history_tx), kServiceBusy, kServiceError, kServiceStopped};

  // The terminal worker sleeps on its own wake-up, which its queue, its terminals and the
  // shutdown bump. Its frames go straight to the writer: terminal output is the engine's bulk,
  // and a detour through this loop would cost a thread hand-over per frame.
  auto terminal_wakeup = std::make_shared<Wakeup>();
  auto [terminal_tx, terminal_rx] = make_channel<frame::Request>(kTerminalQueueCapacity, terminal_wakeup);
  auto terminals_ended = std::make_shared<std::atomic<bool>>(false);
  auto terminals = std::make_unique<TerminalShutdown>(
      shutdown, terminal_wakeup,
      spawn_terminal_worker(std::move(terminal_rx), output_tx, shutdown, terminal_wakeup, [terminals_ended, wakeup] {
        terminals_ended->store(true);
        wakeup->notify();
      }));
  WorkerQueue terminal_queue{std::move(terminal_tx), kTerminalBusy, kTerminalError, kTerminalStopped};

  HostOptions host_options;
  host_options.wakeup = wakeup;
  host_options.idle_second = idle_second();
  host_options.home = home;
  auto host = std::make_unique<Host>(std::move(host_options));

  Result<void> failure;
  auto send = [&](Json frame) {
    auto sent = emit(output_tx, *shutdown, std::move(frame), watch.get());
    if (!sent) failure = std::move(sent);
    return sent.has_value();
  };
  // The host has stopped reading: the writer has sat in one write for the whole limit. Checked
  // on every turn of the loop, and the loop wakes for it, so the rule holds whatever is in
  // flight, also a single large frame that leaves the queue far from full.
  auto output_stalled = [&] {
    if (!watch->stalled(SteadyClock::now())) return false;
    failure = fail(Error::io(std::make_error_code(std::errc::timed_out)));
    return true;
  };
  auto route = [&](frame::Request request) -> bool {
    const std::string_view method = request.method;
    if (method.starts_with("agent.") || method == "engine.hello") {
      for (auto& frame : host->dispatch(std::move(request)))
        if (!send(std::move(frame))) return false;
      return true;
    }
    WorkerQueue* queue = &service_queue;
    if (method.starts_with("terminal.")) queue = &terminal_queue;
    else if (method == "history.load" || method == "history.page") queue = &history_queue;
    if (auto refused = offer(*queue, std::move(request))) return send(std::move(*refused));
    return true;
  };
  // Forwards every service reply that is ready, and notes when the service workers have ended
  // (their reply channel is disconnected and empty) and when the terminal worker has.
  bool services_open = true, terminals_open = true;
  auto forward_workers = [&]() -> bool {
    for (;;) {
      auto reply = reply_rx.try_recv();
      if (!reply) {
        services_open = reply.error() != RecvError::Disconnected;
        break;
      }
      if (!send(std::move(*reply))) return false;
    }
    terminals_open = !terminals_ended->load();
    return true;
  };
  // An emit failed: the host is not reading or is gone. The writer may be blocked on it, so it
  // is left running; the queues and channels go when serve returns.
  auto error_shutdown = [&]() -> Result<void> {
    host.reset();
    terminals.reset();
    writer.detach();
    return failure;
  };

  bool running = true;
  while (running && !shutdown->load(std::memory_order_acquire) && !stop_requested->load()) {
    if (output_stalled()) {
      running = false;
      break;
    }
    const uint64_t seen = wakeup->sequence();
    for (auto& frame : host->poll())
      if (!(running = send(std::move(frame)))) break;
    if (!running || !(running = forward_workers())) break;
    auto input = input_rx.try_recv();
    if (!input) {
      if (input.error() == RecvError::Disconnected) break;
      // Everything that can give the loop work bumps the wake-up; the only timed work is the
      // session host's (a deferred reply or a retry lease expiring).
      auto wait = kIdleWait;
      for (auto deadline : {host->next_deadline(), watch->deadline()})
        if (deadline)
          wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                                *deadline - SteadyClock::now() + std::chrono::milliseconds(1)),
                            std::chrono::milliseconds(0), wait);
      wakeup->wait(seen, wait);
      continue;
    }
    if (input->kind == Input::Kind::End) break;
    if (input->kind == Input::Kind::Error) {
      running = send(frame::error(nullptr, "invalid_frame", "Invalid or oversized frame"));
      break;
    }
    auto request = frame::parse_request(input->line);
    if (!request) {
      running = send(frame::error(nullptr, "invalid_request", "Invalid request"));
      continue;
    }
    running = route(std::move(*request));
  }
  if (!running) return error_shutdown();

  // Orderly shutdown. Closing the session host ends every session and its agent children and
  // answers the deferred requests still owed.
  for (auto& frame : host->close())
    if (!send(std::move(frame))) return error_shutdown();
  host.reset();
  // Every request accepted so far gets its reply: each worker serves what is in its queue, then
  // finds the queue disconnected and ends, which disconnects its output channel. The terminal
  // worker closes its terminals on the way out.
  service_queue.sender.reset();
  history_queue.sender.reset();
  terminal_queue.sender.reset();
  const auto drain_deadline = std::chrono::steady_clock::now() + kDrainDeadline;
  for (;;) {
    const uint64_t seen = wakeup->sequence();
    if (output_stalled() || !forward_workers()) return error_shutdown();
    if ((!services_open && !terminals_open) || shutdown->load(std::memory_order_acquire)) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= drain_deadline) break;  // a worker still busy loses its reply
    auto wait = drain_deadline - now;
    if (auto stall = watch->deadline()) wait = std::min<std::chrono::steady_clock::duration>(wait, *stall - now);
    wakeup->wait(seen, std::max<std::chrono::steady_clock::duration>(wait, kWriterPoll));
  }
  shutdown->store(true);
  terminals.reset();
  output_tx.reset();
  // Everything queued was promised to the host: the writer may take as long as the host keeps
  // reading. A fixed deadline here failed an orderly end whenever the queue held more than the
  // host could read in that time (several busy agents' frames, a loaded machine).
  while (!writer_finished->load()) {
    if (watch->stalled(SteadyClock::now())) {
      writer.detach();
      return fail(Error::io(std::make_error_code(std::errc::timed_out)));
    }
    std::this_thread::sleep_for(kWriterPoll);
  }
  writer.join();
  return {};
}

}  // namespace tavik
