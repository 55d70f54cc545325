// The engine's life: the frame loop on standard input and output, its reader and writer threads,
// and the worker queues it feeds. Every frame any part of the engine sends goes through `emit`.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "engine/frame.hpp"

namespace tavik {

using frame::kMaxFrameBytes;

// Hands one frame to the consumer of `out`, retrying a full channel every 2 ms for at most 5 s.
// Fails with "broken pipe" when the channel is disconnected or the shutdown flag is set while it
// is full, and with "timed out" when the 5 s pass.
Result<void> emit(Sender<Json>& out, const std::atomic<bool>& shutdown, Json frame);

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
// orderly shutdown whose writer finished within 1 s.
Result<void> serve(std::string home, std::string profile);

}  // namespace tavik
