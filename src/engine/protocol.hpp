// The engine's life: the frame loop on standard input and output, its reader and writer threads,
// and the worker queues it feeds. Every frame any part of the engine sends goes through `emit`.
#pragma once

#include <atomic>
#include <string>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace tavik {

// Longest input line, newline included.
inline constexpr size_t kMaxFrameBytes = 4 * 1024 * 1024;

// Hands one frame to the consumer of `out`, retrying a full channel every 2 ms for at most 5 s.
// Fails with "broken pipe" when the channel is disconnected or the shutdown flag is set while it
// is full, and with "timed out" when the 5 s pass.
Result<void> emit(Sender<Json>& out, const std::atomic<bool>& shutdown, Json frame);

// Runs the engine until end of input, an unreadable frame or an output failure. Returns normally
// after an orderly shutdown whose writer finished within 1 s.
Result<void> serve(std::string home, std::string profile);

}  // namespace tavik
