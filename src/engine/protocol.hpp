// The engine's life: the frame loop on standard input and output, its reader and writer threads,
// and the worker queues it feeds. Every frame any part of the engine sends goes through `emit`.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "engine/frame.hpp"

namespace tavik {

using frame::kMaxFrameBytes;

// How long one write of the engine's output may sit without the host taking any of it: past
// this the host has stopped reading, and the engine ends (exit status 1), whatever it was
// writing, a frame of megabytes included.
inline constexpr std::chrono::seconds kOutputStallLimit{5};

// When the output writer began the write it is blocked in, if it is in one. Written by the
// writer around each write of at most a pipe's worth; read by whoever waits on the writer.
class WriteWatch {
 public:
  void begin() { started_.store(SteadyClock::now().time_since_epoch().count() | 1, std::memory_order_release); }
  void end() { started_.store(0, std::memory_order_release); }
  // When the write in progress passes kOutputStallLimit; nullopt when no write is in progress.
  std::optional<Instant> deadline() const {
    const auto started = started_.load(std::memory_order_acquire);
    if (started == 0) return std::nullopt;
    return Instant(SteadyClock::duration(started)) + kOutputStallLimit;
  }
  bool stalled(Instant now) const {
    const auto due = deadline();
    return due && now >= *due;
  }

 private:
  std::atomic<SteadyClock::rep> started_{0};
};

// Hands one frame to the consumer of `out`, waiting on a full channel for at most 5 s. Fails
// with "broken pipe" when the channel is disconnected or the shutdown flag is set while it is
// full, and with "timed out" when the 5 s pass or, with a `watch`, as soon as the writer it
// watches has been stuck in one write for kOutputStallLimit.
Result<void> emit(Sender<Json>& out, const std::atomic<bool>& shutdown, Json frame,
                  const WriteWatch* watch = nullptr);

// A worker's request queue as the frame loop feeds it. A full queue is answered "busy"; a queue
// whose worker has ended will never be served, which is said as the worker's own error code.
struct WorkerQueue {
  Sender<frame::Request> sender;
  std::string_view busy_message;     // "Service queue is full" / "Terminal queue is full"
  std::string_view error_code;       // "service_error" / "terminal_error"
  std::string_view stopped_message;  // "Service worker has stopped" / "Terminal worker has stopped"
};

// Queues `request` without blocking; the reply to send at once when the queue refuses it.
std::optional<Json> offer(WorkerQueue& queue, frame::Request request);

// Runs the engine until end of input, an unreadable frame, SIGTERM or SIGINT, or an output
// failure. The two signals are blocked in the calling thread before any thread starts and taken
// by a thread of serve's own, so they end the engine as end of input does. At the end, requests
// the workers accepted are still answered, for a few seconds at most. Returns normally after an
// orderly shutdown whose writer wrote everything queued. An output that does not move for
// kOutputStallLimit ends the engine with an error, queued frames unwritten.
Result<void> serve(std::string home, std::string profile);

}  // namespace tavik
