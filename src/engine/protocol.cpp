#include "engine/protocol.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/thread.hpp"
#include "engine/frame.hpp"
#include "engine/host.hpp"
#include "engine/services.hpp"
#include "engine/terminal.hpp"

namespace tavik {

namespace {

constexpr size_t kInputCapacity = 32;
constexpr size_t kOutputCapacity = 256;
constexpr size_t kServiceQueueCapacity = 16;
constexpr size_t kServiceReplyCapacity = 32;
constexpr size_t kHistoryQueueCapacity = 64;
constexpr size_t kTerminalQueueCapacity = 16;
constexpr size_t kTerminalOutputCapacity = 32;
constexpr auto kEmitDeadline = std::chrono::seconds(5);
constexpr auto kEmitRetry = std::chrono::milliseconds(2);
constexpr auto kInputWait = std::chrono::milliseconds(10);
constexpr auto kWriterDeadline = std::chrono::seconds(1);
constexpr auto kWriterPoll = std::chrono::milliseconds(2);
constexpr size_t kReadChunk = 64 * 1024;

struct Input {
  enum class Kind { Frame, End, Error };
  Kind kind = Kind::End;
  std::string line;
  std::error_code error;
};

using Flag = std::shared_ptr<std::atomic<bool>>;

// Cuts standard input into lines; never joined (it may sit in read() until the process ends).
void run_reader(Sender<Input> out) {
  std::string pending;
  std::vector<char> chunk(kReadChunk);
  auto send_error = [&](std::errc code) {
    Input input;
    input.kind = Input::Kind::Error;
    input.error = std::make_error_code(code);
    (void)out.send(std::move(input));
  };
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF) {  // standard input is not open: treat as end of input
        if (pending.empty()) (void)out.send(Input{});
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
      if (pending.empty()) (void)out.send(Input{});
      else send_error(std::errc::io_error);  // incomplete frame: input ended inside a line
      return;
    }
    size_t start = 0;
    const size_t size = static_cast<size_t>(n);
    while (start < size) {
      const void* nl = std::memchr(chunk.data() + start, '\n', size - start);
      const size_t end = nl ? static_cast<const char*>(nl) - chunk.data() : size;
      // Bytes of this line so far, newline included when found.
      const size_t line_bytes = pending.size() + (end - start) + (nl ? 1 : 0);
      if (line_bytes > kMaxFrameBytes || (!nl && line_bytes >= kMaxFrameBytes)) {
        send_error(std::errc::invalid_argument);  // frame too large
        return;
      }
      pending.append(chunk.data() + start, end - start);
      if (!nl) break;
      if (!pending.empty() && pending.back() == '\r') pending.pop_back();
      Input input;
      input.kind = Input::Kind::Frame;
      input.line = std::move(pending);
      pending = std::string();
      if (!out.send(std::move(input))) return;
      start = end + 1;
    }
  }
}

// Prints each frame as one compact line and flushes it; sets the shutdown flag when it ends.
void run_writer(Receiver<Json> in, Flag shutdown, std::shared_ptr<std::atomic<bool>> finished) {
  for (;;) {
    auto frame = in.recv();
    if (!frame) break;
    std::string line = to_compact(*frame);
    line.push_back('\n');
    const char* data = line.data();
    size_t left = line.size();
    bool failed = false;
    while (left > 0) {
      const ssize_t n = ::write(STDOUT_FILENO, data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      data += n;
      left -= static_cast<size_t>(n);
    }
    if (failed) break;
  }
  shutdown->store(true);
  finished->store(true);
}

// Owns the terminal worker: dropping it sets the shutdown flag and joins the worker, which
// notices the flag within one of its 10 ms waits.
class TerminalShutdown {
 public:
  TerminalShutdown(Flag flag, std::thread worker) : flag_(std::move(flag)), worker_(std::move(worker)) {}
  ~TerminalShutdown() {
    flag_->store(true);
    if (worker_.joinable()) worker_.join();
  }

 private:
  Flag flag_;
  std::thread worker_;
};

}  // namespace

Result<void> emit(Sender<Json>& out, const std::atomic<bool>& shutdown, Json frame) {
  const auto deadline = std::chrono::steady_clock::now() + kEmitDeadline;
  for (;;) {
    auto sent = out.try_send(std::move(frame));
    if (sent) return {};
    if (sent.error().kind == SendErrorKind::Disconnected)
      return fail(Error::io(std::make_error_code(std::errc::broken_pipe)));
    frame = std::move(sent.error().value);
    if (shutdown.load(std::memory_order_acquire))
      return fail(Error::io(std::make_error_code(std::errc::broken_pipe)));
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(Error::io(std::make_error_code(std::errc::timed_out)));
    std::this_thread::sleep_for(kEmitRetry);
  }
}

