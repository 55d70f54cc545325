// Clocks: a monotonic clock for deadlines, the wall clock only for stamps.
#pragma once

#include <chrono>
#include <cstdint>

namespace tavik {

using SteadyClock = std::chrono::steady_clock;
using Instant = SteadyClock::time_point;
using Millis = std::chrono::milliseconds;

// Milliseconds since the Unix epoch; 0 when the clock is before it.
inline uint64_t now_ms() {
  const auto ms = std::chrono::duration_cast<Millis>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace tavik