Result<void> serve(std::string home, std::string profile) {
  // The loop sleeps on this between iterations; input, service replies and terminal frames all
  // wake it, so a reply is forwarded at once rather than after the rest of a 10 ms wait.
  auto wakeup = std::make_shared<Wakeup>();
  auto [input_tx, input_rx] = make_channel<Input>(kInputCapacity, wakeup);
  auto [output_tx, output_rx] = make_channel<Json>(kOutputCapacity);
  Flag shutdown = std::make_shared<std::atomic<bool>>(false);
  auto writer_finished = std::make_shared<std::atomic<bool>>(false);

  std::thread writer = start_thread([rx = std::move(output_rx), shutdown, writer_finished]() mutable {
    run_writer(std::move(rx), shutdown, writer_finished);
  });
  start_thread([tx = std::move(input_tx)]() mutable { run_reader(std::move(tx)); }).detach();

  auto [service_tx, service_rx] = make_channel<frame::Request>(kServiceQueueCapacity);
  auto [reply_tx, reply_rx] = make_channel<Json>(kServiceReplyCapacity, wakeup);
  auto [history_tx, history_rx] = make_channel<frame::Request>(kHistoryQueueCapacity);
  spawn_service_worker(std::move(history_rx), reply_tx, home, profile).detach();
  spawn_service_worker(std::move(service_rx), std::move(reply_tx), home, profile).detach();

  auto [terminal_tx, terminal_rx] = make_channel<frame::Request>(kTerminalQueueCapacity);
  auto [terminal_out_tx, terminal_out_rx] = make_channel<Json>(kTerminalOutputCapacity, wakeup);
  auto terminals = std::make_unique<TerminalShutdown>(
      shutdown, spawn_terminal_worker(std::move(terminal_rx), std::move(terminal_out_tx), shutdown));

  HostOptions host_options;
  host_options.wakeup = wakeup;
  auto host = std::make_unique<Host>(std::move(host_options));

  Result<void> failure;
  auto send = [&](Json frame) {
    auto sent = emit(output_tx, *shutdown, std::move(frame));
    if (!sent) failure = std::move(sent);
    return sent.has_value();
  };
  auto route = [&](frame::Request request) -> bool {
    const std::string_view method = request.method;
    const uint64_t id = request.id;
    if (method.starts_with("agent.") || method == "engine.hello") {
      for (auto& frame : host->dispatch(std::move(request)))
        if (!send(std::move(frame))) return false;
      return true;
    }
    Sender<frame::Request>* queue = &service_tx;
    std::string_view busy = "Service queue is full";
    if (method.starts_with("terminal.")) {
      queue = &terminal_tx;
      busy = "Terminal queue is full";
    } else if (method == "history.load" || method == "history.page") {
      queue = &history_tx;
    }
    if (queue->try_send(std::move(request))) return true;
    return send(frame::error(id, "busy", busy));
  };

  bool running = true;
  while (running && !shutdown->load(std::memory_order_acquire)) {
    const uint64_t seen = wakeup->sequence();
    for (auto& frame : host->poll())
      if (!(running = send(std::move(frame)))) break;
    if (!running) break;
    while (running) {
      auto reply = reply_rx.try_recv();
      if (!reply) break;
      running = send(std::move(*reply));
    }
    while (running) {
      auto out = terminal_out_rx.try_recv();
      if (!out) break;
      running = send(std::move(*out));
    }
    if (!running) break;
    auto input = input_rx.try_recv();
    if (!input) {
      if (input.error() == RecvError::Disconnected) break;
      wakeup->wait(seen, kInputWait);
      continue;
    }
    if (input->kind == Input::Kind::End) break;
    if (input->kind == Input::Kind::Error) {
      send(frame::error(nullptr, "invalid_frame", "Invalid or oversized frame"));
      break;
    }
    auto request = frame::parse_request(input->line);
    if (!request) {
      running = send(frame::error(nullptr, "invalid_request", "Invalid request"));
      continue;
    }
    running = route(std::move(*request));
  }

  if (!failure) {
    // Error shutdown: the writer is left running and the emit error is returned.
    host.reset();
    terminals.reset();
    return failure;
  }

  host.reset();
  shutdown->store(true);
  service_tx.reset();
  history_tx.reset();
  terminal_tx.reset();
  terminals.reset();
  output_tx.reset();
  const auto deadline = std::chrono::steady_clock::now() + kWriterDeadline;
  while (!writer_finished->load()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      writer.detach();
      return fail(Error::io(std::make_error_code(std::errc::timed_out)));
    }
    std::this_thread::sleep_for(kWriterPoll);
  }
  writer.join();
  return {};
}

}  // namespace tavik
